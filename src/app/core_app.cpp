/*
 * Holds the state that the tasks of a connection share and leads it from login to shutdown. Run
 * starts the address detector, then one task that goes through Login, Forward and connectIn in
 * that order, and blocks until done_ is raised before it closes everything. Status, close flag,
 * counters and close epoch each have their own mutex. The epoch lets a run notice a Close that
 * began after it. The object must be owned by a shared_ptr, because Run hands shared pointers to
 * its tasks.
 */
#include "app/core_app.h"

#include <stdexcept>

#include "app/checks.h"
#include "cloud/login.h"
#include "config/config.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "util/task.h"

namespace orvel::app {
namespace {

std::mutex appMu;  // guards below
std::shared_ptr<CoreApp> theApp;

}  // namespace

std::shared_ptr<CoreApp> GetCoreApp() {
  std::lock_guard lock(appMu);
  return theApp;
}

void SetCoreApp(std::shared_ptr<CoreApp> app) {
  std::lock_guard lock(appMu);
  theApp = std::move(app);
}

CoreApp::CoreApp(CoreAppDeps deps) : deps_(std::move(deps)) {
  // Connect and Close use the host steps without a null check, so a missing one is refused here.
  // An empty login function is allowed: Login() then uses cloud::Login.
  if (!deps_.host) {
    throw std::invalid_argument("CoreApp: no host steps given (the daemon passes NewHostSteps())");
  }
}

CoreApp::~CoreApp() = default;

CoreStatus CoreApp::GetStatus() const {
  std::shared_lock lock(statusMutex);
  return status_;
}

void CoreApp::SetStatus(CoreStatus status) {
  CoreStatus old;
  {
    std::unique_lock lock(statusMutex);
    old = status_;
    status_ = status;
    // Under the lock, so the page never shows an older state than the last one set; the
    // metrics lock is a leaf (it calls nothing).
    metrics::SetState(static_cast<int>(status), String(status));
  }
  if (old != status) {
    LOG_DEBUG("状态变化: {} -> {}", String(old), String(status));
  }
}

std::shared_ptr<const cloud::ClientMessage> CoreApp::Client() const { return client_.load(); }
void CoreApp::SetClient(std::shared_ptr<const cloud::ClientMessage> client) { client_.store(std::move(client)); }
std::shared_ptr<core::CmdX> CoreApp::CoreAppCmd() const { return cmd_.load(); }

void CoreApp::SetWebSocketCloser(std::function<void()> closer) {
  std::lock_guard lock(wsMu_);
  wsCloser_ = std::move(closer);
}

bool CoreApp::CloseWebSocket() {
  std::function<void()> closer;
  {
    std::lock_guard lock(wsMu_);
    // Copied so that it runs without wsMu_ held and may itself register another closer. It stays
    // registered, so a second call runs it again.
    closer = wsCloser_;
  }
  if (!closer) {
    return false;
  }
  closer();
  return true;
}

void CoreApp::SetCloseCoreApp() {
  std::unique_lock lock(closeCoreMutex);
  closeCoreApp_ = true;
}

bool CoreApp::GetCloseCoreApp() const {
  std::shared_lock lock(closeCoreMutex);
  return closeCoreApp_;
}

void CoreApp::ClearCloseCoreApp() {
  {
    std::unique_lock lock(closeCoreMutex);
    // Cleared before Reconnect below, since a flag still set would halt the new attempt as
    // switched off by the user.
    closeCoreApp_ = false;
  }
  // A core that ended with an interface failure started no reconnection, so nothing is waiting for
  // the flag and one has to be started here.
  if (GetStatus() == CoreStatus::InterfaceError) {
    Reconnect();
    return;
  }
  // Only a held reconnection waits for this; a running connection keeps its state.
  if (GetStatus() == CoreStatus::ManualClosed) {
    SetStatus(CoreStatus::Connecting);
  }
}

std::uint64_t CoreApp::closeEpoch() const {
  std::lock_guard lock(launchMu_);
  return closeEpoch_;
}

CoreApp::Halt CoreApp::haltedLocked(std::uint64_t epoch) const {
  auto state = GetStatus();
  // The caller holds launchMu_, which guards closeEpoch_. The epoch is needed beside the states:
  // Close ends in CloseFinished, which neither state test matches, so a run with epoch 3 is
  // stopped because closeEpoch_ is 4. Closing is tested before the manual flag, so a shutdown does
  // not lead to a Reconnect.
  if (done_.IsRaised() || epoch != closeEpoch_ || state == CoreStatus::Closing || state == CoreStatus::Closed) {
    return Halt::Closing;
  }
  if (GetCloseCoreApp()) {
    return Halt::Manual;
  }
  return Halt::None;
}

CoreApp::Halt CoreApp::checkpoint(std::uint64_t epoch, std::optional<CoreStatus> set) {
  // Check and change are one step against Close, which raises the epoch under this mutex. The
  // status and close-flag locks are taken inside it, so code holding either must not take
  // launchMu_.
  std::lock_guard lock(launchMu_);
  auto halt = haltedLocked(epoch);
  if (halt == Halt::None && set) {
    SetStatus(*set);
  }
  return halt;
}

CoreApp::Counters CoreApp::GetCounters() const {
  std::lock_guard lock(countersMu_);
  return counters_;
}

void CoreApp::resetCountersLocked() { counters_ = Counters{}; }

void CoreApp::resetCounters() {
  std::lock_guard lock(countersMu_);
  resetCountersLocked();
}

bool CoreApp::sleepOrDone(std::chrono::milliseconds d) { return done_.WaitFor(d); }

void CoreApp::Login() {
  RunGuarded([&] {
    auto state = GetStatus();
    // Both are needed: a stored configuration is reused only in the states that
    // ReusesConfiguration accepts; otherwise a new login replaces it.
    if (Client() && ReusesConfiguration(state)) {
      LOG_INFO("检测到状态 [{}] 且已有配置信息，跳过登录", String(state));
      return;
    }
    LOG_INFO("获取VPN配置信息");
    SetStatus(CoreStatus::LoggingIn);
    auto backoff = deps_.timings.loginBackoffStart;
    while (!GetCloseCoreApp()) {
      state = GetStatus();
      if (state == CoreStatus::Closing || state == CoreStatus::Closed || done_.IsRaised()) {
        LOG_INFO("检测到程序正在关闭，停止登录尝试");
        return;
      }
      // Read again on each pass, so credentials saved while this waits are picked up without a
      // restart.
      auto account = config::GetString("account_number");
      auto password = config::GetPassword();
      if (account.empty() || password.empty()) {
        SetStatus(CoreStatus::NotLoggedIn);
        sleepOrDone(deps_.timings.loginPoll);
        continue;
      }
      // Only the missing-credentials state is lifted here; NetworkError stays visible during the
      // retries.
      if (GetStatus() == CoreStatus::NotLoggedIn) {
        SetStatus(CoreStatus::LoggingIn);
      }
      auto result = deps_.login ? deps_.login(account, password) : cloud::Login(account, password);
      if (result.ok()) {
        SetClient(std::make_shared<const cloud::ClientMessage>(std::move(result).value()));
        LOG_INFO("获取VPN配置信息成功");
        return;
      }
      const auto& msg = result.error().message();
      // The message text decides: only an error containing this word shows as NetworkError, so
      // rewording the login errors changes the state.
      if (msg.find("网络") != std::string::npos) {
        SetStatus(CoreStatus::NetworkError);
      }
      LOG_ERROR("获取VPN配置信息失败:{}", msg);
      sleepOrDone(backoff);
      // The limit is tested before doubling, so the last value may pass it: from 1 s with a limit
      // of 30 s the waits are 1, 2, 4, 8, 16, 32 and then 32 s each.
      if (backoff < deps_.timings.loginBackoffMax) {
        backoff *= 2;
      }
    }
    LOG_INFO("检测到程序正在退出，停止登录尝试");
  });
}

void CoreApp::Forward() {
  RunGuarded([&] {
    auto state = GetStatus();
    if (state == CoreStatus::Closing || state == CoreStatus::Closed || done_.IsRaised()) {
      LOG_INFO("检测到程序正在关闭，停止连接");
      return;
    }
    LOG_INFO("开始端口转发");
    if (auto client = Client()) {
      for (const auto& rule : client->ForwardList) {
        // A rule that fails is logged and the remaining ones are still added.
        if (auto err = deps_.host->AddForwardServer(rule)) {
          LOG_ERROR("端口转发失败:{}", err.message());
        }
      }
    }
    LOG_INFO("端口转发成功");
  });
}

void CoreApp::Run() {
  LOG_INFO("核心程序 开始运行");
  std::weak_ptr<CoreApp> weak = weak_from_this();
  NetworkChangeDetector detector(deps_.timings.networkCheckInterval, [weak] {
    if (auto self = weak.lock()) {
      self->OnNetworkChange();
    }
  });
  detector.Start();
  auto state = GetStatus();
  if (state == CoreStatus::Connected || state == CoreStatus::Online) {
    LOG_INFO("核心程序已处于连接状态，跳过初始连接");
  } else {
    auto self = shared_from_this();
    // Taken before the task starts, so a Close during Login or Forward already halts connectIn.
    auto epoch = closeEpoch();
    Go("connect", [self, epoch] {
      self->Login();
      self->Forward();
      self->connectIn(epoch);
    });
  }
  auto self = shared_from_this();
  Go("online-watch", [self] { self->onlineListener(); });
  done_.Wait();
  LOG_INFO("核心程序 收到关闭信号");
  // Stop waits for a callback in progress, so no address change is reported while CloseAll takes
  // the connection down.
  detector.Stop();
  CloseAll();
}

}  // namespace orvel::app
