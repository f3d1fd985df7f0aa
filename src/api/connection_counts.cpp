/*
 * Counts connections under a text key that AddressKey builds, checking the key's own bound and the
 * overall one before Take changes either count; Release undoes one successful Take.
 */
#include "api/connection_counts.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "api/access.h"

namespace orvel::api {

std::string AddressKey(std::string_view callerHost) {
  std::string host(callerHost);
  if (IsLoopback(host)) {
    return host;
  }
  in6_addr a{};
  if (host.find(':') == std::string::npos || ::inet_pton(AF_INET6, host.c_str(), &a) != 1) {
    return host;
  }
  // Clears the low 64 bits, so 2001:db8::5 and 2001:db8::9 share one key.
  std::memset(a.s6_addr + 8, 0, 8);
  char text[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET6, &a, text, sizeof text) == nullptr) {
    return host;
  }
  return std::string(text) + "/64";
}

bool ConnectionCounts::Take(const std::string& key, bool loopback) {
  int limit = loopback ? bounds_.perLoopback : bounds_.perAddress;
  // With total 768 and reserve 64, other callers are refused once 704 connections are open,
  // loopback ones included.
  int totalLimit =
      loopback ? bounds_.total : bounds_.total - std::clamp(bounds_.loopbackReserve, 0, bounds_.total);
  auto it = perAddress_.find(key);
  int count = it == perAddress_.end() ? 0 : it->second;
  if (total_ >= totalLimit || count >= limit) {
    return false;
  }
  ++perAddress_[key];
  ++total_;
  return true;
}

void ConnectionCounts::Release(const std::string& key) {
  auto it = perAddress_.find(key);
  // Erasing at zero keeps the map to addresses with open connections.
  if (it != perAddress_.end() && --it->second <= 0) {
    perAddress_.erase(it);
  }
  --total_;
}

}  // namespace orvel::api
