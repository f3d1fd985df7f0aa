// The connection's way up: preparing the host, launching the core and waiting for it
// (Connect), and the host steps once the core reports it is connected (SuccessCallFunc).
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "app/core_app.h"
#include "cloud/login.h"
#include "config/config.h"
#include "core/cmd_args.h"
#include "core/cmdx.h"
#include "core/process.h"
#include "host/interfaces.h"
#include "host/os_type.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "util/run_dir.h"
#include "util/task.h"

namespace orvel::app {

// Takes the epoch at the moment of the call, so a Close that begins later halts this run. Run()
// uses connectIn directly with an epoch taken before the login, which makes a Close during the
// login count too.
void CoreApp::Connect() { connectIn(closeEpoch()); }

void CoreApp::connectIn(std::uint64_t epoch) {
  RunGuarded([&] {
    // A second request during a live connection must end here, because the steps below stop
    // running cores and remove routes.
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
    // Looks for a halt and, if there is none, sets the state in the same locked step. Call it
    // before each step that changes the host and after each long one, so that a run overtaken by a
    // Close neither goes on nor overwrites the state.
    auto stopHere = [&](std::optional<CoreStatus> set = std::nullopt) { return halted(checkpoint(epoch, set)); };

    if (stopHere()) {
      return;
    }
    // The whole run works on this one configuration; a SetClient in the meantime takes effect with
    // the next run.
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
    // A copy, so that the default path filled in below does not change deps_.
    auto stopCores = deps_.stopCores;
    if (stopCores.corePath.empty()) {
      stopCores.corePath = corePath;
    }
    core::StopCoreProcesses(stopCores);
    if (stopHere()) {
      return;
    }
    // Clears the routes before the new launch. Like the other host steps here, a failure is logged
    // and the connection goes on.
    if (auto err = deps_.host->CloseRouting(client.get())) {
      LOG_ERROR("CloseRouting Err:{}", err.message());
    } else {
      LOG_INFO("CloseRouting Success");
    }

    // Waits without a limit for the file to appear. The pause grows by one step per round and
    // stays at 60 steps: with a step of 1 s it is 1 s, 2 s, 3 s and finally 60 s each time. Only
    // the file, a halt or the daemon's end leaves the loop.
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
    // The same two settings lead to NetworkSharing and EnableRouting in SuccessCallFunc, so
    // forwarding is switched on before the core runs.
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
      // An interface that exists is taken as it is. The firewall rules are added only after the
      // interface was created here without an error.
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
    // Waits until no earlier core process is found, since the new one needs the interface. The
    // counter is raised before the sleep, so the pauses are 2, 3, 4 steps and so on up to 60,
    // where they stay.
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
    // Removed first, so that a rule left by an earlier run for this address is not added a second
    // time.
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
    // Must come before Start, because a child process gets its environment when it is created. The
    // last argument replaces the value of an earlier connection.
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
    // Only the exact text "true" counts; "1" or "TRUE" leaves it off, as does an unset variable.
    in.dev = dev != nullptr && std::string_view(dev) == "true";
    in.resolveSupernode = [](const std::string& a) { return cloud::ResolveSupernodeAddress(a); };
    auto args = core::ToCmdArgs(*client, in);
    core::CmdXOptions opts;
    opts.mgmtPort = deps_.mgmtPort;
    opts.timings = deps_.cmdTimings;
    auto cmd = std::make_shared<core::CmdX>(corePath, args, std::vector<std::string>{}, opts);
    // cmd_ owns the command and the command owns these callbacks, so a strong pointer in them
    // would form a cycle and keep the app alive. Lines that arrive after the app is gone are
    // dropped.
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
      // launchMu_ is held already and is not recursive, so checkpoint() would deadlock here.
      halt = haltedLocked(epoch);
      if (halt == Halt::None) {
        // Stored before Start and under the same lock, so a Close that gets the lock next finds
        // the child through CoreAppCmd().
        cmd_.store(cmd);
        err = cmd->Start();
      }
    }
    // Handled after the lock is released, because a manual halt calls Reconnect().
    if (halted(halt)) {
      return;
    }
    // Kept apart because err is reused for the result of Wait. A core that never started counts
    // neither as a start nor as a crash.
    const bool started = !err;
    if (started) {
      metrics::Daemon().coreStarts.Inc();
      // Blocks for the whole life of the core, so this function returns only after the connection
      // has ended.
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
    // Close sets the return exit before it stops the child, and the value is read back here to
    // judge the end together with the current state.
    const CoreExitReaction reaction = ReactToCoreExit(cmd->GetReturnExit(), GetStatus());
    // Every end we did not ask for, whatever follows it (a reconnection, or none after an
    // interface failure or a block by security software).
    if (started && reaction != CoreExitReaction::Finished) {
      metrics::Daemon().coreCrashes.Inc();
    }
    switch (reaction) {
      case CoreExitReaction::Finished:
        LOG_INFO("核心程序正常退出");
        break;
      case CoreExitReaction::InterfaceFailed:
        LOG_ERROR("网卡异常退出、不需要重新连接");
        break;
      case CoreExitReaction::Blocked:
        LOG_ERROR("程序被安全软件阻止，请关闭安全软件后重启Orvel组网，期间请勿重试");
        break;
      case CoreExitReaction::Reconnect:
        LOG_ERROR("核心程序异常退出、重新连接");
        Reconnect();
        break;
    }
  });
}

void CoreApp::SuccessCallFunc() {
  RunGuarded([&] {
    std::weak_ptr<CoreApp> weak = weak_from_this();
    // Runs in a task of its own, so a slow router does not hold up the steps below. It needs no
    // client and therefore starts before that check.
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
    // Sharing and routing are independent: both may apply, and a failure of one does not stop the
    // other.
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

}  // namespace orvel::app
