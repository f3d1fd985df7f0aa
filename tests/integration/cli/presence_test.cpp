// Whether the daemon counts as running: the presence test on port 7725, right after a stop,
// and the terminal helpers with answers typed ahead or an input that went away.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <regex>
#include <thread>

#include "cli/local_api.h"
#include "cli/terminal.h"
#include "support/lab.h"

namespace {

using namespace std::chrono_literals;

// A listening socket on a free loopback port.
int listener(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

TEST(CheckPort, ConnectionsOfAStoppedServerDoNotCountAsRunning) {
  int port = 0;
  int srv = listener(port);
  ASSERT_FALSE(orvel::cli::CheckPort(port).ok()) << "a listener holds the port";

  // One served connection that the server side closes first: its end stays in TIME_WAIT
  // for a minute, as after `orvel stop`.
  int cl = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(::connect(cl, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  int conn = ::accept(srv, nullptr, nullptr);
  ASSERT_GE(conn, 0);
  ::close(conn);
  ::close(srv);
  char c;
  ASSERT_EQ(::read(cl, &c, 1), 0);
  ::close(cl);

  auto r = orvel::cli::CheckPort(port);
  EXPECT_TRUE(r.ok()) << "a port with only TIME_WAIT connections is free: " << r.error().message();
}

TEST(StartStop, StartRightAfterStopStartsANewDaemon) {
  std::string why;
  auto lab = orvel::testing::Lab::Create(why);
  if (!lab) {
    GTEST_SKIP() << why;
  }
  ASSERT_TRUE(lab->StartCloud(orvel::testing::LabState()));
  ASSERT_EQ(lab->Start().exitCode, 0);
  ASSERT_EQ(lab->WaitStatus("未登录"), "Orvel组网 未登录");
  pid_t first = lab->DaemonPid();
  // The status calls above left the daemon's side of their connections in TIME_WAIT.
  lab->StopDaemon();  // SIGTERM, SIGKILL after 10 s
  for (int i = 0; i < 100 && ::kill(first, 0) == 0; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_NE(::kill(first, 0), 0) << "the daemon ends";

  EXPECT_EQ(lab->Orvel({"status"}).Output(), "Orvel组网 没有运行");
  auto again = lab->Start();
  EXPECT_TRUE(std::regex_search(again.Output(), std::regex("Orvel组网 启动成功 \\[ \\d+ \\]"))) << again.Output();
  EXPECT_NE(lab->DaemonPid(), 0);
  EXPECT_EQ(lab->WaitStatus("未登录"), "Orvel组网 未登录") << lab->DaemonLog();
}

// A pseudo-terminal standing in for the user's terminal on standard input.
class PtyStdin {
 public:
  PtyStdin() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ::grantpt(master_);
    ::unlockpt(master_);
    slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
    saved_ = ::dup(0);
    ::dup2(slave_, 0);
  }
  ~PtyStdin() {
    ::dup2(saved_, 0);
    ::close(saved_);
    ::close(slave_);
    if (master_ >= 0) {
      ::close(master_);
    }
  }
  bool ok() const { return master_ >= 0 && slave_ >= 0; }
  void Type(const std::string& text) { [[maybe_unused]] auto n = ::write(master_, text.data(), text.size()); }
  void HangUp() {
    ::close(master_);
    master_ = -1;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  int saved_ = -1;
};

TEST(Terminal, AnswersTypedAheadAreKept) {
  PtyStdin pty;
  ASSERT_TRUE(pty.ok());
  pty.Type("alice\nsecret\n");  // pasted before the prompts appear
  // If the prompts threw the answers away, they would wait for keys: type late ones then.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread late([&] {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, 5s, [&] { return done; })) {
      pty.Type("late\nlate\n");
    }
  });
  std::string account = orvel::cli::getInput("输入成员账号: ");
  std::string password = orvel::cli::getInput("输入密码：", true);
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  late.join();
  EXPECT_EQ(account, "alice");
  EXPECT_EQ(password, "secret");
}

TEST(Terminal, MenuEndsWhenTheInputIsGone) {
  std::FILE* sink = std::fopen("/dev/null", "w");
  ASSERT_NE(sink, nullptr);
  {
    SCOPED_TRACE("terminal hung up");
    PtyStdin pty;
    ASSERT_TRUE(pty.ok());
    pty.HangUp();
    auto r = orvel::cli::SelectMenu("选择要加入的中转设备", {"a", "b"}, 0, sink);
    ASSERT_TRUE(r.ok()) << "an error makes the wizard show the menu again, forever: " << r.error().message();
    EXPECT_NE(r.value().outcome, orvel::cli::MenuOutcome::Chosen);
  }
  {
    SCOPED_TRACE("descriptor closed");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    ::close(fds[1]);
    auto r = orvel::cli::SelectMenu("选择要加入的中转设备", {"a", "b"}, fds[0], sink);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_NE(r.value().outcome, orvel::cli::MenuOutcome::Chosen);
  }
  std::fclose(sink);
}

}  // namespace
