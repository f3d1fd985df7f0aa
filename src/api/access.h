#pragma once
// Who may call the local API. Loopback callers reach every route; callers that share a /24
// with one of the host's IPv4 addresses (LAN neighbours, peers of the virtual network) reach
// only what other devices need; everyone else is refused. Requests whose Host header names a
// foreign machine (DNS rebinding) or that come from a foreign browser page (Origin) are
// refused as well, whoever sends them, and so is any request a browser marks as sent by
// another site (Sec-Fetch-Site), which covers image and script loads that carry no Origin.
// Browsers that send no Sec-Fetch-* headers still send a Referer on such loads and on
// navigations: on control routes a Referer from anywhere but this API's own pages is refused.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "host/interfaces.h"
#include "util/result.h"

namespace orvel::api {

inline constexpr std::string_view kRefusedText = "本服务不对外开放";

// The host's IPv4 interface addresses; asked only when a decision needs them.
using InterfaceLister = std::function<Result<std::vector<host::Interface>>()>;

// Owns its texts: the server's header look-ups return temporaries.
struct AccessRequest {
  std::string remoteAddr;    // the caller's address as the server reports it
  std::string path;
  std::string hostHeader;    // "" when absent
  std::string origin;        // "" when absent
  std::string secFetchSite;  // "" when absent
  std::string referer;       // "" when absent
  bool control = false;      // the route changes state (a POST, or a GET such as /v1/logout)
  int localPort = 0;         // the port the request arrived on: this API's own origins use it
};

struct AccessDecision {
  bool allowed = false;
  std::string callerHost;     // the caller's address without port, brackets or ::ffff:
  std::string listError;      // set when the interface list could not be read
  // Why a request was refused for one of its headers; empty when the caller's address (or
  // the path it may reach) decided.
  std::string reason;
};

// The caller's host: "[::1]:80" → "::1", "::ffff:10.0.0.1" → "10.0.0.1".
std::string CallerHost(std::string_view remoteAddr);
// 127.0.0.0/8 or ::1.
bool IsLoopback(std::string_view host);
// Paths that callers admitted by the /24 rule may reach.
bool IsPeerPath(std::string_view path);
// True when a and b share their first three octets (both IPv4).
bool SameSlash24(std::string_view a, std::string_view b);

// Whether a caller may be served at all, from its address alone: loopback, or an IPv4
// address sharing a /24 with one of the host's addresses. Decided when a connection is
// accepted, before anything is read from it.
AccessDecision AdmitCaller(std::string_view remoteAddr, const InterfaceLister& interfaces);

// Whether a Referer names a page of this API: http, a loopback name or address or one of
// the host's IPv4 addresses, and the API's own port (80 when the Referer names none).
bool IsOwnReferer(std::string_view referer, int apiPort, const InterfaceLister& interfaces);

AccessDecision securityAccess(const AccessRequest& request, const InterfaceLister& interfaces);

}  // namespace orvel::api
