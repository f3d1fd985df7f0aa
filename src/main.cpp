// orvel: the daemon (`orvel run`) and the command-line tool, one executable.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/crypto.h>

#include "api/api.h"
#include "app/daemon.h"
#include "cli/cli.h"
#include "cli/commands.h"
#include "config/config.h"
#include "log/crash.h"
#include "log/log.h"
#include "update/update.h"
#include "util/report.h"
#include "util/run_dir.h"
#include "util/task.h"

namespace {

std::string argAt(const std::vector<std::string>& args, size_t i) { return i < args.size() ? args[i] : ""; }

// Daemon mode when LINK_EXEC is "true" or the first argument is exactly "run".
bool checkRun(const std::vector<std::string>& args) {
  const char* link = std::getenv("LINK_EXEC");
  if (link != nullptr && std::string(link) == "true") {
    return true;
  }
  return argAt(args, 1) == "run";
}

void checkAdmin() {
  if (::geteuid() != 0) {
    std::printf("请以 sudo 权限或 root 用户身份运行\n");
    std::exit(0);
  }
}

// The daemon's parts: the local API server is bound before the background tasks start,
// served by MainApp and stopped on a signal.
orvel::app::DaemonDeps daemonDeps(const std::string& mode) {
  struct Holder {
    std::mutex mu;  // guards below
    std::unique_ptr<orvel::api::ApiServer> server;
    bool serving = false;
    bool stopped = false;
  };
  auto holder = std::make_shared<Holder>();
  orvel::app::DaemonDeps deps;
  deps.main.mode = mode;
  deps.main.bind = [holder](const std::string& host, int port) -> orvel::Error {
    orvel::api::ApiOptions options;
    options.host = host;
    options.port = port;
    auto server = std::make_unique<orvel::api::ApiServer>(options);
    if (auto err = server->Bind()) {
      return err;
    }
    std::lock_guard lock(holder->mu);
    holder->server = std::move(server);
    return {};
  };
  deps.main.serve = [holder](const std::string&, int) -> orvel::Error {
    orvel::api::ApiServer* server = nullptr;
    {
      std::lock_guard lock(holder->mu);
      if (holder->stopped) {
        return orvel::Error(std::string(orvel::api::kErrServerClosed));
      }
      if (!holder->server) {
        return orvel::Error("API server not bound");
      }
      server = holder->server.get();
      holder->serving = true;
    }
    // The server lives in the holder until the process ends, so a late Shutdown is safe.
    return server->Serve();
  };
  deps.shutdown = [holder] {
    std::lock_guard lock(holder->mu);
    holder->stopped = true;
    if (holder->server && holder->serving) {
      holder->server->Shutdown();
    }
  };
  return deps;
}

// Starts this program again through sudo with the remaining arguments, without waiting.
[[noreturn]] void elevate(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"sudo", "-E", orvel::GetCurrentRunFile()};
  argv.insert(argv.end(), args.begin() + 2, args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) {
    cargv.push_back(a.data());
  }
  cargv.push_back(nullptr);
  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    std::printf("Start Err: %s\n", std::strerror(errno));
    std::exit(0);
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execvp(cargv[0], cargv.data());
    int e = errno;
    [[maybe_unused]] auto w = ::write(errPipe[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(errPipe[1]);
  int e = 0;
  if (pid < 0) {
    std::printf("Start Err: %s\n", std::strerror(errno));
  } else if (::read(errPipe[0], &e, sizeof e) == sizeof e) {
    std::printf("Start Err: exec: \"sudo\": %s\n", std::strerror(e));
  } else {
    std::printf("已以管理员权限运行 %s - PID:%d\n", std::string(orvel::cli::kDisplayName).c_str(), pid);
  }
  std::exit(0);
}

int run(const std::vector<std::string>& args) {
  // A completion script needs no rights and touches nothing: users load it from their own
  // shell start-up files.
  if (argAt(args, 1) == "completion") {
    orvel::cli::InstallActions();
    return orvel::cli::RunCommandLine(args);
  }
  std::string installed;
  if (auto err = orvel::update::CheckAndInstallPendingUpdate({}, &installed)) {
    LOG_ERROR("检查待安装更新失败: {}", err.message());
  } else if (!installed.empty()) {
    // This process is still the old program: the one just installed runs in its place, with
    // the same arguments and environment. If that cannot start, the old one carries on.
    auto err = orvel::update::ExecInstalled(installed, args);
    LOG_ERROR("启动已安装的新版本失败: {}", err.message());
  }
  if (argAt(args, 1) == "elevate") {
    elevate(args);
  }
  checkAdmin();
  orvel::log::ConfigLogx();
  if (auto err = orvel::config::LoadLoginConf()) {
    LOG_ERROR("主程序 | 加载登录配置文件失败: {}", err.message());
  }
  if (argAt(args, 2) == "SERVICE") {
    LOG_INFO("主程序 | 服务启动，检查配置文件");
    if (orvel::config::GetBool("autoStart")) {
      LOG_INFO("主程序 | 服务启动，开启开机自启功能");
    } else {
      LOG_INFO("主程序 | 服务启动，但未开启开机自启功能");
      return 0;
    }
  }
  if (checkRun(args)) {
    int status = orvel::app::RunDaemon(daemonDeps(argAt(args, 2)));
    // Background tasks may still run: end without static destructors pulling state from
    // under them.
    orvel::log::Flush();
    std::fflush(nullptr);
    std::_Exit(status);
  }
  // One line per invocation, so the log shows what the tool was asked to do.
  LOG_INFO("主程序 | 命令行启动: {}", argAt(args, 1));
  orvel::cli::InstallActions();
  return orvel::cli::RunCommandLine(args);
}

// util sits below the log: what it reports is written here, a task's failure with its stack.
void reportToLog(orvel::ReportKind kind, std::string_view text) {
  switch (kind) {
    case orvel::ReportKind::TaskFailure:
      orvel::log::LogPanicWithStack(text);
      break;
    case orvel::ReportKind::Panic:
      orvel::log::Emit(orvel::log::Level::Panic, ORVEL_CALLER, text);
      break;
    case orvel::ReportKind::Fatal:
      LOG_FATAL("{}", text);  // exits
      break;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The host's openssl.cnf belongs to the host's own TLS library: it may load provider modules
  // a static program cannot, or change defaults under us. First initialisation decides.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  orvel::SetReporter(reportToLog);
  orvel::log::SetupGlobalPanicHandler();
  std::vector<std::string> args(argv, argv + argc);
  orvel::SetProgramArg0(args.empty() ? "" : args[0]);
  int status = 1;
  // The main flow's own guard: a failure is logged with its stack and ends with status 1.
  bool ok = orvel::RunGuarded([&] { status = run(args); });
  orvel::log::Flush();
  return ok ? status : 1;
}
