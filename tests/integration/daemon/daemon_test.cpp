// The daemon as a whole, in a lab namespace: control routes, restart hand-over, close, and
// many concurrent clients while the connection is rebuilt underneath.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/lab.h"
#include "support/netns.h"
#include "support/wait.h"

namespace {

// Signal 0 only tests that the pid exists, and a zombie still passes, so the state in /proc is
// read too. Matching ") Z " ties the letter to the end of the process name. Pids of 0 and below
// are refused first because kill() would take them as process groups.
bool alive(pid_t pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) {
    return false;
  }
  auto stat = orvel::testing::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  return stat.find(") Z ") == std::string::npos;
}

class DaemonTest : public orvel::testing::LabTest {
 protected:
  void TearDown() override {
    // The log is read before the base class tears the lab down, and only if there is a lab.
    if (lab_) {
      expectNoSecretsInLog();
    }
    LabTest::TearDown();
  }
  // Reports of a sanitizer run (TSAN_OPTIONS log_path) must stay empty.
  void expectNoSanitizerReports() {
    const char* dir = ::getenv("ORVEL_SANITIZER_REPORT_DIR");
    if (dir == nullptr) {
      return;
    }
    // With the error_code form a missing directory gives an empty loop instead of an exception.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      ADD_FAILURE() << "sanitizer report " << e.path() << ":\n" << orvel::testing::ReadFile(e.path());
    }
  }
};

TEST_F(DaemonTest, ManualCloseOpenThenRestartHandsOver) {
  ASSERT_EQ(lab_->Start().exitCode, 0);
  loginAndWaitOnline();
  EXPECT_EQ(lab_->Get("/open/v1/manual/close"), R"({"code":0,"data":null,"message":""})");
  EXPECT_EQ(lab_->WaitStatus("手动关闭"), "Orvel组网 组网IP:10.77.0.2 - 状态：手动关闭");
  EXPECT_TRUE(::orvel::testing::WaitUntil([&] { return !alive(lab_->CorePid()); }, std::chrono::seconds(10), std::chrono::milliseconds(100))) << "the core is stopped";
  EXPECT_EQ(lab_->Get("/open/v1/manual/open"), R"({"code":0,"data":null,"message":""})");
  EXPECT_EQ(lab_->WaitStatus("已上线"), "Orvel组网 组网IP:10.77.0.2 - 状态：已上线");

  // Taken before the reboot, since the old pid is needed both to see that process end and to tell
  // the successor from it.
  pid_t old = lab_->DaemonPid();
  // With exceptions off, a malformed body yields a discarded value, which the next line turns into
  // a test failure.
  auto reply = nlohmann::json::parse(lab_->Get("/v1/reboot"), nullptr, false);
  ASSERT_FALSE(reply.is_discarded());
  EXPECT_EQ(reply["code"], 0);
  EXPECT_TRUE(::orvel::testing::WaitUntil([&] { return !alive(old); }, std::chrono::seconds(60), std::chrono::milliseconds(100))) << "the old daemon ends";
  pid_t successor = 0;
  // The lambda stores what it polls, so successor holds the new pid when the wait succeeds. A pid
  // of 0 or the old one keeps it waiting.
  EXPECT_TRUE(::orvel::testing::WaitUntil([&] { return (successor = lab_->ApiPid()) > 0 && successor != old; }, std::chrono::seconds(60), std::chrono::milliseconds(100)));
  lab_->SetDaemonPid(successor);
  EXPECT_EQ(lab_->Get("/"), "Orvel组网：v5.1.5");
  auto log = lab_->DaemonLog();
  EXPECT_NE(log.find("主程序 | 等待旧进程退出: 0"), std::string::npos);
  EXPECT_NE(log.find("主程序 | 旧进程已停止"), std::string::npos);
  EXPECT_EQ(lab_->WaitStatus("已上线"), "Orvel组网 组网IP:10.77.0.2 - 状态：已上线") << "the account survives";
}

TEST_F(DaemonTest, CloseEndsWithStatusZeroAndNoCore) {
  // Started as our own child so its exit status can be read.
  pid_t pid = lab_->RunDaemon();
  loginAndWaitOnline();
  pid_t core = lab_->CorePid();
  // Without this check, a core that never ran would satisfy the final "no core" expectation.
  ASSERT_TRUE(alive(core));
  auto reply = nlohmann::json::parse(lab_->Get("/v1/close"), nullptr, false);
  ASSERT_FALSE(reply.is_discarded());
  EXPECT_EQ(reply["code"], 0);
  int status = -1;
  // WNOHANG returns 0 while the child runs and its pid once it has ended. That same call reaps it,
  // so the status is available only once.
  bool ended = ::orvel::testing::WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(60), std::chrono::milliseconds(100));
  ASSERT_TRUE(ended);
  // The pid has been reaped and may be reused, so the lab must no longer hold it.
  lab_->SetDaemonPid(0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(alive(core)) << "no core process is left behind";
  auto log = lab_->DaemonLog();
  EXPECT_NE(log.find("Orvel组网关闭完成"), std::string::npos);
  EXPECT_NE(log.find("主程序 | HTTP服务正常关闭"), std::string::npos);
}

// The exit status is not read here, so the end of the daemon is seen through alive(), which also
// counts a zombie as ended.
TEST_F(DaemonTest, TermSignalClosesLikeTheCloseRoute) {
  ASSERT_EQ(lab_->Start().exitCode, 0);
  loginAndWaitOnline();
  pid_t daemon = lab_->DaemonPid();
  pid_t core = lab_->CorePid();
  ASSERT_TRUE(alive(core));
  ASSERT_EQ(::kill(daemon, SIGTERM), 0);
  EXPECT_TRUE(::orvel::testing::WaitUntil([&] { return !alive(daemon); }, std::chrono::seconds(60), std::chrono::milliseconds(100)));
  EXPECT_FALSE(alive(core));
  EXPECT_NE(lab_->DaemonLog().find("Orvel组网关闭完成"), std::string::npos);
  lab_->SetDaemonPid(0);
}

// 32 clients read the status and the list for a few seconds while the connection is reset
// twice: every answer is a well-formed envelope, and the daemon lives on.
TEST_F(DaemonTest, ConcurrentClientsDuringReconnection) {
  ASSERT_EQ(lab_->Start().exitCode, 0);
  loginAndWaitOnline();
  std::atomic<bool> stop{false};
  std::atomic<int> ok{0}, bad{0};
  std::mutex badMu;
  std::string firstBad;
  std::vector<std::thread> clients;
  for (int i = 0; i < 32; ++i) {
    // The index is copied because the loop changes it; everything else is shared by reference and
    // outlives the threads, which are joined below.
    clients.emplace_back([&, i] {
      // A network namespace belongs to the calling thread, so each client enters it before opening
      // its connection.
      if (!orvel::testing::EnterNetns(lab_->ns()).empty()) {
        ++bad;
        return;
      }
      httplib::Client c("127.0.0.1", 7725);
      c.set_read_timeout(30, 0);
      const char* path = i % 2 == 0 ? "/open/v1/client/status" : "/open/v1/client/list";
      while (!stop) {
        auto res = c.Get(path);
        bool good = false;
        if (res && res->status == 200) {
          auto j = nlohmann::json::parse(res->body, nullptr, false);
          // Code 500 inside an HTTP 200 answer is accepted: a request may fail during a reset but
          // must still get a proper envelope. is_object() comes first, so a body that did not
          // parse is never indexed.
          good = j.is_object() && j.contains("code") && (j["code"] == 0 || j["code"] == 500) && j.contains("message");
        }
        if (good) {
          ++ok;
        } else {
          std::lock_guard lock(badMu);
          // Only the first failure is kept, to explain a non-zero count below.
          if (firstBad.empty()) {
            firstBad = res ? std::to_string(res->status) + " " + res->body : httplib::to_string(res.error());
          }
          ++bad;
        }
      }
    });
  }
  // The pauses alone add up to six seconds, leaving client traffic before, between and after the
  // two resets.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  lab_->Get("/open/v1/reset/interfaces");
  std::this_thread::sleep_for(std::chrono::seconds(3));
  lab_->Get("/open/v1/reset/interfaces");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  stop = true;
  for (auto& t : clients) {
    t.join();
  }
  // All threads are joined by now, so firstBad can be read without the lock.
  EXPECT_EQ(bad.load(), 0) << firstBad;
  EXPECT_GT(ok.load(), 100);
  EXPECT_TRUE(alive(lab_->DaemonPid()));
  EXPECT_EQ(lab_->WaitStatus("已上线"), "Orvel组网 组网IP:10.77.0.2 - 状态：已上线") << lab_->DaemonLog();
  // The daemon is stopped first, so that reports written while it exits are seen too.
  lab_->StopDaemon();
  expectNoSanitizerReports();
}

}  // namespace
