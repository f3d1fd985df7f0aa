/*
 * Brings the daemon up in a fixed order: the CoreApp is published, the API address is bound, and
 * only then do background tasks start, while the API server holds the calling thread. The boot
 * task prepares the host, applies the autostart setting, clears stray copies and hands over to
 * CoreApp::Run last. StrayCopies says which processes count as copies; killMain kills those the
 * mode word does not spare.
 */
#include "app/main_app.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "app/checks.h"
#include "core/cmd_args.h"
#include "core/process.h"
#include "host/command_runner.h"
#include "host/os_type.h"
#include "log/log.h"
#include "util/run_dir.h"
#include "util/task.h"

namespace orvel::app {

// Boot does not depend on the result: insmod output is only logged, so a module that is already
// loaded, which insmod reports as an error, stops nothing.
void InitEnv() {
  if (host::GetOSType() != host::OSType::Synology) {
    return;
  }
  LOG_INFO("群晖加载网卡");
  command::Run([](const std::string& line) { LOG_INFO("群晖加载网卡 >: {}", line); }, "insmod",
               {"/lib/modules/tun.ko"});
}

core::OwnProgram StrayCopies() {
  core::OwnProgram own;
  own.names = {"orvel", core::GetOrvelFileName(), "orvel-service_linux_amd64", "orvel.console"};
  auto paths = HostPaths::Default();
  if (auto self = core::ProcessExe(paths, static_cast<int>(::getpid())); !self.empty()) {
    own.paths.push_back(self);
    auto base = std::filesystem::path(self).filename().string();
    // A renamed executable is matched under its present name too: run as orvel-new it adds that
    // name, run as orvel it adds nothing.
    if (std::find(own.names.begin(), own.names.end(), base) == own.names.end()) {
      own.names.push_back(base);
    }
  }
  own.paths.push_back((std::filesystem::path(LibPath()) / core::GetOrvelFileName()).string());
  own.paths.push_back((std::filesystem::path(LibPath()) / "orvel-service_linux_amd64").string());
  return own;
}

// Cores are stopped first through StopCoreProcesses, where a failure is only logged. An error is
// returned only when the process search fails.
Error killMain(const std::string& mode) {
  core::StopCoreOptions stopCores;
  stopCores.corePath = (std::filesystem::path(LibPath()) / core::GetOrvelFileName()).string();
  if (auto err = core::StopCoreProcesses(stopCores)) {
    LOG_ERROR("StopCoreProcesses Err:{}", err.message());
  }
  // Only copies of this program and its core: another tool whose name merely contains ours
  // is none of our business.
  auto procs = core::FindOwnProcesses(StrayCopies());
  if (!procs.ok()) {
    return procs.error();
  }
  LOG_INFO("ORVEL_GUI_START:{}", mode);
  const char* oldPid = std::getenv("ORVEL_OLD_PID");
  // Any non-empty value counts and is not read as a number; it spares the console in every mode.
  bool handover = oldPid != nullptr && *oldPid != '\0';
  auto paths = HostPaths::Default();
  for (const auto& p : procs.value()) {
    auto name = core::ProcessName(paths, p.Pid);
    if (name.find("orvel.console") != std::string::npos && (mode == "GUI" || handover)) {
      continue;
    }
    // Mode SERVICE keeps the supervisor and kills a console unless a handover is on; mode GUI does
    // the reverse.
    if (mode == "SERVICE" && name.find("service") != std::string::npos) {
      continue;
    }
    // A core's command line carries the network key.
    auto cmdline = core::ProcessCmdlineMasked(paths, p.Pid);
    if (::kill(p.Pid, SIGKILL) != 0) {
      LOG_ERROR("Kill ProcessName:{}, ProcessID:{}, Err:{}", name, p.Pid, std::strerror(errno));
    } else {
      LOG_INFO("Kill ProcessName:{}, ProcessID:{} Success , CMD:{}", name, p.Pid, cmdline);
    }
  }
  return {};
}

namespace {

// The boot task owns copies of what it needs: Run's caller may be gone by the time it runs.
void bootTask(const std::shared_ptr<CoreApp>& app, const std::function<void()>& setAutoStart,
              const std::function<void(const std::string&)>& killStrays, const std::string& mode) {
  app->SetStatus(CoreStatus::PreparingEnv);
  InitEnv();
  app->SetStatus(CoreStatus::SettingAutostart);
  if (setAutoStart) {
    setAutoStart();
  }
  // Strays go before app->Run: done later, the same clean-up could hit a core this daemon had
  // started itself.
  app->SetStatus(CoreStatus::Preparing);
  if (killStrays) {
    killStrays(mode);
  } else {
    killMain(mode);
  }
  app->SetStatus(CoreStatus::Initializing);
  app->Run();
}

}  // namespace

// The tasks hold tokens that share the stop state, so they can still see the request after stop_
// itself is gone.
MainApp::~MainApp() { stop_.request_stop(); }

Error MainApp::Run() {
  auto app = std::make_shared<CoreApp>(deps_.core);
  SetCoreApp(app);
  LOG_DEBUG("启动HTTP服务:{}:{}", Host, Port);
  if (!deps_.serve) {
    return Error("no API server");
  }
  if (deps_.bind) {
    if (auto err = deps_.bind(Host, Port)) {
      return err;
    }
  }
  Go("boot", [app, setAutoStart = deps_.setAutoStart, killStrays = deps_.killStrays, mode = deps_.mode] {
    bootTask(app, setAutoStart, killStrays, mode);
  });
  if (deps_.startSubscription) {
    deps_.startSubscription(app);
  }
  Go("peer-keepalive", [app, stop = stop_.get_token()] { KeepAlive(app, stop); });
  if (deps_.periodicChecks) {
    auto checks = deps_.checks;
    checks.mgmtPort = app->Deps().mgmtPort;
    StartTask(app, checks, stop_.get_token());
  }
  return deps_.serve(Host, Port);
}

}  // namespace orvel::app
