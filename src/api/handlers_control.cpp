/*
 * Carries out the routes that change what the daemon does: account login and logout, stopping,
 * restarting, the manual connection switch and adding a subnet route. The handlers work on the
 * core app and the host through the functions in ApiDeps. Work that ends the process runs in a
 * background task after a delay, so that the HTTP reply can leave first. Stopping and restarting
 * share stopCore, which raises Done and polls the state machine; a restart starts the successor
 * before it stops anything here.
 */
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "api/handlers.h"
#include "api/params.h"
#include "app/core_app.h"
#include "cloud/endpoint.h"
#include "cloud/httpx.h"
#include "cloud/login.h"
#include "config/config.h"
#include "log/log.h"
#include "util/task.h"

extern char** environ;

namespace orvel::api {
namespace {

bool connected(app::CoreStatus s) { return s == app::CoreStatus::Connected || s == app::CoreStatus::Online; }

// Raises Done and waits (up to limit polls) for the state machine to reach "closed".
void stopCore(const ApiTimings& t, app::CoreApp& app, int limit, bool announceWait) {
  LOG_INFO("通知核心服务关闭...");
  app.Done().Raise();
  if (announceWait) {
    LOG_INFO("等待核心服务关闭...");
  }
  // Sleeps before each look, so the longest wait is about limit times stopPoll. Running out of
  // polls is not reported: the callers go on to exit either way.
  for (int i = 0; i < limit; ++i) {
    std::this_thread::sleep_for(t.stopPoll);
    if (app.GetStatus() == app::CoreStatus::Closed) {
      LOG_INFO("核心服务关闭完成");
      break;
    }
  }
}

// The kernel separates the arguments with NUL bytes. Empty arguments are kept, so positions stay
// right: "a", NUL, NUL, "b", NUL gives {"a", "", "b"}. An unreadable file gives an empty list.
std::vector<std::string> ownCmdline() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < all.size()) {
    auto end = all.find('\0', start);
    if (end == std::string::npos) {
      end = all.size();
    }
    out.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Runs in the background task of Reboot, after its reply was built; the first sleep gives that
// reply time to leave. The app pointer may be null, and then there is no core to stop.
void restartSequence(const ApiDeps& d, std::shared_ptr<app::CoreApp> app) {
  std::this_thread::sleep_for(d.timings.rebootReplyDelay);
  LOG_INFO("开始重启服务...");
  // Path first and successor next: if either fails, the running connection stays up.
  // The successor waits for this process to end (ORVEL_OLD_PID) before it starts anything.
  auto path = d.selfExecutable();
  if (!path.ok()) {
    LOG_ERROR("获取可执行文件路径失败: {}", path.error().message());
    return;
  }
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    env.emplace_back(*e);
  }
  SpawnSpec spec{path.value(), RestartArgs(ownCmdline()), RestartEnv(env, ::getpid())};
  LOG_INFO("准备重启程序: {} [{}]", spec.path, fmt::join(spec.args, " "));
  LOG_INFO("当前进程PID: {}", ::getpid());
  auto pid = d.spawn(spec);
  if (!pid.ok()) {
    LOG_ERROR("重启程序失败: {}", pid.error().message());
    return;
  }
  LOG_INFO("重启程序成功，新进程PID: {}", pid.value());
  if (app) {
    stopCore(d.timings, *app, d.timings.rebootPollLimit, false);
  }
  std::this_thread::sleep_for(d.timings.rebootExitDelay);
  LOG_INFO("退出当前程序...");
  d.exitProcess(0);
}

}  // namespace

// Carries over just the third entry of the old command line: {"orvel", "run", "x", "y"} becomes
// {"run", "x"}. With two entries or fewer, or an empty third one, the result is {"run"}.
std::vector<std::string> RestartArgs(const std::vector<std::string>& cmdline) {
  std::vector<std::string> args{"run"};
  if (cmdline.size() > 2 && !cmdline[2].empty()) {
    args.push_back(cmdline[2]);
  }
  return args;
}

std::vector<std::string> RestartEnv(const std::vector<std::string>& environ, long pid) {
  std::vector<std::string> out;
  for (const auto& e : environ) {
    // The later setting wins for the successor, so drop earlier ones.
    if (!e.starts_with("LINK_EXEC=") && !e.starts_with("ORVEL_OLD_PID=")) {
      out.push_back(e);
    }
  }
  out.emplace_back("LINK_EXEC=true");
  out.push_back(fmt::format("ORVEL_OLD_PID={}", pid));
  return out;
}

// The account is verified before it is stored, so a rejected login leaves the stored account as it
// was.
Reply Login(const ApiDeps& deps, const Request& req) {
  std::string username = FormValue(req, "username");
  std::string password = FormValue(req, "password");
  if (auto err = cloud::VerificationAccountNumber(username, password)) {
    return Fail(err.message());
  }
  if (auto err = config::WriteOrvelConfig(username, password)) {
    return Fail(err.message());
  }
  // The subscription loop subscribes again, now with the stored account.
  if (deps.closeSubscription()) {
    LOG_INFO("账号登录成功，重启Socket服务...");
  }
  return Succeed("登录成功");
}

// The stored account is emptied first, so that the subscription and the core, both interrupted
// afterwards, do not find the old one in the config. Without a core app neither is touched.
Reply Logout(const ApiDeps& deps) {
  if (auto err = config::WriteOrvelConfig("", "")) {
    return Fail("退出登录失败！");
  }
  if (auto app = deps.coreApp()) {
    if (deps.closeSubscription()) {
      LOG_INFO("账号退出登录，关闭Socket服务...");
    }
    LOG_INFO("账号退出登录，关闭核心服务...");
    app->Reconnect();
  }
  return Succeed("已退出账号");
}

Reply CloseApi(const ApiDeps& deps) {
  std::fputs("开始关闭服务...\n", stdout);
  std::fflush(stdout);
  if (auto app = deps.coreApp()) {
    auto timings = deps.timings;
    // The core is stopped within the request: join holds the reply back until "closed" is reached
    // or the polls run out.
    auto task = StartTask([app, timings](std::stop_token) { stopCore(timings, *app, timings.closePollLimit, true); });
    task.join();
  }
  // Captures copies, since this task outlives the call and must not refer to deps.
  Go([delay = deps.timings.closeExitDelay, exitProcess = deps.exitProcess] {
    std::this_thread::sleep_for(delay);
    exitProcess(0);
  });
  return Succeed("已关闭关闭服务！");
}

Reply Reboot(const ApiDeps& deps) {
  Go([d = deps, app = deps.coreApp()] { restartSequence(d, app); });
  return Succeed("正在重启服务...");
}

// Needs a core app: deps.coreApp() must not be null here, nor in ManualOpen and ResetInterfaces.
// The close flag goes up before Reconnect, so it is already set when the dropped connection is
// handled.
Reply ManualClose(const ApiDeps& deps) {
  auto app = deps.coreApp();
  app->SetCloseCoreApp();
  if (connected(app->GetStatus())) {
    app->Reconnect();
  }
  return Succeed("");
}

Reply ManualOpen(const ApiDeps& deps) {
  deps.coreApp()->ClearCloseCoreApp();
  return Succeed("");
}

// Does the work of ManualClose and ManualOpen in one call: the flag is up around Reconnect and
// down again before the reply, so no manual close stays in force.
Reply ResetInterfaces(const ApiDeps& deps) {
  auto app = deps.coreApp();
  app->SetCloseCoreApp();
  if (connected(app->GetStatus())) {
    app->Reconnect();
  }
  app->ClearCloseCoreApp();
  return Succeed("重置虚拟网卡成功");
}

Reply CheckInterfaces() { return Succeed("网卡驱动正常"); }
Reply InstallInterfaces() { return Succeed("安装虚拟网卡成功"); }

Reply AddSubnetRoute(const ApiDeps& deps, const Request& req) {
  std::string sourceID = FormValue(req, "source_id");
  std::string sourceSubnet = FormValue(req, "source_subnet");
  if (sourceID.empty() || sourceSubnet.empty()) {
    return Fail("参数错误！");
  }
  // The local conditions are checked before the cloud is asked, so a request that cannot work here
  // costs no network call.
  auto cidr = deps.localCIDR();
  if (!cidr.ok()) {
    LOG_ERROR("获取本地子网失败: {}", cidr.error().message());
    return Fail("获取本地子网失败！");
  }
  if (sourceSubnet == cidr.value()) {
    return Fail("两端子网相同，不能添加！");
  }
  if (!deps.canRelaySubnet()) {
    return Fail("中转设备缺少iptables包，请安装后再试！");
  }
  auto client = deps.coreApp()->Client();
  if (!client) {
    return Fail("核心组件启动中...");
  }
  // The caller names the other device as the source. This device is the destination and offers its
  // own local subnet, reached via its networking address.
  cloud::httpx::Form form{{"source_id", {sourceID}},
                          {"destination_id", {std::to_string(client->UcID)}},
                          {"subnet", {cidr.value()}},
                          {"via", {client->NetworkingIp}}};
  auto body = cloud::httpx::PostFormWithTimeout(cloud::getFullAPIUrl(cloud::kPathInterconnectionAdd), form,
                                                deps.timings.cloudTimeout);
  if (!body.ok()) {
    return Fail(body.error().message());
  }
  LOG_DEBUG("添加子网路由返回: {}", body.value());
  cloud::R r;
  if (auto err = r.ParseBytes(body.value())) {
    return Fail(err.message());
  }
  return RReply(r);
}

}  // namespace orvel::api
