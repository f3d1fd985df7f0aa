#include "app/core_app.h"

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "app/checks.h"
#include "cloud/login.h"
#include "cloud/queries.h"
#include "config/config.h"
#include "core/cmd_args.h"
#include "core/cmdx.h"
#include "core/edge_err.h"
#include "core/process.h"
#include "forward/forward.h"
#include "host/interfaces.h"
#include "host/os_type.h"
#include "log/log.h"
#include "util/run_dir.h"
#include "util/task.h"

namespace orvel::app {
namespace {

constexpr std::array<std::string_view, 24> kStatusTexts = {
    "初始化中...",
    "未登录",
    "登录中...",
    "缺少网卡",
    "网卡异常",
    "当前线路已断开，重试中...",
    "连接中...",
    "已连接",
    "已上线",
    "已正常关闭",
    "异常崩溃",
    "网络异常",
    "MAC地址不一致",
    "核心程序不存在、可能被安全软件查杀",
    "重新连接中...",
    "网卡占用，请等待10分钟左右或重启电脑解决。",
    "手动关闭",
    "关闭中...",
    "",
    "初始化环境中...",
    "设置开机启动中...",
    "准备中...",
    "程序被安全软件阻止，请关闭安全软件后重启Orvel组网，期间请勿重试",
    "组网进程被意外终止，正在尝试重新连接",
};

// The core's stop-on-request marker: Connect must not reconnect after it.
constexpr int kReturnExitOnRequest = 188;

class PendingSteps final : public HostSteps {
 public:
  Error CloseRouting(const cloud::ClientMessage*) override { return pending("CloseRouting"); }
  Error EnableForwarding() override { return pending("EnableForwarding"); }
  bool CheckOpenWRTInterface() override { return false; }
  Error AddOpenWRTInterface() override { return pending("AddOpenWRTInterface"); }
  Error AddOpenWRTFirewall() override { return pending("AddOpenWRTFirewall"); }
  Error RemoveFirewallInRule(const std::string&) override { return pending("RemoveFirewallInRule"); }
  Error AddFirewallInRule(const std::string&) override { return pending("AddFirewallInRule"); }
  Error CheckLinuxRoute(const std::string&, const std::string&) override { return pending("CheckLinuxRoute"); }
  Error NetworkSharing(const cloud::ClientMessage&) override { return pending("NetworkSharing"); }
  Error EnableRouting(const cloud::ClientMessage&) override { return pending("EnableRouting"); }
  Error RemoveOpenWRTFirewall() override { return pending("RemoveOpenWRTFirewall"); }
  Error CleanDuplicateOpenWRTForwardingRules() override { return pending("CleanDuplicateOpenWRTForwardingRules"); }
  Error RemoveOpenWRTInterface() override { return pending("RemoveOpenWRTInterface"); }
  void UseUpnp(CoreApp&) override { pending("UseUpnp"); }
  void DeletePortMapping(int) override { pending("DeletePortMapping"); }
  Error AddForwardServer(const cloud::ForwardList& rule) override {
    return forward::AddForwardServer(rule.ForwardingAddress, rule.ForwardingPort, rule.ListeningPort, rule.Name,
                                     rule.Type);
  }
  void StopAllForwardServer() override { forward::StopAllForwardServer(); }

 private:
  static Error pending(std::string_view step) {
    LOG_DEBUG("{}: not available in this build, skipped", step);
    return {};
  }
};

std::mutex appMu;  // guards below
std::shared_ptr<CoreApp> theApp;

bool isOneOf(CoreStatus s, std::initializer_list<CoreStatus> set) {
  for (auto v : set) {
    if (s == v) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string_view String(CoreStatus status) {
  auto v = static_cast<int>(status);
  if (v < 0 || v >= static_cast<int>(kStatusTexts.size()) || kStatusTexts[static_cast<size_t>(v)].empty()) {
    return "未知";
  }
  return kStatusTexts[static_cast<size_t>(v)];
}

bool IsRunning(CoreStatus status) {
  return !isOneOf(status, {CoreStatus::MissingInterface, CoreStatus::InterfaceError, CoreStatus::Closed,
                           CoreStatus::MacMismatch, CoreStatus::CoreMissing, CoreStatus::ManualClosed,
                           CoreStatus::BlockedBySecurity});
}

std::shared_ptr<HostSteps> PendingHostSteps() {
  static auto steps = std::make_shared<PendingSteps>();
  return steps;
}

std::shared_ptr<CoreApp> GetCoreApp() {
  std::lock_guard lock(appMu);
  return theApp;
}

void SetCoreApp(std::shared_ptr<CoreApp> app) {
  std::lock_guard lock(appMu);
  theApp = std::move(app);
}

CoreApp::CoreApp(CoreAppDeps deps) : deps_(std::move(deps)) {
  if (!deps_.host) {
    deps_.host = PendingHostSteps();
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
    closeCoreApp_ = false;
  }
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
  if (done_.IsRaised() || epoch != closeEpoch_ || state == CoreStatus::Closing || state == CoreStatus::Closed) {
    return Halt::Closing;
  }
  if (GetCloseCoreApp()) {
    return Halt::Manual;
  }
  return Halt::None;
}

CoreApp::Halt CoreApp::checkpoint(std::uint64_t epoch, std::optional<CoreStatus> set) {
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
    if (Client() && isOneOf(state, {CoreStatus::MissingInterface, CoreStatus::Crashed, CoreStatus::NetworkError,
                                     CoreStatus::InterfaceBusy, CoreStatus::BlockedBySecurity, CoreStatus::CoreKilled})) {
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
      auto account = config::GetString("account_number");
      auto password = config::GetPassword();
      if (account.empty() || password.empty()) {
        SetStatus(CoreStatus::NotLoggedIn);
        sleepOrDone(deps_.timings.loginPoll);
        continue;
      }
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
      if (msg.find("网络") != std::string::npos) {
        SetStatus(CoreStatus::NetworkError);
      }
      LOG_ERROR("获取VPN配置信息失败:{}", msg);
      sleepOrDone(backoff);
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
        if (auto err = deps_.host->AddForwardServer(rule)) {
          LOG_ERROR("端口转发失败:{}", err.message());
        }
      }
    }
    LOG_INFO("端口转发成功");
  });
}

void CoreApp::Connect() { connectIn(closeEpoch()); }

void CoreApp::connectIn(std::uint64_t epoch) {
  RunGuarded([&] {
    auto state = GetStatus();
    if (state == CoreStatus::Connected || state == CoreStatus::Online) {
      LOG_INFO("已处于连接状态，跳过连接请求");
      return;
    }
    if (state == CoreStatus::Closed || state == CoreStatus::Closing) {
      LOG_INFO("检测到程序正在关闭，停止连接");
      return;
    }
    // True when Connect must end here: the daemon stops, a Close began since this run
    // started, or the user switched the connection off (a reconnection then holds in 16).
    auto halted = [&](Halt halt) {
      switch (halt) {
        case Halt::None:
          return false;
        case Halt::Closing:
          LOG_INFO("检测到程序正在关闭，停止连接");
          return true;
        case Halt::Manual:
          LOG_INFO("检测到手动关闭，停止连接");
          Reconnect();
          return true;
      }
      return true;
    };
    auto stopHere = [&](std::optional<CoreStatus> set = std::nullopt) { return halted(checkpoint(epoch, set)); };

    if (stopHere()) {
      return;
    }
    auto client = Client();
    if (!client) {
      // Login ended without a configuration: there is nothing to launch the core with.
      LOG_ERROR("客户端配置为空，停止连接");
      return;
    }
    if (stopHere(CoreStatus::Connecting)) {
      return;
    }
    LOG_INFO("Connect()->核心程序");
    auto corePath = (std::filesystem::path(LibPath()) / core::GetOrvelFileName()).string();
    auto stopCores = deps_.stopCores;
    if (stopCores.corePath.empty()) {
      stopCores.corePath = corePath;
    }
    core::StopCoreProcesses(stopCores);
    if (stopHere()) {
      return;
    }
    if (auto err = deps_.host->CloseRouting(client.get())) {
      LOG_ERROR("CloseRouting Err:{}", err.message());
    } else {
      LOG_INFO("CloseRouting Success");
    }

    for (int j = 1; !std::filesystem::exists(corePath);) {
      if (stopHere(CoreStatus::CoreMissing)) {
        return;
      }
      LOG_ERROR("核心程序不存在:stat {}: no such file or directory", corePath);
      if (sleepOrDone(deps_.timings.coreFileWaitStep * j)) {
        return;
      }
      if (j < 60) {
        ++j;
      }
    }

    if (stopHere(CoreStatus::Connecting)) {
      return;
    }
    if (client->RouteMode || !client->RouterConfig.empty()) {
      if (auto err = deps_.host->EnableForwarding()) {
        LOG_ERROR("EnableForwarding Err:{}", err.message());
      } else {
        LOG_INFO("EnableForwarding Success");
      }
    }
    if (host::GetOSType() == host::OSType::OpenWRT) {
      if (stopHere()) {
        return;
      }
      if (deps_.host->CheckOpenWRTInterface()) {
        LOG_INFO("Connect()->OpenWRT网络接口已存在");
      } else {
        LOG_INFO("Connect()->检测到OpenWRT网络接口不存在，开始创建");
        if (auto err = deps_.host->AddOpenWRTInterface()) {
          LOG_ERROR("Connect()->AddOpenWRTInterface Err:{}", err.message());
        } else {
          LOG_INFO("Connect()->AddOpenWRTInterface Success");
          if (auto ferr = deps_.host->AddOpenWRTFirewall()) {
            LOG_ERROR("Connect()->AddOpenWRTFirewall Err:{}", ferr.message());
          } else {
            LOG_INFO("Connect()->AddOpenWRTFirewall Success");
          }
        }
      }
    }

    if (stopHere(CoreStatus::Connecting)) {
      return;
    }
    for (int i = 1; core::CheckCoreProcesses(stopCores.coreName, stopCores.paths, stopCores.corePath);) {
      if (stopHere(CoreStatus::InterfaceBusy)) {
        return;
      }
      LOG_INFO("等待网卡被释放:{}", i);
      if (i < 60) {
        ++i;
      }
      if (sleepOrDone(deps_.timings.interfaceWaitStep * i)) {
        return;
      }
    }

    if (stopHere(CoreStatus::Connecting)) {
      return;
    }
    const std::string& ip = client->NetworkingIp;
    if (auto err = deps_.host->RemoveFirewallInRule(ip)) {
      LOG_ERROR("{}", err.message());
    }
    if (auto err = deps_.host->AddFirewallInRule(ip)) {
      LOG_ERROR("{}", err.message());
    }
    if (stopHere(CoreStatus::Connecting)) {
      return;
    }

    std::int64_t limit = client->RateLimit;
    if (::setenv("ORVEL_LIMIT", std::to_string(limit).c_str(), 1) != 0) {
      LOG_ERROR("SetEnv ORVEL_LIMIT Err:{}", std::strerror(errno));
    } else {
      LOG_DEBUG("设置环境变量 ORVEL_LIMIT:{} 成功", limit);
    }

    core::CmdArgsInput in;
    in.localUDPPort = config::GetString("localUDPPort");
    in.localIP = host::GetLocalIP();
    in.forcedTransfer = config::GetInt("forcedTransfer");
    const char* dev = std::getenv("ORVEL_DEV");
    in.dev = dev != nullptr && std::string_view(dev) == "true";
    in.resolveSupernode = [](const std::string& a) { return cloud::ResolveSupernodeAddress(a); };
    auto args = core::ToCmdArgs(*client, in);
    core::CmdXOptions opts;
    opts.mgmtPort = deps_.mgmtPort;
    opts.timings = deps_.cmdTimings;
    auto cmd = std::make_shared<core::CmdX>(corePath, args, std::vector<std::string>{}, opts);
    std::weak_ptr<CoreApp> weak = weak_from_this();
    cmd->StdoutRead = [weak](const std::string& line) {
      if (auto self = weak.lock()) {
        self->OnStdoutLine(line);
      }
    };
    cmd->StderrRead = [weak](const std::string& line) {
      if (auto self = weak.lock()) {
        self->OnStderrLine(line);
      }
    };

    // The launch and the start of a Close exclude each other: either this child is in place
    // before the Close looks for it, or the Close is seen here and nothing starts.
    Halt halt;
    Error err;
    {
      std::lock_guard lock(launchMu_);
      halt = haltedLocked(epoch);
      if (halt == Halt::None) {
        cmd_.store(cmd);
        err = cmd->Start();
      }
    }
    if (halted(halt)) {
      return;
    }
    if (!err) {
      err = cmd->Wait();
    }
    if (err) {
      LOG_ERROR("CoreAppCmd Run Err:{}", err.message());
      if (err.message().find("signal: killed") != std::string::npos) {
        LOG_ERROR("检测到组网进程被杀掉");
        // A Close that stopped the core owns the state by now.
        checkpoint(epoch, CoreStatus::CoreKilled);
      }
    }
    if (cmd->GetReturnExit() == kReturnExitOnRequest) {
      LOG_INFO("核心程序正常退出");
    } else if (GetStatus() == CoreStatus::InterfaceError) {
      LOG_ERROR("网卡异常退出、不需要重新连接");
    } else if (GetStatus() == CoreStatus::BlockedBySecurity) {
      LOG_ERROR("程序被安全软件阻止，请关闭安全软件后重启Orvel组网，期间请勿重试");
    } else {
      LOG_ERROR("核心程序异常退出、重新连接");
      Reconnect();
    }
  });
}

void CoreApp::SuccessCallFunc() {
  RunGuarded([&] {
    std::weak_ptr<CoreApp> weak = weak_from_this();
    Go("portmap", [weak] {
      if (auto self = weak.lock()) {
        self->deps_.host->UseUpnp(*self);
      }
    });
    auto client = Client();
    if (!client) {
      return;
    }
    if (host::GetOSType() == host::OSType::Synology) {
      if (auto err = deps_.host->CheckLinuxRoute(client->NetworkingIp, "OrvelNet")) {
        LOG_ERROR("路由表检查失败:{}", err.message());
      } else {
        LOG_INFO("路由表检查成功");
      }
    }
    if (client->RouteMode) {
      if (auto err = deps_.host->NetworkSharing(*client)) {
        LOG_ERROR("NetworkSharing Err:{}", err.message());
      } else {
        LOG_INFO("NetworkSharing Success");
      }
    }
    if (!client->RouterConfig.empty()) {
      if (auto err = deps_.host->EnableRouting(*client)) {
        LOG_ERROR("EnableRouting Err:{}", err.message());
      } else {
        LOG_INFO("EnableRouting Success");
      }
    }
  });
}

void CoreApp::Close() {
  {
    // From here on no connection run started before this Close launches a core.
    std::lock_guard lock(launchMu_);
    ++closeEpoch_;
  }
  LOG_INFO("开始关闭...");
  cloud::DefaultCloudQueries().ForgetOnlineStatus();
  resetCounters();
  SetStatus(CoreStatus::Closing);
  auto client = Client();
  if (auto err = deps_.host->CloseRouting(client.get())) {
    LOG_ERROR("Close-->CloseRouting Err:{}", err.message());
  } else {
    LOG_INFO("Close-->CloseRouting Success");
  }

  auto deadline = std::chrono::steady_clock::now() + deps_.timings.closeDeadline;
  auto self = shared_from_this();
  // Shared futures: an unfinished task is handed to a background waiter below.
  auto stopTask = std::async(std::launch::async, [self] {
    RunGuarded([&] {
      if (auto cmd = self->CoreAppCmd()) {
        cmd->SetReturnExit(kReturnExitOnRequest);
        if (auto err = cmd->Stop()) {
          LOG_ERROR("Close-->核心程序关闭失败:{}", err.message());
        } else {
          LOG_INFO("Close-->核心程序关闭成功");
        }
      }
    });
  }).share();
  int mappedPort = LocalUDPPort();
  Go("portmap-del", [self, mappedPort] { self->deps_.host->DeletePortMapping(mappedPort); });
  deps_.host->StopAllForwardServer();
  auto firewallTask = std::async(std::launch::async, [self, client] {
    RunGuarded([&] {
      LOG_INFO("Close-->开始删除防火墙规则");
      if (!client) {
        LOG_INFO("Client is nil, skip remove firewall");
        return;
      }
      if (auto err = self->deps_.host->RemoveFirewallInRule(client->NetworkingIp)) {
        LOG_ERROR("{}", err.message());
      }
      LOG_INFO("Close-->删除防火墙规则成功");
      if (host::GetOSType() == host::OSType::OpenWRT) {
        LOG_INFO("Close-->开始删除OpenWRT防火墙规则");
        if (auto err = self->deps_.host->RemoveOpenWRTFirewall()) {
          LOG_ERROR("RemoveOpenWRTFirewall Err:{}", err.message());
        } else {
          LOG_INFO("RemoveOpenWRTFirewall Success");
        }
        LOG_INFO("Close-->开始删除OpenWRT转发规则");
        if (auto err = self->deps_.host->CleanDuplicateOpenWRTForwardingRules()) {
          LOG_ERROR("RemoveOpenWRTForwardingRules Err:{}", err.message());
        } else {
          LOG_INFO("RemoveOpenWRTForwardingRules Success");
        }
        LOG_INFO("Close-->开始删除OpenWRT网络接口");
        if (auto err = self->deps_.host->RemoveOpenWRTInterface()) {
          LOG_ERROR("RemoveOpenWRTInterface Err:{}", err.message());
        } else {
          LOG_INFO("RemoveOpenWRTInterface Success");
        }
      }
    });
  }).share();
  bool finished = stopTask.wait_until(deadline) == std::future_status::ready &&
                  firewallTask.wait_until(deadline) == std::future_status::ready;
  if (finished) {
    LOG_INFO("Close-->所有关闭操作已完成");
  } else {
    LOG_WARN("Close-->关闭操作超时，已强制继续");
    // Unfinished tasks go on in the background; a std::future from async would block here.
    Go("core-close", [s = stopTask, f = firewallTask] {
      s.wait();
      f.wait();
    });
  }
  SetStatus(CoreStatus::CloseFinished);
  LOG_INFO("关闭完成");
}

void CoreApp::CloseAll() {
  LOG_INFO("Orvel组网准备关闭...");
  Close();
  deps_.host->FinishPortMapping();
  LOG_INFO("关闭Socket服务...");
  CloseWebSocket();
  SetStatus(CoreStatus::Closed);
  LOG_INFO("Orvel组网关闭完成");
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
  detector.Stop();
  CloseAll();
}

}  // namespace orvel::app
