/*
 * Decides whether a request to the local API may proceed, from the caller's address and the
 * headers browsers send. The full check first narrows who is calling (loopback, or an IPv4
 * neighbour in the /24 of a local interface on a few paths), then requires Host to name this
 * machine, and only then compares Origin with Host, so the order matters. Sec-Fetch-Site and
 * Referer follow. A shorter check looks at the address alone. Local interfaces come from a
 * callback, and a failed listing counts as no match, with its message kept in the decision.
 */
#include "api/access.h"

#include <algorithm>
#include <cctype>
#include <optional>

namespace orvel::api {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: tolower is undefined for negative values, which bytes
  // above 127 can be in a plain char.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The name part of a Host header: "[::1]:7725" → "::1", "Localhost:7725" → "localhost".
std::string hostHeaderName(std::string_view header) {
  if (!header.empty() && header.front() == '[') {
    auto end = header.find(']');
    return lower(end == std::string_view::npos ? header.substr(1) : header.substr(1, end - 1));
  }
  auto colon = header.find(':');
  // Only a single colon separates a port. With two or more the text is a bare IPv6 address and
  // stays whole.
  if (colon != std::string_view::npos && header.find(':', colon + 1) == std::string_view::npos) {
    header = header.substr(0, colon);
  }
  return lower(header);
}

bool isLoopbackName(const std::string& name) {
  return name == "localhost" || name.ends_with(".localhost") || IsLoopback(name);
}

// A failed listing means false, so an address that cannot be confirmed is not accepted.
bool isOwnAddress(const Result<std::vector<host::Interface>>& listed, const std::string& addr) {
  return listed.ok() && std::any_of(listed.value().begin(), listed.value().end(),
                                    [&](const host::Interface& i) { return i.Addr == addr; });
}

std::string inQuotes(std::string_view value) { return "\"" + std::string(value) + "\""; }

// The host and port of an http URL ("http://[::1]:7725/x" → "::1", 7725); nullopt for any
// other scheme, user info, or a port that is not a plain number.
struct HttpAuthority {
  std::string host;
  int port = 80;
};

std::optional<HttpAuthority> httpAuthority(std::string_view url) {
  std::string lowered = lower(url);
  std::string_view u = lowered;
  constexpr std::string_view kScheme = "http://";
  if (!u.starts_with(kScheme)) {
    return std::nullopt;
  }
  u.remove_prefix(kScheme.size());
  std::string_view authority = u.substr(0, u.find_first_of("/?#"));
  // With user info the text before '@' may look like a local host while the real host comes after
  // it.
  if (authority.empty() || authority.find('@') != std::string_view::npos) {
    return std::nullopt;
  }
  HttpAuthority out;
  std::string_view portText;
  if (authority.front() == '[') {
    auto end = authority.find(']');
    if (end == std::string_view::npos) {
      return std::nullopt;
    }
    out.host = std::string(authority.substr(1, end - 1));
    std::string_view rest = authority.substr(end + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') {
        return std::nullopt;
      }
      portText = rest.substr(1);
    }
  } else {
    auto colon = authority.find(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      portText = authority.substr(colon + 1);
    }
  }
  if (!portText.empty()) {
    if (portText.size() > 5 || !std::all_of(portText.begin(), portText.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    out.port = std::stoi(std::string(portText));
  }
  if (out.host.empty()) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

std::string CallerHost(std::string_view remoteAddr) {
  std::string_view host = remoteAddr;
  if (!host.empty() && host.front() == '[') {
    auto end = host.find(']');
    host = end == std::string_view::npos ? host.substr(1) : host.substr(1, end - 1);
  } else if (auto colon = host.find(':'); colon != std::string_view::npos &&
                                          host.find(':', colon + 1) == std::string_view::npos) {
    host = host.substr(0, colon);  // "1.2.3.4:port"
  }
  std::string out = lower(host);
  if (out.starts_with("::ffff:") && host::parseIPv4(std::string_view(out).substr(7))) {
    out = out.substr(7);
  }
  return out;
}

bool IsLoopback(std::string_view host) {
  if (host == "::1" || host == "0:0:0:0:0:0:0:1") {
    return true;
  }
  auto v4 = host::parseIPv4(host);
  return v4 && (*v4)[0] == 127;
}

// The only paths open to callers from outside this machine; adding one here exposes it to the
// neighbouring network.
bool IsPeerPath(std::string_view path) { return path == "/" || path == "/open/v1/addSubnetRoute"; }

bool SameSlash24(std::string_view a, std::string_view b) {
  auto x = host::parseIPv4(a);
  auto y = host::parseIPv4(b);
  return x && y && (*x)[0] == (*y)[0] && (*x)[1] == (*y)[1] && (*x)[2] == (*y)[2];
}

AccessDecision securityAccess(const AccessRequest& request, const InterfaceLister& interfaces) {
  AccessDecision d;
  d.callerHost = CallerHost(request.remoteAddr);

  // Filled on first use, so interfaces() runs at most once per request, and not at all when
  // loopback names settle every check.
  std::optional<Result<std::vector<host::Interface>>> listed;
  auto list = [&]() -> const Result<std::vector<host::Interface>>& {
    if (!listed) {
      listed.emplace(interfaces());
      if (!listed->ok()) {
        d.listError = listed->error().message();
      }
    }
    return *listed;
  };
  auto refuse = [&](std::string reason) {
    d.reason = std::move(reason);
    return d;
  };

  if (!IsLoopback(d.callerHost)) {
    // These refusals leave reason empty, unlike the header checks below, which say what was wrong.
    if (!host::parseIPv4(d.callerHost) || !IsPeerPath(request.path)) {
      return d;
    }
    const auto& l = list();
    if (!l.ok() || std::none_of(l.value().begin(), l.value().end(), [&](const host::Interface& i) {
          return SameSlash24(d.callerHost, i.Addr);
        })) {
      return d;
    }
  }

  // A loopback connection is not enough: a page from another site can reach this port through a
  // domain name that resolves here, but its Host still carries that name. Addresses other than
  // loopback must be IPv4 and belong to a local interface.
  if (!request.hostHeader.empty()) {
    std::string name = hostHeaderName(request.hostHeader);
    if (!isLoopbackName(name) && !(host::parseIPv4(name) && isOwnAddress(list(), name))) {
      return refuse("请求头Host不是本机地址: " + inQuotes(request.hostHeader));
    }
  }
  if (!request.origin.empty()) {
    if (request.hostHeader.empty() || lower(request.origin) != "http://" + lower(request.hostHeader)) {
      return refuse("请求头Origin不是本服务: " + inQuotes(request.origin));
    }
  }
  // Browsers send this on every request, Origin or not; only our own pages ("same-origin")
  // and what the user typed or bookmarked ("none") may reach the API.
  if (!request.secFetchSite.empty()) {
    std::string site = lower(request.secFetchSite);
    if (site != "same-origin" && site != "none") {
      return refuse("浏览器标记为跨站请求: Sec-Fetch-Site " + inQuotes(request.secFetchSite));
    }
  }
  // Browsers without Sec-Fetch-* send the page's address instead, on <img> loads and
  // navigations too; the CLI, scripts and peers send none.
  if (request.control && !request.referer.empty() &&
      !IsOwnReferer(request.referer, request.localPort, [&] { return list(); })) {
    return refuse("请求头Referer不是本服务的页面: " + inQuotes(request.referer));
  }
  d.allowed = true;
  return d;
}

// The port must match too, since another service on this machine could serve the referring page.
// The interface list is fetched only if the host is not a loopback name.
bool IsOwnReferer(std::string_view referer, int apiPort, const InterfaceLister& interfaces) {
  auto a = httpAuthority(referer);
  if (!a || apiPort <= 0 || a->port != apiPort) {
    return false;
  }
  if (isLoopbackName(a->host)) {
    return true;
  }
  return host::parseIPv4(a->host) && isOwnAddress(interfaces(), a->host);
}

// Judges the address alone, with no path or header checks, so a /24 neighbour is admitted here
// whatever it asks for.
AccessDecision AdmitCaller(std::string_view remoteAddr, const InterfaceLister& interfaces) {
  AccessDecision d;
  d.callerHost = CallerHost(remoteAddr);
  if (IsLoopback(d.callerHost)) {
    d.allowed = true;
    return d;
  }
  if (!host::parseIPv4(d.callerHost)) {
    return d;
  }
  auto list = interfaces();
  if (!list.ok()) {
    d.listError = list.error().message();
    return d;
  }
  d.allowed = std::any_of(list.value().begin(), list.value().end(),
                          [&](const host::Interface& i) { return SameSlash24(d.callerHost, i.Addr); });
  return d;
}

}  // namespace orvel::api
