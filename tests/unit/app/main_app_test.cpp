// MainApp's life: nothing starts when the API port cannot be bound, the boot task outlives
// the MainApp that started it, and ending the daemon does not wait for a keep-alive request.
#include "app/main_app.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <stdexcept>
#include <thread>

#include "config/config.h"
#include "log/log.h"
#include "support/net.h"
#include "support/recording_host_steps.h"
#include "support/temp_dir.h"
#include "support/wait.h"

using orvel::app::CoreStatus;
using orvel::app::MainApp;
using orvel::app::MainAppDeps;
using orvel::testing::ScopedEnv;
using orvel::testing::TempDir;
using orvel::testing::WaitUntil;
using namespace std::chrono_literals;

namespace {

// A gate a background task waits at until the test opens it.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    reached_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  bool WaitReached() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return reached_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;  // guards below
  std::condition_variable cv_;
  bool reached_ = false;
  bool open_ = false;
};

// A TCP listener on loopback that accepts and then never answers.
class StalledServer {
 public:
  StalledServer() {
    fd_ = orvel::testing::BindLoopback(SOCK_STREAM | SOCK_CLOEXEC, port_);
    ::listen(fd_, 8);
    timeval limit{20, 0};  // accept and the first read give up after this
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~StalledServer() {
    if (conn_ >= 0) {
      ::close(conn_);
    }
    ::close(fd_);
  }
  int port() const { return port_; }
  // Accepts one connection and waits for its first bytes (the request).
  bool AcceptRequest() {
    conn_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn_ < 0) {
      return false;
    }
    timeval limit{20, 0};
    ::setsockopt(conn_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char c;
    return ::recv(conn_, &c, 1, MSG_PEEK) == 1;
  }
  // True while the client keeps the connection open (it has not given up on the request).
  bool ClientWaiting() const {
    char buf[4096];
    while (true) {
      ssize_t n = ::recv(conn_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        continue;  // the request itself
      }
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  }

 private:
  int fd_ = -1;
  int conn_ = -1;
  int port_ = 0;
};

class MainAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    orvel::config::ResetForTest();
    ASSERT_FALSE(orvel::config::LoadLoginConf());
    orvel::log::Options o;
    o.filePath = dir_ / "res/orvel.log";
    orvel::log::Configure(o);
    deps_.core.host = std::make_shared<orvel::testing::RecordingHostSteps>();
    deps_.periodicChecks = false;
    deps_.killStrays = [this](const std::string& mode) {
      std::lock_guard lock(mu_);
      killModes_.push_back(mode);
    };
  }
  void TearDown() override {
    if (auto app = orvel::app::GetCoreApp()) {
      app->Done().Raise();
    }
    std::this_thread::sleep_for(300ms);
    orvel::app::SetCoreApp(nullptr);
    orvel::log::Configure({});
    orvel::config::ResetForTest();
  }
  std::vector<std::string> killModes() {
    std::lock_guard lock(mu_);
    return killModes_;
  }

  TempDir dir_;
  ScopedEnv runDir_{"ORVEL_DEBUG_RUN_DIR", dir_.path()};
  MainAppDeps deps_;
  std::mutex mu_;  // guards below
  std::vector<std::string> killModes_;
};

// A second copy whose port is taken must not touch the host: no boot step, no stray-copy
// removal (which would kill the copy that holds the port), no core.
TEST_F(MainAppTest, TakenPortStartsNothing) {
  std::atomic<int> autostarts{0};
  std::atomic<int> serves{0};
  deps_.setAutoStart = [&] { ++autostarts; };
  deps_.bind = [](const std::string&, int) { return orvel::Error("listen tcp 0.0.0.0:7725: bind: address already in use"); };
  deps_.serve = [&](const std::string&, int) {
    ++serves;
    return orvel::Error("unexpected");
  };
  orvel::Error err;
  {
    MainApp app(deps_);
    err = app.Run();
  }
  EXPECT_EQ(err.message(), "listen tcp 0.0.0.0:7725: bind: address already in use");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(serves.load(), 0);
  EXPECT_EQ(autostarts.load(), 0);
  EXPECT_TRUE(killModes().empty());
}

// A daemon put together without host steps stops before it binds the port or starts a task.
TEST_F(MainAppTest, MissingHostStepsStartsNothing) {
  std::atomic<int> binds{0};
  std::atomic<int> autostarts{0};
  deps_.core.host = nullptr;
  deps_.setAutoStart = [&] { ++autostarts; };
  deps_.bind = [&](const std::string&, int) {
    ++binds;
    return orvel::Error();
  };
  deps_.serve = [](const std::string&, int) { return orvel::Error("http: Server closed"); };
  {
    MainApp app(deps_);
    EXPECT_THROW(app.Run(), std::invalid_argument);
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(binds.load(), 0);
  EXPECT_EQ(autostarts.load(), 0);
  EXPECT_EQ(orvel::app::GetCoreApp(), nullptr);
  EXPECT_TRUE(killModes().empty());
}

// The boot task keeps what it needs: it still runs correctly after Run's MainApp is gone.
TEST_F(MainAppTest, BootTaskOutlivesMainApp) {
  Gate gate;
  deps_.mode = "GUI";
  deps_.setAutoStart = [&] { gate.Wait(); };
  deps_.serve = [](const std::string&, int) { return orvel::Error("listen tcp 0.0.0.0:7725: bind: address already in use"); };
  {
    MainApp app(deps_);
    EXPECT_TRUE(static_cast<bool>(app.Run()));
    ASSERT_TRUE(gate.WaitReached());
  }
  // Overwrite the freed memory with something else before the boot task goes on.
  auto filler = std::make_unique<MainAppDeps>();
  filler->mode = "XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX";
  gate.Open();
  ASSERT_TRUE(WaitUntil([&] { return !killModes().empty(); }, 20s));
  EXPECT_EQ(killModes(), std::vector<std::string>{"GUI"});
}

// Ending the daemon does not wait for a keep-alive request still waiting for the cloud.
TEST_F(MainAppTest, EndingDoesNotWaitForAKeepAliveRequest) {
  StalledServer cloud;
  ScopedEnv api{"ORVEL_API_URL", "http://127.0.0.1:" + std::to_string(cloud.port())};
  Gate boot;
  deps_.setAutoStart = [&] { boot.Wait(); };
  bool requested = false;
  deps_.serve = [&](const std::string&, int) {
    // Hold the boot task, then put the connection online so the keep-alive asks the cloud.
    if (!boot.WaitReached()) {
      return orvel::Error("boot task did not start");
    }
    orvel::app::GetCoreApp()->SetStatus(CoreStatus::Online);
    requested = cloud.AcceptRequest();
    return orvel::Error("listen tcp 0.0.0.0:7725: bind: address already in use");
  };
  {
    MainApp app(deps_);
    app.Run();
  }
  ASSERT_TRUE(requested) << "the keep-alive task never asked for the device list";
  EXPECT_TRUE(cloud.ClientWaiting()) << "the end waited until the request had given up";
  boot.Open();
}

}  // namespace
