#pragma once
// Name resolution for every outgoing connection. It must work in a static program on a host
// without the C library's name-service modules (OpenWrt, an Alpine container, a bare chroot),
// so it reads /etc/hosts and /etc/resolv.conf itself and never goes through NSS.
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace orvel::net {

struct Endpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;

  int family() const { return addr.ss_family; }
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&addr); }
  // "1.2.3.4:80", "[::1]:80".
  std::string ToString() const;
  // The address alone: "1.2.3.4", "::1".
  std::string Host() const;
};

struct ResolveOptions {
  int family = AF_UNSPEC;  // AF_INET or AF_INET6 to ask for one family only
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::stop_token stop;  // a stop request ends the look-up with an error
};

// A numeric address (IPv4, or IPv6 with or without brackets) without any look-up.
bool ParseNumeric(std::string_view host, std::uint16_t port, Endpoint& out);

// The addresses of host (a name or a numeric address) with port set, in the order the
// answers give them, IPv4 first when both families answer. An error when nothing is found,
// the deadline passes or stop is requested; its message names the host.
Result<std::vector<Endpoint>> Resolve(std::string_view host, std::uint16_t port, const ResolveOptions& options = {});

}  // namespace orvel::net
