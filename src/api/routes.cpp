/*
 * Builds the route table of the local API and supplies what its handlers share: default
 * dependencies, the JSON reply envelope and the login and core checks. WithDefaults fills the gaps
 * in an ApiDeps, and BuildRoutes then binds handlers of different signatures to it, so that each
 * fits the one Handler type. A route only names its guard as a value. The guard functions return a
 * Reply to answer with, or nullopt to let the request go on.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <spawn.h>

#include <fmt/format.h>

#include "api/handlers.h"
#include "api/handlers_upload.h"
#include "api/handlers_autostart.h"
#include "api/swagger.h"
#include "app/checks.h"
#include "app/core_app.h"
#include "build_config.h"
#include "config/config.h"
#include "host/os_type.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "util/self_exe.h"


namespace orvel::api {
namespace {

// iptables in PATH or the usual system folders.
bool hasIptables() {
  std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  // Appended last, so folders from PATH are tried first and the usual ones still count when PATH
  // is unset or short.
  path += ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty entry, as in "/bin::/sbin", is skipped; otherwise it would test "/iptables" in the
    // root folder.
    if (!dir.empty() && ::access((dir + "/iptables").c_str(), X_OK) == 0) {
      return true;
    }
    if (end == std::string::npos) {
      break;
    }
    start = end + 1;
  }
  return false;
}

// Starts the program in spec and returns its pid without waiting for it. The argument and
// environment arrays only borrow the strings of spec, which must stay unchanged until posix_spawn
// returns. The child gets exactly spec.env as its environment; nothing of this process's own is
// added.
Result<int> spawnDetached(const SpawnSpec& spec) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(spec.path.c_str()));
  for (const auto& a : spec.args) {
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  // Both arrays must end in a null pointer, as posix_spawn gets no count for either.
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : spec.env) {
    envp.push_back(const_cast<char*>(e.c_str()));
  }
  envp.push_back(nullptr);
  // The successor's standard streams go nowhere; it sets up its own log.
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
  // The successor starts while we still hold the core's pipes, relay sockets and port 7725:
  // it must not inherit them, or its own relays and server could not bind.
  posix_spawn_file_actions_addclosefrom_np(&files, 3);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, spec.path.c_str(), &files, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&files);
  // posix_spawn returns the error number itself, so the text is made from rc and not from errno.
  if (rc != 0) {
    return Error(fmt::format("fork/exec {}: {}", spec.path, std::strerror(rc)));
  }
  return static_cast<int>(pid);
}

}  // namespace

// Replaces only the callbacks that are empty, so a caller can override some and keep the real ones
// for the rest. deps is taken by value, so the result must be used; the caller's own object does
// not change.
ApiDeps WithDefaults(ApiDeps deps) {
  if (!deps.coreApp) {
    deps.coreApp = [] { return app::GetCoreApp(); };
  }
  if (!deps.interfaces) {
    deps.interfaces = [] { return host::GetInterfaces(); };
  }
  if (!deps.localCIDR) {
    deps.localCIDR = [] { return host::GetLocalCIDR(); };
  }
  if (!deps.peerTable) {
    deps.peerTable = [] {
      auto table = app::PeerTable();
      // A failed lookup becomes an empty table, so users of this callback cannot tell it from
      // having no peers.
      return table ? *table : std::vector<core::Row>{};
    };
  }
  if (!deps.canRelaySubnet) {
    // The iptables search is skipped on OpenWRT; elsewhere it runs on each call, so a later
    // install is noticed without a restart.
    deps.canRelaySubnet = [] { return host::GetOSType() == host::OSType::OpenWRT || hasIptables(); };
  }
  if (!deps.exitProcess) {
    // Like the runtime's own exit: no static destructors racing the other threads.
    deps.exitProcess = [](int status) {
      // _Exit runs no exit handlers and need not flush stdio buffers, so both flushes must come
      // first or the last output could be lost.
      log::Flush();
      std::fflush(nullptr);
      std::_Exit(status);
    };
  }
  if (!deps.closeSubscription) {
    deps.closeSubscription = [] {
      auto app = app::GetCoreApp();
      // False when there is no core app, the same answer as when CloseWebSocket itself returns
      // false.
      return app != nullptr && app->CloseWebSocket();
    };
  }
  if (!deps.spawn) {
    deps.spawn = spawnDetached;
  }
  if (!deps.selfExecutable) {
    deps.selfExecutable = [] { return SelfExecutable(); };
  }
  return deps;
}

// Leaves the Reply's defaults in place, so Succeed, Fail and the guards all answer with HTTP 200
// and a JSON body. Clients have to read the outcome from the code in the body, not from the HTTP
// status.
Reply RReply(const cloud::R& r) {
  Reply reply;
  reply.body = r.Dump();
  return reply;
}

Reply Succeed(std::string message) {
  cloud::R r;
  r.Code = cloud::kCodeSuccess;
  r.Message = std::move(message);
  return RReply(r);
}

Reply Fail(std::string message) {
  cloud::R r;
  r.Code = cloud::kCodeError;
  r.Message = std::move(message);
  return RReply(r);
}

// Either setting being empty counts as not logged in.
std::optional<Reply> authGuard() {
  if (config::GetString("account_number").empty() || config::GetPassword().empty()) {
    cloud::R r;
    r.Code = cloud::kCodeNotLogin;
    r.Message = "未登录";
    return RReply(r);
  }
  return std::nullopt;
}

// Passes only when the core app exists and has a client. Before the app exists the message is a
// fixed "starting" text; after that, it is the app's current status, so the client sees why it has
// to wait.
std::optional<Reply> checkCoreApp(const ApiDeps& deps) {
  auto app = deps.coreApp();
  if (!app) {
    return Fail("核心组件启动中...");
  }
  if (!app->Client()) {
    return Fail(std::string(app::String(app->GetStatus())));
  }
  return std::nullopt;
}

std::string VersionText() { return fmt::format("Orvel组网：v{}", build::kVersion); }

// Receives every path under "/swagger/" through the wildcard route, so it has to answer unknown
// ones itself; it uses the router's 404 text to look the same. The bare folder redirects to the
// page.
Reply SwaggerRoute(const Request& req) {
  const std::string& p = req.path;
  if (p == "/swagger/doc.json") {
    return Reply{200, "application/json; charset=utf-8", SwaggerJSON(), {}};
  }
  if (p == "/swagger/doc.yaml") {
    return Reply{200, "application/yaml; charset=utf-8", SwaggerYAML(), {}};
  }
  if (p == "/swagger/index.html") {
    return Reply{200, "text/html; charset=utf-8", SwaggerPage(), {}};
  }
  if (p == "/swagger/") {
    return Reply{301, "text/html; charset=utf-8", "", {{"Location", "/swagger/index.html"}}};
  }
  return TextReply(404, std::string(kNotFoundBody));
}

// The handlers made here keep a reference to d, not a copy: d must outlive the returned table and
// every copy of it, and a temporary must not be passed. A callback replaced in d later is seen by
// routes already built.
std::vector<Route> BuildRoutes(const ApiDeps& d) {
  // These adapters capture fn by value, since it is a parameter that is gone once the adapter
  // returns.
  auto plain = [](Reply (*fn)()) { return [fn](const Request&) { return fn(); }; };
  auto withDeps = [&d](Reply (*fn)(const ApiDeps&)) { return [fn, &d](const Request&) { return fn(d); }; };
  auto withReq = [&d](Reply (*fn)(const ApiDeps&, const Request&)) {
    return [fn, &d](const Request& req) { return fn(d, req); };
  };

  // GET routes that change the daemon's state; HEAD on them answers 405.
  constexpr bool kControl = true;
  // "/" has no star and so matches the root alone; it does not catch unknown paths.
  std::vector<Route> routes = {
      {"GET", "/", Guard::None, [](const Request&) { return TextReply(200, VersionText()); }},
      {"GET", "/swagger/*", Guard::None, SwaggerRoute},
      {"GET", "/v1/check/version", Guard::None, plain(CheckVersion)},
      {"GET", "/v1/update", Guard::None, plain(UpdateVersion), kControl},
      {"POST", "/v1/login", Guard::None, withReq(Login)},
      {"GET", "/v1/is/login", Guard::None, plain(IsLogin)},
      {"GET", "/v1/client/speed", Guard::Auth, withDeps(Speed)},
      {"GET", "/v1/logout", Guard::None, withDeps(Logout), kControl},
      {"GET", "/v1/boot", Guard::Auth, [](const Request&) { return BootApi(); }, kControl},
      {"POST", "/api/upload", Guard::None, [](const Request& req) { return UploadLog(req); }},
      {"GET", "/v1/reboot", Guard::None, withDeps(Reboot), kControl},
      {"GET", "/v1/close", Guard::Shutdown, withDeps(CloseApi), kControl},
      // Prometheus scrapes; loopback only, like every route but the peers' two.
      {"GET", "/metrics", Guard::None,
       [](const Request&) { return Reply{200, std::string(metrics::kContentType), metrics::Render(), {}}; }},
  };
  // Paths here are relative to the group: "/ping" is served as "/open/v1/ping".
  std::vector<Route> open = Group(kOpenGroup, {
      {"POST", "/advancedSettings", Guard::None, AdvancedSettings},
      {"GET", "/info", Guard::None, withDeps(BaseInfoApi)},
      {"GET", "/settings", Guard::None, plain(GetSettings)},
      {"GET", "/cmd/client/status", Guard::CheckCoreApp, withDeps(CmdClientStatus)},
      {"GET", "/client/status", Guard::CheckCoreApp, withDeps(ClientStatus)},
      {"GET", "/client/list", Guard::CheckCoreApp, withReq(ClientListNew)},
      {"GET", "/ping", Guard::None, withReq(Ping)},
      {"GET", "/check/interfaces", Guard::None, plain(CheckInterfaces)},
      {"GET", "/install/interfaces", Guard::None, plain(InstallInterfaces), kControl},
      {"POST", "/addSubnetRoute", Guard::CheckCoreApp, withReq(AddSubnetRoute)},
      {"GET", "/getClientID", Guard::CheckCoreApp, withDeps(GetClientID)},
      {"GET", "/getSourceInfo", Guard::CheckCoreApp, withDeps(GetSourceInfo)},
      {"GET", "/manual/close", Guard::CheckCoreApp, withDeps(ManualClose), kControl},
      {"GET", "/manual/open", Guard::CheckCoreApp, withDeps(ManualOpen), kControl},
      {"GET", "/reset/interfaces", Guard::CheckCoreApp, withDeps(ResetInterfaces), kControl},
      {"GET", "/autostart/status", Guard::None, [](const Request&) { return GetAutostartStatus(); }},
      {"POST", "/autostart/set", Guard::None, SetAutostart},
      {"POST", "/autostart/disable", Guard::None, [](const Request&) { return DisableAutostart(); }},
  });
  routes.insert(routes.end(), open.begin(), open.end());
  return routes;
}

}  // namespace orvel::api
