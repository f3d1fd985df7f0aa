/*
 * Keeps the process-wide metrics in one registry and turns them into a text page. Plain counts are
 * atomics bumped in place, while the state, the peer paths and the table of forward rules each
 * have their own mutex. Render copies each of these out under its lock and formats after releasing
 * it, never holding two locks at once, so the page is not a snapshot of a single instant. For each
 * metric it calls Family first and then Sample, because TextWriter files samples under the latest
 * family.
 */
#include "metrics/metrics.h"

#include <map>
#include <mutex>
#include <utility>

#include "build_config.h"
#include "build_revision.h"

namespace orvel::metrics {
namespace {

// Never destroyed: detached relay and request tasks may still count while the process exits.
struct Registry {
  DaemonCounters daemon;
  // Index is the status class minus one: 2xx replies are in slot 1.
  Counter apiReplies[5];

  std::mutex stateMu;  // guards below
  std::int64_t stateCode = 0;
  std::string stateText;
  // False until the first SetState; until then Render leaves out orvel_state_info and shows code
  // 0.
  bool stateKnown = false;

  std::mutex peersMu;  // guards below
  // Number of peers by path name.
  std::map<std::string, std::int64_t> peerPaths;

  std::mutex forwardMu;  // guards below; relays never take it (they hold their cell)
  std::map<std::pair<std::string, std::string>, std::shared_ptr<ForwardCounters>> forward;
};

Registry& registry() {
  // Initialisation of a local static is thread-safe, so any thread may be the first to count.
  static auto* r = new Registry();
  return *r;
}

// In bytes, so the cut may split a UTF-8 character; the writer replaces the broken rest when the
// label is rendered.
constexpr std::size_t kMaxPathLength = 64;

}  // namespace

DaemonCounters& Daemon() { return registry().daemon; }

std::shared_ptr<ForwardCounters> ForwardRule(std::string_view name, std::string_view type) {
  auto& r = registry();
  std::lock_guard lock(r.forwardMu);
  // For a new key operator[] inserts a null pointer, which is filled before the lock is released,
  // so Render never meets an empty cell. Entries are not erased, so a rule that is rebuilt with
  // the same name and type gets its old totals back.
  auto& cell = r.forward[{std::string(name), std::string(type)}];
  if (!cell) {
    cell = std::make_shared<ForwardCounters>();
  }
  return cell;
}

void CountApiReply(int status) {
  // 404 / 100 is 4, which goes to slot 3, "4xx". A status such as 0 or 600 falls outside the range
  // and is dropped.
  int cls = status / 100;
  if (cls >= 1 && cls <= 5) {
    registry().apiReplies[cls - 1].Inc();
  }
}

std::uint64_t ApiReplies(int statusClass) {
  return statusClass >= 1 && statusClass <= 5 ? registry().apiReplies[statusClass - 1].Value() : 0;
}

void SetState(int code, std::string_view text) {
  auto& r = registry();
  // Code and text change under one lock, so a reader cannot pair a new code with the old text.
  std::lock_guard lock(r.stateMu);
  r.stateCode = code;
  r.stateText = text;
  r.stateKnown = true;
}

void SetPeerPaths(const std::vector<std::string>& paths) {
  // Built before the lock is taken, which then covers only the move.
  std::map<std::string, std::int64_t> counts;
  for (const auto& p : paths) {
    // The core names the path; keep what it says, but bounded in length and in variety.
    std::string key = p.empty() ? "unknown" : p.substr(0, kMaxPathLength);
    // One place is held back for "other": with a limit of 16, the first 15 distinct paths keep
    // their names and a further new one is counted as "other". Paths already in the map go on
    // counting under their own name.
    if (counts.count(key) == 0 && counts.size() >= kMaxPeerPaths - 1 && key != "other") {
      key = "other";
    }
    ++counts[key];
  }
  auto& r = registry();
  std::lock_guard lock(r.peersMu);
  r.peerPaths = std::move(counts);
}

std::string Render() {
  auto& r = registry();
  TextWriter w;
  w.Family("orvel_build_info", Type::Gauge, "Version and source revision of this program.");
  // The explicit type selects the overload; a plain 1 would convert equally well to the signed,
  // unsigned and double versions and not compile.
  w.Sample({{"version", build::kVersion}, {"revision", build::kRevision}}, std::int64_t{1});

  std::int64_t stateCode;
  std::string stateText;
  bool stateKnown;
  {
    std::lock_guard lock(r.stateMu);
    stateCode = r.stateCode;
    stateText = r.stateText;
    stateKnown = r.stateKnown;
  }
  w.Family("orvel_state", Type::Gauge,
           "Connection state code: 7 connected, 8 online, 14 reconnecting, 16 closed by hand; "
           "orvel_state_info carries its display text.");
  w.Sample(Labels{}, stateCode);
  if (stateKnown) {
    std::string code = std::to_string(stateCode);
    w.Family("orvel_state_info", Type::Gauge, "The connection state with its display text; always 1.");
    w.Sample({{"code", code}, {"text", stateText}}, std::int64_t{1});
  }

  const auto& d = r.daemon;
  w.Family("orvel_core_starts_total", Type::Counter, "VPN core processes started.");
  w.Sample(Labels{}, d.coreStarts.Value());
  w.Family("orvel_core_crashes_total", Type::Counter, "VPN core processes that ended without being asked to stop.");
  w.Sample(Labels{}, d.coreCrashes.Value());
  w.Family("orvel_reconnections_total", Type::Counter, "Reconnections begun.");
  w.Sample(Labels{}, d.reconnections.Value());
  w.Family("orvel_cloud_request_failures_total", Type::Counter,
           "Requests of the shared HTTP client (cloud API, update manifest and files, other devices) that failed.");
  w.Sample(Labels{}, d.cloudRequestFailures.Value());

  std::map<std::string, std::int64_t> peers;
  {
    std::lock_guard lock(r.peersMu);
    peers = r.peerPaths;
  }
  w.Family("orvel_peers", Type::Gauge, "Peers the VPN core reports, by path (p2p: direct).");
  // Without peers the family has its header lines but no samples.
  for (const auto& [path, n] : peers) {
    w.Sample({{"path", path}}, n);
  }

  w.Family("orvel_api_requests_total", Type::Counter, "Replies of the local API, by status class.");
  static constexpr const char* kClasses[] = {"1xx", "2xx", "3xx", "4xx", "5xx"};
  // All five classes are written, zeros included, so each series exists before its first reply.
  for (int i = 0; i < 5; ++i) {
    w.Sample({{"code", kClasses[i]}}, r.apiReplies[i].Value());
  }

  std::vector<std::pair<std::pair<std::string, std::string>, std::shared_ptr<ForwardCounters>>> rules;
  {
    std::lock_guard lock(r.forwardMu);
    // Copies the pointers, not the counts: the cells stay alive without the lock, and their
    // atomics are read later, while formatting.
    rules.assign(r.forward.begin(), r.forward.end());
  }
  // Walks all rules once per family, because the text format wants the samples of one metric
  // together under its header.
  auto each = [&](auto&& sample) {
    for (const auto& [key, cell] : rules) {
      sample(Labels{{"name", key.first}, {"type", key.second}}, *cell);
    }
  };
  w.Family("orvel_forward_bytes_total", Type::Counter,
           "Bytes relayed by the port forwards of a rule: in from clients to targets, out back to clients "
           "(TCP counts a connection's bytes when it ends).");
  // Takes its labels by value because it changes them: the direction is appended last, so back()
  // is that pair and can be switched from "in" to "out" for the second sample.
  each([&](Labels labels, const ForwardCounters& c) {
    labels.emplace_back("direction", "in");
    w.Sample(labels, c.bytesIn.Value());
    labels.back().second = "out";
    w.Sample(labels, c.bytesOut.Value());
  });
  w.Family("orvel_forward_active", Type::Gauge, "Live TCP connections or UDP sessions of a forward rule.");
  each([&](const Labels& labels, const ForwardCounters& c) { w.Sample(labels, c.active.Value()); });
  w.Family("orvel_forward_accepted_total", Type::Counter,
           "TCP connections accepted or UDP sessions opened by a forward rule.");
  each([&](const Labels& labels, const ForwardCounters& c) { w.Sample(labels, c.accepted.Value()); });
  w.Family("orvel_forward_refused_total", Type::Counter,
           "Connections or UDP sessions a forward rule refused because a connection or session limit was reached.");
  each([&](const Labels& labels, const ForwardCounters& c) { w.Sample(labels, c.refusedByLimit.Value()); });
  return w.Take();
}

}  // namespace orvel::metrics
