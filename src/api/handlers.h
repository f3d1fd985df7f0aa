#pragma once
// Internal: reply helpers, route guards, the handlers and the route table.
#include <optional>
#include <string>
#include <vector>

#include "api/api.h"
#include "api/router.h"
#include "cloud/r.h"

namespace orvel::api {

// deps with every empty member replaced by the real daemon or host.
ApiDeps WithDefaults(ApiDeps deps);

Reply RReply(const cloud::R& r);
Reply Succeed(std::string message);
Reply Fail(std::string message);

// Route guards: a reply stops the request.
std::optional<Reply> authGuard();
std::optional<Reply> checkCoreApp(const ApiDeps& deps);

// The version text of "/".
std::string VersionText();
Reply SwaggerRoute(const Request& req);

// Status and client list.
Reply ClientStatus(const ApiDeps& deps);
Reply CmdClientStatus(const ApiDeps& deps);
Reply BaseInfoApi(const ApiDeps& deps);
Reply GetSettings();
Reply Speed(const ApiDeps& deps);
Reply Ping(const ApiDeps& deps, const Request& req);
Reply GetClientID(const ApiDeps& deps);
Reply GetSourceInfo(const ApiDeps& deps);
Reply ClientListNew(const ApiDeps& deps, const Request& req);

// Control.
Reply Login(const ApiDeps& deps, const Request& req);
Reply Logout(const ApiDeps& deps);
Reply CloseApi(const ApiDeps& deps);
Reply Reboot(const ApiDeps& deps);
Reply ManualClose(const ApiDeps& deps);
Reply ManualOpen(const ApiDeps& deps);
Reply ResetInterfaces(const ApiDeps& deps);
Reply CheckInterfaces();
Reply InstallInterfaces();
Reply AddSubnetRoute(const ApiDeps& deps, const Request& req);

// Settings and account check.
Reply AdvancedSettings(const Request& req);
Reply IsLogin();

// Version check and update.
Reply CheckVersion();
Reply UpdateVersion();

// The restart of Reboot, exposed for tests: the successor's arguments and environment.
std::vector<std::string> RestartArgs(const std::vector<std::string>& cmdline);
std::vector<std::string> RestartEnv(const std::vector<std::string>& environ, long pid);

// The whole table, in order.
std::vector<Route> BuildRoutes(const ApiDeps& deps);

}  // namespace orvel::api
