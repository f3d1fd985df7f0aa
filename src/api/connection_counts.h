#pragma once
// Internal: how many connections the gate lets in, by caller address and in all. Decisions
// only, no sockets: the gate holds its lock around every call.
#include <string>
#include <string_view>
#include <unordered_map>

namespace orvel::api {

// What the per-address connection bound counts by: the caller's host as CallerHost gives
// it, except that an IPv6 caller counts by its /64 ("2001:db8:0:1::/64"), the block one
// machine can pick addresses from at will.
std::string AddressKey(std::string_view callerHost);

// As in GateLimits, which holds the defaults.
struct ConnectionBounds {
  int perAddress = 0;       // concurrent connections of one non-loopback address key
  int perLoopback = 0;      // of one loopback address
  int total = 0;            // all connections
  int loopbackReserve = 0;  // of total, only loopback callers may take
};

class ConnectionCounts {
 public:
  explicit ConnectionCounts(ConnectionBounds bounds) : bounds_(bounds) {}

  // Counts one more connection of key, or answers false (and counts nothing) when a bound
  // is reached. Callers from elsewhere never take the slots kept for loopback, so the CLI
  // and remote commands always get in.
  bool Take(const std::string& key, bool loopback);
  // A connection counted by Take has closed.
  void Release(const std::string& key);
  int Total() const { return total_; }

 private:
  ConnectionBounds bounds_;
  std::unordered_map<std::string, int> perAddress_;
  int total_ = 0;
};

}  // namespace orvel::api
