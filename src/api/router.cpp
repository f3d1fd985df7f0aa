/*
 * Picks the route for a request by walking the table in order, testing the path before the method.
 * Methods of routes that match by path alone are gathered on the way, which is what separates a
 * 405 from a 404 at the end.
 */
#include "api/router.h"

namespace orvel::api {
namespace {

bool pathMatches(const Route& route, std::string_view path) {
  std::string_view pattern = route.path;
  if (pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == "/*") {
    return path.substr(0, pattern.size() - 1) == pattern.substr(0, pattern.size() - 1);
  }
  return path == pattern;
}

}  // namespace

Reply TextReply(int status, std::string text) {
  Reply r;
  r.status = status;
  r.contentType = "text/plain; charset=utf-8";
  r.body = std::move(text);
  return r;
}

std::vector<Route> Group(std::string_view prefix, std::vector<Route> routes) {
  for (auto& r : routes) {
    r.path = std::string(prefix) + r.path;
  }
  return routes;
}

Match MatchRoute(const std::vector<Route>& routes, std::string_view method, std::string_view path) {
  std::string_view wanted = method == "HEAD" ? std::string_view("GET") : method;
  Match m;
  std::vector<std::string> methods;
  for (const auto& r : routes) {
    if (!pathMatches(r, path)) {
      continue;
    }
    if (r.method == wanted && !(method == "HEAD" && r.control)) {
      m.kind = Match::Kind::Found;
      // Points into the caller's vector, so the Match is valid only while that vector lives
      // unchanged.
      m.route = &r;
      return m;
    }
    bool seen = false;
    for (const auto& x : methods) {
      seen = seen || x == r.method;
    }
    if (!seen) {
      methods.push_back(r.method);
      // A POST to a plain GET path thus yields "GET, HEAD", a HEAD to a control path just "GET".
      if (r.method == "GET" && !r.control) {
        methods.emplace_back("HEAD");
      }
    }
  }
  if (methods.empty()) {
    return m;
  }
  m.kind = Match::Kind::MethodNotAllowed;
  for (const auto& x : methods) {
    m.allow += m.allow.empty() ? x : ", " + x;
  }
  return m;
}

}  // namespace orvel::api
