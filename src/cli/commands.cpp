/*
 * Carries out the commands a user types by talking to the background daemon over its local HTTP
 * interface. An action probes the daemon's port, sends one or more requests and prints the
 * outcome; starting differs, since it forks and executes this same program. A daemon that is down
 * or refuses a request is reported in print with an empty Error, while a failed launch returns a
 * real one. Settings and subnet pass through a shared login gate, and the device list behind
 * `list` also fills the subnet menu. InstallActions ties the functions to their command names and
 * has to run before dispatch.
 */
#include "cli/commands.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>

#include "autostart/autostart.h"
#include "build_config.h"
#include "cli/local_api.h"
#include "cli/scripting.h"
#include "cli/terminal.h"
#include "config/config.h"
#include "host/interfaces.h"
#include "json/json.h"
#include "log/log.h"
#include "util/self_exe.h"

extern char** environ;

namespace orvel::cli {
namespace {

// Pieces joined by one blank, with a line end.
template <class... Pieces>
void say(const Pieces&... pieces) {
  // The fold appends the pieces from left to right and adds a blank only once the line holds text,
  // so an empty first piece leaves no leading blank.
  std::string line;
  ((line += (line.empty() ? "" : " ") + std::string(pieces)), ...);
  std::printf("%s\n", line.c_str());
  // Standard output is block-buffered when it goes to a pipe; the flush makes each line appear at
  // once there too.
  std::fflush(stdout);
}

const std::string kName(kDisplayName);

// The daemon counts as running when port 7725 cannot be taken.
bool daemonRunning() { return !CheckPort(kApiPort).ok(); }

// Starts `exe run <arg>` detached, with LINK_EXEC=true; returns its pid.
Result<pid_t> launchDaemon(const std::string& arg0, const std::string& arg) {
  // The running executable itself (or the update renamed over it), not whatever argv[0]
  // would find in PATH now.
  auto exe = SelfExecutable();
  if (!exe.ok()) {
    return exe.error();
  }
  // An empty arg is still passed on, so the child then gets three arguments with an empty last
  // one, not two.
  std::vector<std::string> args = {arg0, "run", arg};
  std::vector<char*> argv;
  // The pointers refer to the strings inside args, so args must not change or go out of scope
  // before execve. The same holds for env and envp below.
  for (auto& a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  std::vector<std::string> env;
  // An inherited LINK_EXEC is dropped so that the entry appended below is the single one the child
  // sees. The compared 10 characters include the equals sign, so a longer name such as LINK_EXEC_X
  // is kept.
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "LINK_EXEC=", 10) != 0) {
      env.emplace_back(*e);
    }
  }
  env.emplace_back("LINK_EXEC=true");
  std::vector<char*> envp;
  for (auto& e : env) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);
  // Path, arguments and environment are all complete before the fork, because the child of a
  // threaded process may not allocate memory before it calls execve.
  std::string path = exe.value();

  // This pipe reports whether execve worked. Both ends close on exec, so a successful start gives
  // the parent an end of file, while a failed one sends errno through it.
  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    return Error(fmt::format("pipe: {}", std::strerror(errno)));
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(errPipe[0]);
    ::close(errPipe[1]);
    return Error(fmt::format("fork: {}", std::strerror(errno)));
  }
  // The child enters a session of its own, so closing the terminal does not hang it up.
  if (pid == 0) {
    ::setsid();
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
    }
    // A blocked-signal mask survives execve; it is emptied so the daemon does not start deaf to
    // signals blocked here.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(path.c_str(), argv.data(), envp.data());
    // Reached only when execve has failed. errno is saved before write can change it, and _exit
    // skips the exit handlers and stdio buffers copied from the parent.
    int e = errno;
    [[maybe_unused]] auto w = ::write(errPipe[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(errPipe[1]);
  // Blocks until the child has executed or failed. The parent's own write end had to be closed
  // first, or the end of file would never come.
  int e = 0;
  bool failed = ::read(errPipe[0], &e, sizeof e) == sizeof e;
  ::close(errPipe[0]);
  // A failed child is exiting and is reaped here. A started daemon is not waited for and outlives
  // this command.
  if (failed) {
    ::waitpid(pid, nullptr, 0);
    return Error(fmt::format("fork/exec {}: {}", path, std::strerror(e)));
  }
  return pid;
}

// Starting a daemon that already runs counts as success, so scripts can repeat the command. Only
// the first argument after the command name is handed to the daemon.
Error actionStart(const CommandContext& ctx) {
  if (daemonRunning()) {
    say(kName, "已经在运行");
    return {};
  }
  std::string arg = ctx.rest.empty() ? "" : ctx.rest[0];
  auto pid = launchDaemon(ctx.args.empty() ? "orvel" : ctx.args[0], arg);
  if (!pid.ok()) {
    say("Start Err:", pid.error().message());
    return pid.error();
  }
  // Success here means that execve worked; whether the daemon has opened its port yet is not
  // awaited.
  say(kName, "启动成功 [", std::to_string(pid.value()), "]");
  if (config::GetString("account_number").empty() || config::GetPassword().empty()) {
    say("您还未登录。您可以通过命令行输入 orvel login 进行登录。");
  }
  return {};
}

Error actionStop(const CommandContext&) {
  if (!daemonRunning()) {
    say(kName, "已经停止");
    return {};
  }
  ApiGet(LocalURL("/v1/close"));
  say(kName, "停止成功");
  return {};
}

Error actionRestart(const CommandContext&) {
  if (!daemonRunning()) {
    say(kName, "还未启动,无法重启，请执行 orvel start 启动");
    return {};
  }
  // Two kinds of failure are told apart: r holds an error when the request itself failed, and a
  // Code other than 0 means the daemon answered but refused. Logout follows the same pattern.
  auto r = ApiGet(LocalURL("/v1/reboot"));
  if (!r.ok()) {
    say(kName, "Restart Err:", r.error().message());
  } else if (r.value().Code != 0) {
    say(kName, "Restart Err:", r.value().Message);
  } else {
    say(kName, "重启成功");
  }
  return {};
}

// Returns the text instead of printing it, so that actionStatus can put the program name in front.
// A failure also comes back as text to show.
std::string clientStatus() {
  auto body = ApiGetBody(LocalURL("/open/v1/cmd/client/status"), kApiTimeout);
  if (!body.ok()) {
    return fmt::format("获取状态失败 - {}", body.error().message());
  }
  auto obj = json::ParseObject(body.value());
  if (obj.GetInt64Value("code") != 0) {
    return obj.GetString("message");
  }
  auto data = obj.GetJSONObject("data");
  return fmt::format("组网IP:{} - 状态：{}", data.GetString("clientInfo"), data.GetString("status"));
}

Error actionStatus(const CommandContext& ctx) {
  // Handed over before the port probe, so no plain text mixes with the JSON and StatusJSON has to
  // deal with a stopped daemon itself.
  if (ctx.Has("--json")) {
    return StatusJSON(ctx);
  }
  if (!daemonRunning()) {
    say(kName, "没有运行");
    return {};
  }
  // The login state is asked first, and the client status is requested only when its Code is 0.
  auto r = ApiGet(LocalURL("/v1/is/login"));
  std::string text;
  if (!r.ok()) {
    text = "获取状态失败";
  } else if (r.value().Code != 0) {
    text = "未登录";
  } else {
    text = clientStatus();
  }
  say(kName, text);
  return {};
}

// The device list lines of `list` and of the subnet menu; empty after printing why.
std::optional<std::vector<std::string>> clientListLines(json::JSONArray* entries) {
  auto body = ApiGetBody(LocalhostURL("/open/v1/client/list"), kApiTimeout);
  if (!body.ok()) {
    say("客户端还未启动,无法获取客户端列表");
    return std::nullopt;
  }
  auto obj = json::ParseObject(body.value());
  auto list = obj.GetJSONArray("data");
  // An answer without a code field is accepted as long as it has data. An empty list is refused
  // too, so a returned vector holds at least one line and the subnet menu has something to offer.
  if ((obj.ContainsKey("code") && obj.GetInt64Value("code") != 0) || list.IsNone() || list.IsEmpty()) {
    say("暂时无法获取客户端列表");
    return std::nullopt;
  }
  std::vector<std::string> lines;
  // Line i describes list entry i. SubnetCli uses the menu index to look up the entry, so no entry
  // may be skipped or reordered here.
  for (std::size_t i = 0; i < list.Size(); ++i) {
    auto e = list.GetJSONObject(i);
    lines.push_back(fmt::format("名称：{} - 云IP：{} - 状态：{}", e.GetString("name"), e.GetString("networking_ip"),
                                e.GetString("linkType")));
  }
  if (entries != nullptr) {
    *entries = list;
  }
  return lines;
}

void PrintlnClientList() {
  // Nothing is printed for an empty result, because clientListLines has already told the user why.
  if (auto lines = clientListLines(nullptr)) {
    for (const auto& l : *lines) {
      say(l);
    }
  }
}

Error actionList(const CommandContext& ctx) {
  if (ctx.Has("--json")) {
    return ListJSON(ctx);
  }
  say("加载中...");
  if (!daemonRunning()) {
    say(kName, "没有运行");
    return {};
  }
  PrintlnClientList();
  return {};
}

Error actionLogin(const CommandContext&) {
  if (!daemonRunning()) {
    say(kName, "还未启动,无法登录，请执行 orvel start 启动");
    return {};
  }
  // Checked before the prompts, so nobody types a password when the listener does not pass.
  // VerificationAccountNumber repeats the check for each attempt.
  if (Error err = CheckDaemonListener()) {
    say(kName, "Login Err:", err.message());
    return {};
  }
  auto r = ApiGet(LocalURL("/v1/is/login"));
  if (!r.ok()) {
    say(kName, "Login Err:", r.error().message());
  } else if (r.value().Code == 0) {
    say("您已登录，可以通过 orvel status查看状态");
  } else if (CmdLogin()) {
    say("登录成功，可以通过 orvel status查看状态");
  } else {
    say("登录失败");
  }
  return {};
}

Error actionLogout(const CommandContext&) {
  if (!daemonRunning()) {
    say(kName, "还未启动,无法退出账号，请执行 orvel start 启动");
    return {};
  }
  auto r = ApiGet(LocalURL("/v1/logout"));
  if (!r.ok()) {
    say(kName, "Logout Err:", r.error().message());
  } else if (r.value().Code != 0) {
    say(kName, "Logout Err:", r.value().Message);
  } else {
    say(kName, "退出账号成功");
  }
  return {};
}

// settings and subnet: both need the daemon and a stored account first.
Error withLogin(const std::function<void()>& body) {
  // Each path returns an empty Error and body has no result, so body must print its own failures.
  if (!daemonRunning()) {
    say(kName, "还未启动,无法设置，请执行 orvel start 启动");
    return {};
  }
  auto r = ApiGet(LocalURL("/v1/is/login"));
  if (!r.ok()) {
    say(kName, "Login Err:", r.error().message());
  } else if (r.value().Code != 0) {
    say("您还未登录，请先登录");
  } else {
    body();
  }
  return {};
}

// The registration is removed whether or not the daemon was running; the program's files are not
// touched here.
Error actionUninstall(const CommandContext&) {
  if (daemonRunning()) {
    ApiGet(LocalURL("/v1/close"));
  }
  // The result is ignored: there may be no service to remove.
  (void)autostart::Default().Unregister();
  return {};
}

void printWelcomeMessage() { say("欢迎使用Orvel云"); }

}  // namespace

Error VerificationAccountNumber(const std::string& account, const std::string& password) {
  // Checked again right before the password leaves: the port may have changed hands.
  if (Error err = CheckDaemonListener()) {
    return err;
  }
  auto r = ApiPostForm(LocalURL("/v1/login"), {{"username", {account}}, {"password", {password}}},
                       std::chrono::seconds(3));
  if (!r.ok()) {
    return r.error();
  }
  if (r.value().Code != 0) {
    return Error(r.value().Message);
  }
  return {};
}

bool CmdLogin() {
  printWelcomeMessage();
  // Three attempts in all: the first failure announces 2 more, the second 1 more, and the third
  // prints nothing here because actionLogin reports the final failure.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto account = getInput("输入成员账号: ");
    auto password = getInput("输入密码：", true);
    auto err = VerificationAccountNumber(account, password);
    if (!err) {
      return true;
    }
    if (attempt < 2) {
      say(fmt::format("登录失败: {} 你还有 {} 次机会尝试。", err.message(), 2 - attempt));
    }
  }
  return false;
}

Error CmdAdvancedSettings() {
  printWelcomeMessage();
  // The answers are posted as typed, empty ones included; nothing here checks them or fills in the
  // defaults the prompts mention.
  auto autoStart = getInput("设置开机启动(true/false，默认true): ");
  auto forcedTransfer = getInput("传输类型(0、1、2，默认0): ");
  auto localUDPPort = getInput("传输端口(默认随机): ");
  auto localIP = getInput("本机IP(默认自动): ");
  auto now = getInput("是否立即生效(默认y): ");
  auto upnp = getInput("是否开启UPNP(默认true): ");
  auto r = ApiPostForm(LocalURL("/open/v1/advancedSettings"),
                       {{"autoStart", {autoStart}},
                        {"serviceRun", {""}},
                        {"forcedTransfer", {forcedTransfer}},
                        {"localUDPPort", {localUDPPort}},
                        {"localIP", {localIP}},
                        {"upnp", {upnp}},
                        {"override", {"n"}}},
                       std::chrono::seconds(3));
  if (!r.ok()) {
    return Error("设置失败: " + r.error().message());
  }
  if (r.value().Code != 0) {
    return Error(r.value().Message);
  }
  // An empty line counts as yes, matching the prompt's default. Any other answer than y or Y
  // leaves the settings stored until the next restart.
  if (now == "y" || now == "Y" || now.empty()) {
    auto rr = ApiGet(LocalURL("/v1/reboot"));
    if (!rr.ok()) {
      return Error("重启失败: " + rr.error().message());
    }
    if (rr.value().Code != 0) {
      return Error("重启失败: " + rr.value().Message);
    }
    return {};
  }
  say("设置成功，重启生效");
  return {};
}

void SubnetCli() {
  auto id = ApiGet(LocalhostURL("/open/v1/getClientID"));
  if (!id.ok()) {
    say("客户端还未启动,无法获取客户端ID");
    return;
  }
  if (id.value().Code != 0) {
    say("暂时无法获取客户端ID");
    return;
  }
  // The ID may come as a string or as another JSON value. dump() would put quotes around a string,
  // so strings are taken directly, while a number such as 42 becomes "42".
  std::string clientID = id.value().Data.is_string() ? id.value().Data.get<std::string>() : id.value().Data.dump();
  json::JSONArray entries;
  auto lines = clientListLines(&entries);
  if (!lines) {
    return;
  }
  // A negative index means nothing is chosen yet. A failed prompt is logged and shown again, while
  // leaving the menu without a choice ends the command and sends nothing.
  int chosen = -1;
  while (chosen < 0) {
    auto pick = SelectMenu("选择要加入的中转设备", *lines);
    if (!pick.ok()) {
      LOG_ERROR("Prompt failed {}\n", pick.error().message());
      say("选择失败，请重试");
      continue;
    }
    if (pick.value().outcome != MenuOutcome::Chosen) {
      return;
    }
    chosen = pick.value().index;
  }
  auto device = entries.GetJSONObject(static_cast<std::size_t>(chosen));
  say("您选择了", device.GetString("name"));
  auto cidr = host::GetLocalCIDR();
  if (!cidr.ok()) {
    LOG_ERROR("获取本地CIDR失败 {}\n", cidr.error().message());
    say("获取本地CIDR失败");
    return;
  }
  // This request goes to the chosen device's own daemon, not the local one; it carries this
  // client's ID and local network so the device knows who asks.
  auto url = fmt::format("http://{}:{}/open/v1/addSubnetRoute", device.GetString("networking_ip"), kApiPort);
  auto r = ApiPostForm(url, {{"source_id", {clientID}}, {"source_subnet", {cidr.value()}}});
  if (!r.ok()) {
    say("加入中转设备失败", r.error().message());
  } else if (r.value().Code != 0) {
    say("加入中转设备失败", r.value().Message);
  } else {
    say("加入中转设备成功，请前往Orvel管理后台查看并批准。");
  }
}

void InstallActions() {
  SetAction("start", actionStart);
  SetAction("stop", actionStop);
  SetAction("restart", actionRestart);
  SetAction("status", actionStatus);
  SetAction("list", actionList);
  SetAction("login", actionLogin);
  SetAction("logout", actionLogout);
  SetAction("uninstall", actionUninstall);
  // The error text is printed inside the lambda because withLogin drops it; a failed settings
  // change therefore ends with an empty Error.
  SetAction("settings", [](const CommandContext&) {
    return withLogin([] {
      if (auto err = CmdAdvancedSettings()) {
        say(err.message());
      }
    });
  });
  SetAction("subnet", [](const CommandContext&) { return withLogin(SubnetCli); });
  InstallUpdateActions();
  SetAction("wait", ActionWait);
  SetAction("completion", ActionCompletion);
}

}  // namespace orvel::cli
