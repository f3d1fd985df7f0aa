#pragma once
// The daemon's counters and gauges, and the page GET /metrics serves. Counting is lock-free
// (relaxed atomics), so relays and request paths may count on every connection; Render takes
// only the short locks of the few values that are replaced as a whole (state text, peer paths,
// the list of forward rules), never one a counting path holds. All functions are thread-safe.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/text_writer.h"

namespace orvel::metrics {

class Counter {
 public:
  void Inc(std::uint64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> v_{0};
};

class Gauge {
 public:
  void Add(std::int64_t n) { v_.fetch_add(n, std::memory_order_relaxed); }
  void Set(std::int64_t n) { v_.store(n, std::memory_order_relaxed); }
  std::int64_t Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> v_{0};
};

// Process-wide counters of the connection's life and of the shared HTTP client.
struct DaemonCounters {
  Counter coreStarts;            // VPN core processes started
  Counter coreCrashes;           // core processes that ended without being asked to
  Counter reconnections;         // reconnections begun (one at a time)
  Counter cloudRequestFailures;  // requests of the shared HTTP client that failed
};
DaemonCounters& Daemon();

// What the relays of one forward rule count, by the rule's name and type. The cell outlives
// the relays: rules are rebuilt at every reconnection, and the totals must keep growing.
struct ForwardCounters {
  Counter bytesIn;         // from clients to targets
  Counter bytesOut;        // from targets back to clients
  Counter accepted;        // TCP connections accepted, UDP sessions opened
  Counter refusedByLimit;  // connections or sessions refused by a per-relay or global limit
  Gauge active;            // live TCP connections or UDP sessions
};
// The registered cell of (name, type), made on first use; relays keep the pointer.
std::shared_ptr<ForwardCounters> ForwardRule(std::string_view name, std::string_view type);

// One reply of the local API, counted by its status class (1xx..5xx; other statuses are not).
void CountApiReply(int status);
std::uint64_t ApiReplies(int statusClass);  // 1..5

// The connection state as CoreApp last set it: its code and display text.
void SetState(int code, std::string_view text);
// The paths of the core's peers, one entry per peer ("p2p" for a direct connection). Replaces
// the previous list; at most kMaxPeerPaths distinct paths are kept (the rest count as "other").
void SetPeerPaths(const std::vector<std::string>& paths);
inline constexpr std::size_t kMaxPeerPaths = 16;

// The whole page in the text exposition format (kContentType).
std::string Render();

}  // namespace orvel::metrics
