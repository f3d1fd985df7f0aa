// Socket helpers of the UDP relay: addresses as text, buffer sizes, name lookup.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <cstring>
#include <string>

#include "forward/udp_internal.h"
#include "net/resolve.h"

namespace orvel::forward::udp {

std::string sockaddrText(const sockaddr* sa, socklen_t len) {
  char host[INET6_ADDRSTRLEN] = "";
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      ::inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], host, sizeof host);
      return fmt::format("{}:{}", host, ntohs(in6->sin6_port));
    }
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(in6->sin6_port));
  }
  return "<unknown>";
}

std::string socketName(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return rc == 0 ? sockaddrText(reinterpret_cast<sockaddr*>(&ss), len) : std::string("<nil>");
}

void setBuffers(int fd, int bytes) {
  // The FORCE variants pass the system maximum when we hold the right to; plain ones are capped.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes) != 0) {
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
  }
}

Result<Resolved> resolveUdp(const std::string& host, int port, int family, bool passive) {
  if (port < 0 || port > 65535) {
    return Error(fmt::format("invalid port {}", port));
  }
  Resolved r;
  if (host.empty()) {
    // No host: every local address to listen on, or loopback to send to (IPv4 unless IPv6 is asked).
    if (family == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&r.addr);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(static_cast<std::uint16_t>(port));
      in6->sin6_addr = passive ? in6addr_any : in6addr_loopback;
      r.len = sizeof(sockaddr_in6);
    } else {
      auto* in = reinterpret_cast<sockaddr_in*>(&r.addr);
      in->sin_family = AF_INET;
      in->sin_port = htons(static_cast<std::uint16_t>(port));
      in->sin_addr.s_addr = htonl(passive ? INADDR_ANY : INADDR_LOOPBACK);
      r.len = sizeof(sockaddr_in);
    }
    return r;
  }
  // Numeric addresses (the usual case) come back at once; a name goes to the hosts file and DNS.
  net::ResolveOptions options;
  options.family = family;
  auto found = net::Resolve(host, static_cast<std::uint16_t>(port), options);
  if (!found.ok()) {
    return found.error();
  }
  const auto& first = found->front();
  std::memcpy(&r.addr, &first.addr, first.len);
  r.len = first.len;
  return r;
}

std::pair<std::string, int> splitTarget(const std::string& address) {
  auto colon = address.rfind(':');
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  int port = 0;
  try {
    port = std::stoi(address.substr(colon + 1));
  } catch (...) {
    port = 0;
  }
  return {host, port};
}

}  // namespace orvel::forward::udp
