#include "app/main_app.h"

#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "app/checks.h"
#include "core/process.h"
#include "host/command_runner.h"
#include "host/os_type.h"
#include "log/log.h"

namespace orvel::app {

void InitEnv() {
  if (host::GetOSType() != host::OSType::Synology) {
    return;
  }
  LOG_INFO("群晖加载网卡");
  command::Run([](const std::string& line) { LOG_INFO("群晖加载网卡 >: {}", line); }, "insmod",
               {"/lib/modules/tun.ko"});
}

Error killMain(const std::string& mode) {
  if (auto err = core::StopCoreProcesses()) {
    LOG_ERROR("StopCoreProcesses Err:{}", err.message());
  }
  auto procs = core::FindProcesses({"orvel"});
  if (!procs.ok()) {
    return procs.error();
  }
  LOG_INFO("ORVEL_GUI_START:{}", mode);
  const char* oldPid = std::getenv("ORVEL_OLD_PID");
  bool handover = oldPid != nullptr && *oldPid != '\0';
  auto paths = HostPaths::Default();
  for (const auto& p : procs.value()) {
    auto name = core::ProcessName(paths, p.Pid);
    if (name.find("orvel.console") != std::string::npos && (mode == "GUI" || handover)) {
      continue;
    }
    if (mode == "SERVICE" && name.find("service") != std::string::npos) {
      continue;
    }
    auto cmdline = core::ProcessCmdline(paths, p.Pid);
    if (::kill(p.Pid, SIGKILL) != 0) {
      LOG_ERROR("Kill ProcessName:{}, ProcessID:{}, Err:{}", name, p.Pid, std::strerror(errno));
    } else {
      LOG_INFO("Kill ProcessName:{}, ProcessID:{} Success , CMD:{}", name, p.Pid, cmdline);
    }
  }
  return {};
}

void MainApp::bootTask(const std::shared_ptr<CoreApp>& app) {
  app->SetStatus(CoreStatus::PreparingEnv);
  InitEnv();
  app->SetStatus(CoreStatus::SettingAutostart);
  if (deps_.setAutoStart) {
    deps_.setAutoStart();
  }
  app->SetStatus(CoreStatus::Preparing);
  killMain(deps_.mode);
  app->SetStatus(CoreStatus::Initializing);
  app->Run();
}

Error MainApp::Run() {
  auto app = std::make_shared<CoreApp>(deps_.core);
  SetCoreApp(app);
  Go([this, app] { bootTask(app); });
  if (deps_.startSubscription) {
    deps_.startSubscription(app);
  }
  keepAlive_ = orvel::StartTask([app](std::stop_token st) { KeepAlive(app, st); });
  if (deps_.periodicChecks) {
    scheduler_ = StartTask(app, app->Deps().mgmtPort);
  }
  LOG_DEBUG("启动HTTP服务:{}:{}", Host, Port);
  if (!deps_.serve) {
    return Error("no API server");
  }
  return deps_.serve(Host, Port);
}

}  // namespace orvel::app
