// The daemon as a whole against a core that goes silent, stray copies at start and a taken
// API port. Every log line is checked for the account password and the network key.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "support/lab.h"
#include "support/netns.h"
#include "support/wait.h"

using orvel::testing::ReadFile;
using orvel::testing::Spawn;
using orvel::testing::WaitUntil;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kNetworkKey = "demo-network-key";

bool alive(pid_t pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) {
    return false;
  }
  auto stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  return !stat.empty() && stat.find(") Z ") == std::string::npos;
}

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size())) {
    ++n;
  }
  return n;
}

// Live processes running the given executable file.
int countRunning(const std::string& exe) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    auto name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    std::error_code lec;
    auto target = fs::read_symlink(e.path() / "exe", lec);
    if (!lec && target == exe && alive(std::stoi(name))) {
      ++n;
    }
  }
  return n;
}

class RecoveryTest : public orvel::testing::LabTest {
 protected:
  void TearDown() override {
    if (!lab_) {
      return;
    }
    if (daemon_ > 0) {
      ::kill(daemon_, SIGTERM);
      if (!WaitUntil([&] { return ::waitpid(daemon_, nullptr, WNOHANG) == daemon_; }, 60s, 100ms)) {
        ::kill(daemon_, SIGKILL);
        ::waitpid(daemon_, nullptr, 0);
      }
      lab_->SetDaemonPid(0);
    }
    lab_->StopDaemon();  // and the core it started
    for (pid_t p : others_) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
    expectNoSecretsInLog();
    LabTest::TearDown();
  }

  // `orvel run` in the lab namespace as our own child, with extra environment.
  pid_t startDaemon(const std::vector<std::string>& extraEnv = {}) {
    daemon_ = lab_->RunDaemon(extraEnv, lab_->work() + "/daemon.out");
    return daemon_;
  }
  pid_t daemon_ = 0;
  std::vector<pid_t> others_;
};

// Only the first core stops answering its management port. The checks give it up once, the
// reconnection replaces it, and the device is online again; never two cores at a time.
TEST_F(RecoveryTest, SilentFirstCoreIsReplaced) {
  std::string mark = lab_->work() + "/first-core";
  startDaemon({"FAKECORE_FIRST_MARK=" + mark, "FAKECORE_FIRST_SCRIPT_TEXT=silent on"});
  std::string coreExe = lab_->runDir() + "/lib/linux_amd64_orvel";
  std::atomic<bool> stop{false};
  std::atomic<int> most{0};
  std::thread watch([&] {
    while (!stop) {
      int n = countRunning(coreExe);
      if (n > most) {
        most = n;
      }
      std::this_thread::sleep_for(50ms);
    }
  });
  loginAndWaitOnline();
  ASSERT_TRUE(fs::exists(mark)) << "the first core did not take the silent part";
  pid_t first = lab_->CorePid();
  ASSERT_TRUE(alive(first));

  bool replaced = WaitUntil([&] { return lab_->CorePid() != first && alive(lab_->CorePid()); }, 150s, 200ms);
  EXPECT_TRUE(replaced) << lab_->DaemonLog();
  if (replaced) {
    EXPECT_EQ(lab_->WaitStatus("已上线", 90s), "Orvel组网 组网IP:10.77.0.2 - 状态：已上线") << lab_->DaemonLog();
  }
  stop = true;
  watch.join();
  EXPECT_FALSE(alive(first));
  EXPECT_LE(most.load(), 1) << "more than one core ran at a time";
  auto log = lab_->DaemonLog();
  EXPECT_EQ(count(log, "连续获取边缘节点失败次数过多，尝试重启核心程序"), 1) << log;
  EXPECT_EQ(count(log, "Close-->关闭操作超时，已强制继续"), 0);
  EXPECT_TRUE(alive(daemon_));
}

// At start only copies of this program and its core are removed: a tool that merely has
// "orvel" in its name survives, a stray daemon copy is killed and its key stays out of the log.
TEST_F(RecoveryTest, StrayCleanupKillsOnlyOurOwn) {
  fs::create_directories(lab_->work() + "/notes");
  fs::create_directories(lab_->work() + "/stray");
  std::string notes = lab_->work() + "/notes/orvel-notes";
  std::string stray = lab_->work() + "/stray/orvel";
  fs::copy_file("/bin/sleep", notes);
  fs::copy_file(std::string(ORVEL_BUILD_DIR) + "/linux_amd64_orvel", stray);
  pid_t notesPid = Spawn({notes, "600"}, lab_->work() + "/notes.out");
  pid_t strayPid = Spawn({"env", "FAKECORE_MGMT_PORT=0", "FAKECORE_NO_TAP=1", stray, "-a", "10.99.0.2", "-c", "stray",
                          "-k", kNetworkKey, "-l", "127.0.0.1:1"},
                         lab_->work() + "/stray.out");
  others_ = {notesPid, strayPid};
  ASSERT_TRUE(WaitUntil([&] { return ReadFile("/proc/" + std::to_string(strayPid) + "/comm") == "orvel\n"; }, 10s));
  ASSERT_TRUE(WaitUntil([&] { return ReadFile("/proc/" + std::to_string(notesPid) + "/comm") == "orvel-notes\n"; }, 10s));

  startDaemon();
  ASSERT_TRUE(WaitUntil([&] { return lab_->DaemonLog().find("ORVEL_GUI_START:") != std::string::npos; }, 60s, 100ms))
      << lab_->DaemonLog();
  int status = 0;
  EXPECT_TRUE(WaitUntil([&] { return ::waitpid(strayPid, &status, WNOHANG) == strayPid; }, 10s, 50ms))
      << "the stray copy survived";
  EXPECT_TRUE(alive(notesPid)) << "an unrelated tool was killed";
  auto log = lab_->DaemonLog();
  auto line = "Kill ProcessName:orvel, ProcessID:" + std::to_string(strayPid) + " Success , CMD:";
  auto pos = log.find(line);
  ASSERT_NE(pos, std::string::npos) << log;
  auto cmd = log.substr(pos + line.size(), log.find('\n', pos) - pos - line.size());
  EXPECT_EQ(cmd, stray + " -a 10.99.0.2 -c stray -k ****** -l 127.0.0.1:1");
  EXPECT_EQ(log.find("ProcessID:" + std::to_string(notesPid)), std::string::npos);
  ASSERT_EQ(lab_->WaitStatus("未登录"), "Orvel组网 未登录");
}

// Port 7725 held by someone else: the daemon says why on standard error, ends with a
// non-zero status, and has started nothing (no stray-copy removal, no core).
TEST_F(RecoveryTest, TakenPortExitsWithReason) {
  int holder = -1;
  orvel::testing::InNetns(lab_->ns(), [&] {
    int s = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int off = 0;
    ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(7725);
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(s, 4) == 0) {
      holder = s;
    } else {
      ::close(s);
    }
  });
  ASSERT_GE(holder, 0) << "cannot hold port 7725 in the lab";

  pid_t pid = startDaemon();
  int status = 0;
  ASSERT_TRUE(WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 60s, 100ms));
  daemon_ = 0;
  lab_->SetDaemonPid(0);
  ::close(holder);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 0);
  auto out = ReadFile(lab_->work() + "/daemon.out");
  EXPECT_NE(out.find("address already in use"), std::string::npos) << out;
  auto log = lab_->DaemonLog();
  EXPECT_NE(log.find("主程序 | HTTP服务异常退出: listen tcp 0.0.0.0:7725: bind: address already in use"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("ORVEL_GUI_START:"), std::string::npos) << "the boot task ran";
  EXPECT_EQ(lab_->CorePid(), 0) << "a core was started";
}

}  // namespace
