// URLs: parsing, the Host header and origin, and redirect targets.
#include <charconv>

#include <fmt/format.h>

#include "net/http_client.h"
#include "net/http_exchange.h"

namespace orvel::net {

// The host is stored without brackets, so a colon in it marks an IPv6 address that needs them
// back. The scheme's default port is left out: https on 443 gives example.com, on 8443
// example.com:8443.
std::string Url::Authority() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port != (https ? 443 : 80)) {
    h += ":" + std::to_string(port);
  }
  return h;
}

std::string Url::Origin() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return fmt::format("{}://{}:{}", https ? "https" : "http", h, port);
}

Result<Url> ParseUrl(std::string_view text) {
  // unsigned char matters: as signed values, bytes from 0x80 up would be negative and fail the
  // first test.
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f) {
      return Error("URL holds a space or control character");
    }
  }
  Url u;
  auto l = AsciiLower(text.substr(0, 8));
  if (l.starts_with("http://")) {
    text.remove_prefix(7);
  } else if (l.starts_with("https://")) {
    text.remove_prefix(8);
    u.https = true;
    u.port = 443;
  } else {
    return Error("URL is neither http:// nor https://");
  }
  // Cut before the authority is split off, so a fragment directly after the host does not become
  // part of it.
  text = text.substr(0, text.find('#'));
  auto end = text.find_first_of("/?");
  auto authority = text.substr(0, end);
  if (authority.find('@') != std::string_view::npos) {
    return Error("URL holds user information");
  }
  std::string_view portText;
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) {
      return Error("URL has an unclosed IPv6 address");
    }
    u.host = std::string(authority.substr(1, close - 1));
    Endpoint ep;
    if (!ParseNumeric(u.host, 0, ep) || ep.family() != AF_INET6) {
      return Error("URL has a bad IPv6 address");
    }
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') {
        return Error("URL has junk after the IPv6 address");
      }
      portText = after.substr(1);
      // Refused here because an empty portText later means that no port was given.
      if (portText.empty()) {
        return Error("URL has a bad port");
      }
    }
  } else {
    // The first colon ends the host, so an unbracketed 2001:db8::1 becomes host 2001 with port
    // text db8::1 and is refused below.
    auto colon = authority.find(':');
    u.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      portText = authority.substr(colon + 1);
      if (portText.empty()) {
        return Error("URL has a bad port");
      }
    }
  }
  if (u.host.empty()) {
    return Error("URL has no host");
  }
  if (!portText.empty()) {
    unsigned port = 0;
    auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    // The end pointer check refuses 80x, where from_chars stops after 80.
    if (ec != std::errc() || p != portText.data() + portText.size() || port < 1 || port > 65535) {
      return Error("URL has a bad port");
    }
    u.port = static_cast<std::uint16_t>(port);
  }
  if (end != std::string_view::npos) {
    auto target = text.substr(end);
    // A query straight after the host gets the root path: ?q=1 becomes /?q=1.
    u.target = target[0] == '?' ? "/" + std::string(target) : std::string(target);
  }
  return u;
}

std::string ResolveLocation(const Url& base, std::string_view location) {
  auto l = AsciiLower(location.substr(0, 8));
  if (l.starts_with("http://") || l.starts_with("https://")) {
    return std::string(location);
  }
  std::string origin = base.Origin();
  // Must precede the single-slash test, which would also match and take the new host for a path.
  if (location.starts_with("//")) {
    return (base.https ? "https:" : "http:") + std::string(location);
  }
  if (location.starts_with("/")) {
    return origin + std::string(location);
  }
  // The query goes first, since a slash in it would mislead rfind: with base target /a/b?x=/c,
  // location d resolves to /a/d.
  std::string dir = base.target.substr(0, base.target.find('?'));
  dir = dir.substr(0, dir.rfind('/') + 1);
  return origin + dir + std::string(location);
}

}  // namespace orvel::net
