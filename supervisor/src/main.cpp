// orvel-service: runs `orvel run SERVICE` as a system service, or with one argument performs a
// service control action (install, uninstall, start, stop, restart, status).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "logx.h"
#include "service/service.h"
#include "supervisor.h"

using namespace orvel;
using namespace orvel::supervisor;

namespace {

Error handleServiceControl(service::Service& s, const std::string& action) {
  if (action == "status") {
    auto st = s.GetStatus();
    if (!st.ok()) {
      return Error(fmt::format("获取服务状态失败: {}", st.error().message()));
    }
    std::cout << static_cast<int>(st.value()) << std::endl;
    return {};
  }
  return service::Control(s, action);
}

}  // namespace

int main(int argc, char** argv) {
  // As the service, SIGTERM and SIGINT are only ever taken by the service loop's wait, which
  // then runs the graceful Stop: blocked here, before any thread exists, so no thread dies by
  // them. Control actions keep the defaults (and pass them on to the tools they run).
  if (argc < 2) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }

  std::error_code ec;
  std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec) {
    std::fprintf(stderr, "%s\n", ec.message().c_str());
    return 1;
  }
  const char* dev = std::getenv("ORVEL_DEV");
  logx::Configure(logx::LogPathFor(self), dev != nullptr && std::string(dev) == "true");

  service::Config cfg;
  cfg.Name = std::string(kName);
  cfg.DisplayName = std::string(kDisplayName);
  cfg.Description = std::string(kDescription);

  service::Env env;
  env.selfPath = self;
  env = env.WithDefaults();
  SystemService program(self);
  auto svc = service::New(service::ChooseSystem(service::Systems(env)), &program, cfg);
  if (!svc.ok()) {
    SVC_LOG(Fatal, "{} 创建服务失败: {}", kDisplayName, svc.error().message());
  }
  if (argc < 2) {
    SVC_LOG(Info, "{} 开始运行", kDisplayName);
    if (Error err = svc.value()->Run()) {
      SVC_LOG(Fatal, "{} 运行失败: {}", kDisplayName, err.message());
    }
    std::fflush(stdout);
    // The run task may still be stuck after Stop's bound; end without waiting for it.
    std::_Exit(0);
  }
  if (Error err = handleServiceControl(*svc.value(), argv[1])) {
    SVC_LOG(Fatal, "{} 服务控制失败: {}", kDisplayName, err.message());
  }
  return 0;
}
