// The connection state machine against stop requests that arrive while it prepares or runs
// the core: nothing starts after a close, a manual close holds, manual open leaves a running
// connection alone, the interface-missing reaction does not wait on its own reader, and the
// per-second checks do not pile up behind a silent core.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "app/checks.h"
#include "app/core_app.h"
#include "core_app_fixture.h"
#include "config/config.h"
#include "log/log.h"
#include "support/net.h"
#include "support/recording_host_steps.h"
#include "support/temp_dir.h"
#include "support/wait.h"

using orvel::app::CoreApp;
using orvel::app::CoreStatus;
using orvel::testing::ScopedEnv;
using orvel::testing::WaitUntil;
namespace config = orvel::config;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Host steps that succeed at once; the first CloseRouting can be held until released, so a
// test can act while Connect is in the middle of its preparation.
class HeldSteps final : public orvel::testing::RecordingHostSteps {
 public:
  void HoldNextCloseRouting() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  bool WaitHeld() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return held_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

  orvel::Error CloseRouting(const orvel::cloud::ClientMessage* client) override {
    {
      std::unique_lock lock(mu_);
      if (hold_) {
        hold_ = false;
        held_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return released_; });
      }
    }
    return RecordingHostSteps::CloseRouting(client);
  }

 private:
  std::mutex mu_;  // guards below
  std::condition_variable cv_;
  bool hold_ = false;
  bool held_ = false;
  bool released_ = false;
};

class ConnectStopTest : public orvel::testing::CoreAppFixture<HeldSteps> {
 protected:
  void SetUp() override {
    CoreAppFixture::SetUp();
    deps_.timings.interfaceWaitStep = 10ms;
    deps_.timings.closeDeadline = 5000ms;
    // Core discovery looks at an empty process table, never at this machine's processes.
    fs::create_directories(dir_ / "fakeproc/proc");
    deps_.stopCores.paths.root = dir_ / "fakeproc";
    deps_.cmdTimings.stopPoll = 100ms;
    deps_.cmdTimings.stopChecks = 50;
    settle_ = 200ms;
  }
  static std::shared_ptr<const orvel::cloud::ClientMessage> client() {
    auto c = std::make_shared<orvel::cloud::ClientMessage>();
    c->NetworkingIp = "10.77.0.2";
    c->NetworkName = "demo-office";
    c->Password = "demo-network-key";
    c->SupernodeAddress = "127.0.0.1:7654";
    c->MacAddress = "02:0a:4d:00:00:02";
    return c;
  }
  // A stand-in core that only leaves a mark that it ran.
  void installMarkingCore() {
    auto path = dir_ / "lib/linux_amd64_orvel";
    orvel::testing::WriteFile(path, "#!/bin/sh\necho $$ > '" + (dir_ / "launched") + "'\nexec sleep 60\n");
    fs::permissions(path, fs::perms::owner_all);
  }
  bool launched() const { return fs::exists(dir_ / "launched"); }
  static int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size())) {
      ++n;
    }
    return n;
  }
};

// A close of any kind while Connect prepares the host: no core starts, and the state the
// close left is not overwritten with "连接中...".
TEST_F(ConnectStopTest, NoCoreStartsAfterACloseDuringPreparation) {
  struct Case {
    std::string_view name;
    std::function<void(CoreApp&)> stop;
    CoreStatus want;
  };
  const Case cases[] = {
      {"stop signal", [](CoreApp& app) { app.Done().Raise(); app.CloseAll(); }, CoreStatus::Closed},
      {"a reconnection's close", [](CoreApp& app) { app.Close(); }, CoreStatus::CloseFinished},
      {"manual close", [](CoreApp& app) { app.SetCloseCoreApp(); }, CoreStatus::ManualClosed},
  };
  installMarkingCore();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "launched");
    steps_ = std::make_shared<HeldSteps>();
    deps_.host = steps_;
    auto app = make();
    app->SetClient(client());
    steps_->HoldNextCloseRouting();
    std::atomic<bool> ended{false};
    std::thread connect([&] {
      app->Connect();
      ended = true;
    });
    ASSERT_TRUE(steps_->WaitHeld());
    c.stop(*app);
    steps_->Release();
    EXPECT_TRUE(WaitUntil([&] { return ended.load(); }, 20s)) << "Connect waits for a core it should not have started";
    if (!ended) {
      if (auto cmd = app->CoreAppCmd()) {
        cmd->Kill();
      }
    }
    connect.join();
    EXPECT_FALSE(launched()) << "a core was started after the close";
    EXPECT_EQ(app->CoreAppCmd(), nullptr);
    EXPECT_TRUE(WaitUntil([&] { return app->GetStatus() == c.want; }, 10s))
        << "got " << orvel::app::String(app->GetStatus()) << ", want " << orvel::app::String(c.want);
    app->Done().Raise();
  }
  EXPECT_NE(log().find("检测到程序正在关闭，停止连接"), std::string::npos);
  EXPECT_NE(log().find("检测到手动关闭，停止连接"), std::string::npos);
}

// Login can end without a configuration; Connect then has nothing to launch the core with.
TEST_F(ConnectStopTest, NoCoreStartsWithoutConfiguration) {
  installMarkingCore();
  auto app = make();
  std::atomic<bool> ended{false};
  threads_.emplace_back([&] {
    app->Connect();
    ended = true;
  });
  EXPECT_TRUE(WaitUntil([&] { return ended.load(); }, 20s));
  if (!ended) {
    if (auto cmd = app->CoreAppCmd()) {
      cmd->Kill();
    }
  }
  EXPECT_FALSE(launched());
  EXPECT_NE(log().find("客户端配置为空，停止连接"), std::string::npos);
}

// Manual open only releases a held connection; a second click while connected changes nothing.
TEST_F(ConnectStopTest, ManualOpenOnlyLeavesManualClosed) {
  struct Case {
    CoreStatus from;
    CoreStatus want;
  };
  const Case cases[] = {
      {CoreStatus::Connected, CoreStatus::Connected},     {CoreStatus::Online, CoreStatus::Online},
      {CoreStatus::ManualClosed, CoreStatus::Connecting}, {CoreStatus::LoggingIn, CoreStatus::LoggingIn},
      {CoreStatus::Reconnecting, CoreStatus::Reconnecting},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(orvel::app::String(c.from));
    auto app = make();
    app->SetCloseCoreApp();
    app->SetStatus(c.from);
    app->ClearCloseCoreApp();
    EXPECT_FALSE(app->GetCloseCoreApp());
    EXPECT_EQ(app->GetStatus(), c.want) << "got " << orvel::app::String(app->GetStatus());
    EXPECT_FALSE(app->IsReconnecting());
  }
  auto app = make();
  app->SetCloseCoreApp();
  app->SetStatus(CoreStatus::InterfaceError);
  app->ClearCloseCoreApp();
  EXPECT_TRUE(app->IsReconnecting() || app->GetStatus() != CoreStatus::InterfaceError) << "state 4 reconnects";
}

// The interface-missing line stops the core from another task: the stop completes once the
// core has ended instead of waiting on the reader that reported the line.
TEST_F(ConnectStopTest, InterfaceMissingStopsTheCoreWithoutStalling) {
  auto fakecore = std::string(ORVEL_BUILD_DIR) + "/linux_amd64_orvel";
  ASSERT_TRUE(fs::exists(fakecore)) << fakecore;
  fs::create_directories(dir_ / "lib");
  fs::copy_file(fakecore, dir_ / "lib/linux_amd64_orvel");
  int port = orvel::testing::FreeUdpPort();
  ScopedEnv mgmtPort{"FAKECORE_MGMT_PORT", std::to_string(port)};
  ScopedEnv noTap{"FAKECORE_NO_TAP", "1"};
  ScopedEnv script{"FAKECORE_SCRIPT_TEXT", "@300 stdout Cannot find tap device OrvelNet"};
  deps_.mgmtPort = port;
  auto app = make();
  app->SetClient(client());
  std::atomic<bool> ended{false};
  threads_.emplace_back([&] {
    app->Connect();
    ended = true;
  });
  EXPECT_TRUE(WaitUntil([&] { return ended.load(); }, 60s));
  EXPECT_EQ(app->GetStatus(), CoreStatus::InterfaceError);
  ASSERT_TRUE(WaitUntil([&] { return log().find("网卡异常退出、不需要重新连接") != std::string::npos; }, 10s)) << log();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(log().find("Stop Err:"), std::string::npos) << "the stop ran out of time: " << log();
}

// A UDP port that reads and counts requests but never answers: a core gone silent.
class SilentCore {
 public:
  SilentCore() {
    fd_ = orvel::testing::BindLoopback(SOCK_DGRAM | SOCK_CLOEXEC, port_);
    reader_ = std::thread([this] {
      char buf[2048];
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) == 1 && ::recv(fd_, buf, sizeof buf, 0) > 0) {
          ++requests_;
        }
      }
    });
  }
  ~SilentCore() {
    stop_ = true;
    reader_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  int requests() const { return requests_.load(); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread reader_;
};

// A silent core: runs of the per-second check do not queue up behind it. Once the tenth
// failure has started a reconnection, no further query goes out and nothing else gives up;
// the reconnection starts with the failure count at zero.
TEST_F(ConnectStopTest, ChecksDoNotPileUpBehindASilentCore) {
  SilentCore core;
  orvel::core::MgmtClient mgmt(orvel::core::MgmtTimings{100ms});
  auto app = make();
  app->SetCloseCoreApp();  // the reconnection then holds in 16
  app->SetStatus(CoreStatus::Connected);
  orvel::app::CheckOptions options;
  options.mgmtPort = core.port();
  options.mgmt = &mgmt;
  options.interval = 20ms;
  std::stop_source stop;
  orvel::app::StartTask(app, options, stop.get_token());
  ASSERT_TRUE(WaitUntil([&] { return app->GetStatus() == CoreStatus::ManualClosed; }, 30s))
      << "got " << orvel::app::String(app->GetStatus());
  EXPECT_EQ(orvel::app::CheckFailureCount(), 0) << "the reconnection resets the failure count";
  int sent = core.requests();
  std::this_thread::sleep_for(1500ms);
  EXPECT_LE(core.requests(), sent + 1) << "queued runs kept asking a core that was given up";
  EXPECT_EQ(app->GetStatus(), CoreStatus::ManualClosed);
  stop.request_stop();
  auto text = log();
  EXPECT_EQ(count(text, "连续获取边缘节点失败次数过多，尝试重启核心程序"), 1) << text;
  EXPECT_EQ(count(text, "Reconnect -> 开始重连流程"), 1);
  EXPECT_EQ(count(text, "已有重连流程在进行中"), 0);
}

}  // namespace
