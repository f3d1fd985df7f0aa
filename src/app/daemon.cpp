#include "app/daemon.h"

#include <pthread.h>
#include "util/passwd.h"
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/host_steps.h"
#include "autostart/autostart.h"
#include "build_config.h"
#include "build_revision.h"
#include "core/process.h"
#include "host/os_type.h"
#include "log/log.h"
#include "remote/remote.h"
#include "util/task.h"

namespace orvel::app {
namespace {

Result<std::string> currentUserName() {
  auto found = LookUpUser(::getuid());
  if (!found) {
    return Error(fmt::format("user: unknown userid {}", ::getuid()));
  }
  return found->name;
}

// Waits (at most 120 passes) for a handing-over daemon to end.
void waitForOldProcess() {
  const char* first = std::getenv("ORVEL_OLD_PID");
  if (first == nullptr || *first == '\0') {
    return;
  }
  for (int pass = 0; pass < 120; ++pass) {
    LOG_INFO("主程序 | 等待旧进程退出: {}", pass);
    const char* text = std::getenv("ORVEL_OLD_PID");
    std::string_view s = text != nullptr ? text : "";
    int pid = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), pid);
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) {
      LOG_ERROR("主程序 | 查看旧进程是否停止失败: strconv.Atoi: parsing \"{}\": invalid syntax", s);
      return;
    }
    if (!core::CheckPID(pid)) {
      LOG_INFO("主程序 | 旧进程已停止");
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

// SIGTERM/SIGINT close the connection like /v1/close, so stopping the service leaves nothing
// behind on the host; then the API server is shut down and the daemon ends normally.
void watchSignals(sigset_t set, std::function<void()> shutdown) {
  std::thread([set, shutdown = std::move(shutdown)] {
    NameThread("signals");
    int sig = 0;
    if (::sigwait(&set, &sig) != 0) {
      return;
    }
    LOG_INFO("主程序 | 收到信号 {}，开始关闭", strsignal(sig));
    if (auto app = GetCoreApp()) {
      app->Done().Raise();
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
      while (app->GetStatus() != CoreStatus::Closed && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    if (shutdown) {
      shutdown();
    }
  }).detach();
}

// Relays can hold thousands of sockets and pipes; the soft default of 1024 is far too low.
void raiseFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// The remote-command subscription: its current client is what the login and logout routes
// (through CloseWebSocket) and the full shutdown close; the stop signal ends the task.
void startRemoteSubscription(std::shared_ptr<CoreApp> app) {
  remote::SubscriptionDeps sub;
  sub.settings = remote::RedisSettings::FromEnvironment();
  sub.commands.apiBase = fmt::format("http://127.0.0.1:{}", app->Deps().apiPort);
  sub.setCurrent = [app](const std::shared_ptr<remote::RedisSubClient>& client) {
    app->SetWebSocketCloser([client] { client->Close(); });
  };
  sub.waitForStop = [app](std::chrono::milliseconds d) { return app->Done().WaitFor(d); };
  Go("remote-sub", [sub] { remote::RunSubscription(sub); });
}

}  // namespace

int RunDaemon(DaemonDeps deps) {
  raiseFileLimit();
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // Blocked here so every thread started from now on leaves them to the watcher.
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto user = currentUserName();
  std::string userName = user.value_or("");
  if (!user.ok()) {
    LOG_ERROR("主程序 | 获取当前用户名失败: {}", user.error().message());
    userName = "无法获取当前用户名";
  }
  waitForOldProcess();
  LOG_INFO("主程序 | 服务启动 | 系统: {} | 版本: {} - {} | 用户: {}", host::String(host::GetOSType()), build::kVersion,
           build::kRevision, userName);
  watchSignals(set, deps.shutdown);

  if (!deps.main.startSubscription) {
    deps.main.startSubscription = startRemoteSubscription;
  }
  // The daemon does the real host work unless its caller brought other steps.
  if (!deps.main.core.host) {
    deps.main.core.host = NewHostSteps();
  }
  if (!deps.main.setAutoStart) {
    deps.main.setAutoStart = [] { autostart::SetAutoStart(); };
  }
  autostart::InstallConfigHooks();
  Error err;
  {
    MainApp app(std::move(deps.main));
    app.Host = "0.0.0.0";
    app.Port = 7725;
    err = app.Run();
  }
  if (!err) {
    return 0;
  }
  if (err.message() == "http: Server closed") {
    LOG_INFO("主程序 | HTTP服务正常关闭");
    return 0;
  }
  LOG_ERROR("主程序 | HTTP服务异常退出: {}", err.message());
  // Whoever started the daemon (a shell, the supervisor, `orvel start`) learns why it ended.
  std::fprintf(stderr, "主程序 | HTTP服务异常退出: %s\n", err.message().c_str());
  return 1;
}

}  // namespace orvel::app
