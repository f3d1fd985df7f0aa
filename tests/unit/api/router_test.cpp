/*
 * Checks how a method and a path are matched against a route table, without a server. A small
 * table mixes fixed paths, one wildcard and a group under a common prefix, and its handlers answer
 * with their own names, so running the matched handler shows which route was picked. The outcomes
 * are a route, a path that is unknown, or a known path with the wrong method, which also yields
 * the Allow value.
 */
#include <gtest/gtest.h>

#include "api/router.h"

namespace orvel::api {
namespace {

// The lambda keeps its own copy of name, since the parameter is gone by the time the handler runs.
Handler named(std::string name) {
  return [name](const Request&) { return TextReply(200, name); };
}

std::vector<Route> table() {
  std::vector<Route> routes = {
      {"GET", "/", Guard::None, named("root")},
      {"GET", "/swagger/*", Guard::None, named("swagger")},
      {"POST", "/v1/login", Guard::None, named("login")},
      {"GET", "/v1/close", Guard::Shutdown, named("close")},
  };
  // Group puts its prefix before the paths, so /client/list is found as /open/v1/client/list and
  // no longer under its short form.
  auto open = Group(kOpenGroup, {{"GET", "/client/list", Guard::CheckCoreApp, named("list")},
                                 {"POST", "/addSubnetRoute", Guard::CheckCoreApp, named("subnet")}});
  routes.insert(routes.end(), open.begin(), open.end());
  return routes;
}

TEST(MatchRoute, FoundNotFoundAndMethodNotAllowed) {
  struct Case {
    std::string method;
    std::string path;
    Match::Kind want;
    std::string handler;  // when found
    std::string allow;    // when 405
  };
  // A GET route also answers HEAD, so its Allow value names both, while a POST route allows POST
  // alone. The wildcard matches an empty rest, as in /swagger/, but needs the slash, and a slash
  // added to a fixed path makes it unknown.
  const Case cases[] = {
      {"GET", "/", Match::Kind::Found, "root", ""},
      {"HEAD", "/", Match::Kind::Found, "root", ""},
      {"POST", "/", Match::Kind::MethodNotAllowed, "", "GET, HEAD"},
      {"GET", "/v1/login", Match::Kind::MethodNotAllowed, "", "POST"},
      {"POST", "/v1/login", Match::Kind::Found, "login", ""},
      {"GET", "/v1/login/", Match::Kind::NotFound, "", ""},
      {"GET", "/swagger/doc.json", Match::Kind::Found, "swagger", ""},
      {"GET", "/swagger/", Match::Kind::Found, "swagger", ""},
      {"GET", "/swagger", Match::Kind::NotFound, "", ""},
      {"DELETE", "/swagger/index.html", Match::Kind::MethodNotAllowed, "", "GET, HEAD"},
      {"GET", "/open/v1/client/list", Match::Kind::Found, "list", ""},
      {"POST", "/open/v1/addSubnetRoute", Match::Kind::Found, "subnet", ""},
      {"GET", "/open/v1/addSubnetRoute", Match::Kind::MethodNotAllowed, "", "POST"},
      {"GET", "/client/list", Match::Kind::NotFound, "", ""},
      {"TRACE", "/v1/close", Match::Kind::MethodNotAllowed, "", "GET, HEAD"},
      {"GET", "/nope", Match::Kind::NotFound, "", ""},
  };
  auto routes = table();
  Request req;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Match m = MatchRoute(routes, c.method, c.path);
    ASSERT_EQ(static_cast<int>(m.kind), static_cast<int>(c.want));
    if (c.want == Match::Kind::Found) {
      EXPECT_EQ(m.route->handler(req).body, c.handler);
    }
    EXPECT_EQ(m.allow, c.allow) << "got Allow " << m.allow << ", want " << c.allow;
  }
}

TEST(MatchRoute, FirstRouteWinsAndGroupGuardsStay) {
  auto routes = table();
  // This second entry for GET / carries another guard, so if a later route could win, the guard
  // check below would see Auth instead of None.
  routes.push_back({"GET", "/", Guard::Auth, named("shadowed")});
  Match m = MatchRoute(routes, "GET", "/");
  ASSERT_EQ(m.kind, Match::Kind::Found);
  EXPECT_EQ(m.route->path, "/");
  EXPECT_EQ(m.route->guard, Guard::None);
  Match list = MatchRoute(routes, "GET", "/open/v1/client/list");
  ASSERT_EQ(list.kind, Match::Kind::Found);
  EXPECT_EQ(list.route->guard, Guard::CheckCoreApp);
}

}  // namespace
}  // namespace orvel::api
