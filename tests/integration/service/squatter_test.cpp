// Another user's program on the local API's port, in a network namespace of the test's own:
// the supervisor does not take it for the daemon and keeps starting its own, and `orvel login`
// refuses to send it the account and password.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "host/command_runner.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace orvel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;

host::CommandResult run(const std::vector<std::string>& argv, std::chrono::milliseconds limit = 30s) {
  host::CommandSpec spec;
  spec.argv = argv;
  spec.timeout = limit;
  return host::SystemRunner()->Run(spec);
}

class Squatter : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "needs root for network namespaces and to change user";
    }
    ns_ = "orvel-sq-" + std::to_string(::getpid());
    if (run({"ip", "netns", "add", ns_}).error) {
      ns_.clear();
      GTEST_SKIP() << "ip netns add failed";
    }
    run({"ip", "-n", ns_, "link", "set", "lo", "up"});
    startSquatter();
  }

  void TearDown() override {
    for (pid_t pid : {squatter_, supervisor_}) {
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
    if (events_ >= 0) {
      ::close(events_);
    }
    if (!ns_.empty()) {
      run({"ip", "netns", "del", ns_});
    }
  }

  // A process of user nobody listening on 127.0.0.1:7725 in the namespace; it reports "L"
  // once listening and "A" for every connection it accepts (and closes at once).
  void startSquatter() {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    std::string nsPath = "/var/run/netns/" + ns_;
    squatter_ = ::fork();
    if (squatter_ == 0) {
      int nsFd = ::open(nsPath.c_str(), O_RDONLY | O_CLOEXEC);
      if (nsFd < 0 || ::setns(nsFd, CLONE_NEWNET) != 0 || ::setgroups(0, nullptr) != 0 ||
          ::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0) {
        ::_exit(2);
      }
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(7725);
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0) {
        ::_exit(3);
      }
      (void)!::write(p[1], "L", 1);
      for (;;) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c >= 0) {
          (void)!::write(p[1], "A", 1);
          ::close(c);
        }
      }
    }
    ::close(p[1]);
    events_ = p[0];
    ASSERT_EQ(nextEvent(10s), 'L') << "the squatter did not listen";
  }

  // The squatter's next report, or 0 when none came in time.
  char nextEvent(std::chrono::milliseconds limit) {
    pollfd pfd{events_, POLLIN, 0};
    char c = 0;
    if (::poll(&pfd, 1, static_cast<int>(limit.count())) == 1 && ::read(events_, &c, 1) == 1) {
      return c;
    }
    return 0;
  }

  std::string ns_;
  pid_t squatter_ = 0;
  pid_t supervisor_ = 0;
  int events_ = -1;
};

TEST_F(Squatter, SupervisorKeepsStartingTheDaemon) {
  TempDir dir;
  fs::create_directories(dir / "lib");
  std::string self = dir / "lib/orvel-service_linux_amd64";
  fs::copy_file(std::string(ORVEL_BUILD_DIR) + "/lib/orvel-service_linux_amd64", self);
  // A daemon that cannot bind the port it finds taken: it ends with an error at once.
  std::string starts = dir / "starts";
  std::ofstream(dir / "orvel") << "#!/bin/sh\necho $$ >> \"" << starts << "\"\nexit 1\n";
  fs::permissions(dir / "orvel", fs::perms::owner_all);
  std::string nsName = ns_;
  supervisor_ = ::fork();
  if (supervisor_ == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::execlp("ip", "ip", "netns", "exec", nsName.c_str(), self.c_str(), nullptr);
    ::_exit(127);
  }
  auto count = [&] { return testing::CountLines(starts); };
  // 1 s, then 2 s of back-off: the third start comes after about three seconds.
  EXPECT_TRUE(WaitUntil([&] { return count() >= 3; }, 30s)) << "starts: " << count();
  ::kill(supervisor_, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(supervisor_, &status, 0), supervisor_);
  supervisor_ = 0;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::ifstream in(dir / "lib/service.log");
  std::stringstream log;
  log << in.rdbuf();
  EXPECT_NE(log.str().find("本地接口端口7725被非root程序占用，不视为主程序"), std::string::npos) << log.str();
}

TEST_F(Squatter, LoginSendsNothingToIt) {
  TempDir dir;
  fs::create_directories(dir / "run");
  auto r = run({"sh", "-c", "exec ip netns exec \"$0\" env ORVEL_DEBUG_RUN_DIR=\"$1\" \"$2\" login < \"$3\"", ns_,
                dir / "run", std::string(ORVEL_BUILD_DIR) + "/orvel", "/dev/null"});
  std::string out = r.Output();
  EXPECT_NE(out.find("Orvel组网 Login Err: 端口7725上监听的不是以root运行的主程序，不会向它发送账号和密码"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("输入密码"), std::string::npos) << out;
  EXPECT_EQ(nextEvent(500ms), 0) << "the CLI connected to the squatter";
}

}  // namespace
}  // namespace orvel::testing
