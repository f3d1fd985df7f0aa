#pragma once
// The route table as data and the dispatch decision (found, 404, 405) over it.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/http_request.h"

namespace orvel::api {

// What a handler or guard sends back.
struct Reply {
  int status = 200;
  std::string contentType = "application/json; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

Reply TextReply(int status, std::string text);

using Handler = std::function<Reply(const Request&)>;

// The guard that runs after the access guard and before the handler.
enum class Guard { None, Auth, CheckCoreApp, Shutdown };

struct Route {
  std::string method;  // "GET" or "POST"
  std::string path;    // exact, or a prefix when it ends in "/*"
  Guard guard = Guard::None;
  Handler handler;
  // A GET that changes state (logout, close, reboot, ...): HEAD must not run it.
  bool control = false;
};

inline constexpr std::string_view kOpenGroup = "/open/v1";

// Routes of a group: each path gets the group's prefix.
std::vector<Route> Group(std::string_view prefix, std::vector<Route> routes);

struct Match {
  enum class Kind { Found, NotFound, MethodNotAllowed };
  Kind kind = Kind::NotFound;
  const Route* route = nullptr;  // set when Found
  std::string allow;             // methods of the path, for 405 ("GET, HEAD")
};

// Looks up method and path. HEAD is served by the GET route unless that route is a control
// route (405 then); the first matching route wins.
Match MatchRoute(const std::vector<Route>& routes, std::string_view method, std::string_view path);

// The bodies the framework answers 404 and 405 with.
inline constexpr std::string_view kNotFoundBody = "404 page not found";
inline constexpr std::string_view kMethodNotAllowedBody = "405 method not allowed";

}  // namespace orvel::api
