#include "net/resolve.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstring>

namespace orvel::net {

std::string Endpoint::Host() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (family() == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&addr)->sin_addr, buf, sizeof buf);
  } else if (family() == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

std::string Endpoint::ToString() const {
  if (family() == AF_INET) {
    return Host() + ":" + std::to_string(ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port));
  }
  if (family() == AF_INET6) {
    return "[" + Host() + "]:" + std::to_string(ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port));
  }
  return "";
}

bool ParseNumeric(std::string_view host, std::uint16_t port, Endpoint& out) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  std::string h(host);
  Endpoint e;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&e.addr);
  if (::inet_pton(AF_INET, h.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    e.len = sizeof(sockaddr_in);
    out = e;
    return true;
  }
  e = Endpoint{};
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&e.addr);
  if (::inet_pton(AF_INET6, h.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    e.len = sizeof(sockaddr_in6);
    out = e;
    return true;
  }
  return false;
}

// Provisional: the C library's resolver, until the NSS-free one lands.
Result<std::vector<Endpoint>> Resolve(std::string_view host, std::uint16_t port, const ResolveOptions& options) {
  Endpoint numeric;
  if (ParseNumeric(host, port, numeric)) {
    if (options.family != AF_UNSPEC && numeric.family() != options.family) {
      return Error("no address of the asked family for " + std::string(host));
    }
    return std::vector<Endpoint>{numeric};
  }
  addrinfo hints{};
  hints.ai_family = options.family;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string h(host);
  if (int rc = ::getaddrinfo(h.c_str(), std::to_string(port).c_str(), &hints, &res); rc != 0) {
    return Error("resolve " + h + ": " + ::gai_strerror(rc));
  }
  std::vector<Endpoint> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    Endpoint e;
    std::memcpy(&e.addr, ai->ai_addr, ai->ai_addrlen);
    e.len = ai->ai_addrlen;
    out.push_back(e);
  }
  ::freeaddrinfo(res);
  if (out.empty()) {
    return Error("resolve " + h + ": no address");
  }
  return out;
}

}  // namespace orvel::net
