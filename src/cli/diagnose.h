#pragma once
// `orvel diagnose`: what this host gives the daemon, checked one thing a line, with what to do
// about each failure. It only looks: nothing is created, started or changed on the host.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/cli.h"
#include "util/host_paths.h"

namespace orvel::cli {

struct DiagnoseCheck {
  std::string name;   // the key in the JSON document: "daemon", "core", ...
  std::string title;  // shown at the start of the line
  bool ok = false;
  std::string detail;  // what was found
  std::string fix;     // what to do; empty when ok
  nlohmann::json facts = nlohmann::json::object();  // the check's own keys in the JSON document
};

// Where the checks look; Default() gives this host's.
struct DiagnoseEnv {
  HostPaths paths = HostPaths::Default();
  std::string runDir;   // lib/ and res/ below it (never created here)
  std::string apiUrl;   // the cloud API base address the program uses
  std::string program;  // our own executable, whose size an update needs twice over
  std::string tunDevice = "/dev/net/tun";
  int port = 7725;
  std::chrono::milliseconds cloudLimit{15000};  // resolution and the whole exchange
  static DiagnoseEnv Default();
};

// The clock may be this far from the cloud's.
inline constexpr std::int64_t kMaxClockSkewSeconds = 60;

// Seconds since the epoch of an HTTP date in its required form ("Sun, 06 Nov 1994 08:49:37
// GMT"); nullopt for anything else.
std::optional<std::int64_t> ParseHttpDate(std::string_view text);

// What the stored configuration (the text of res/orvelLogin.json) sets up that needs iptables
// and ip: network sharing (a non-empty "linkSharing" list; keys match without regard to case,
// as in the store).
struct RoutingNeeds {
  bool sharing = false;
  bool routes = false;  // the running daemon's configuration: route mode or routed subnets
  bool Any() const { return sharing || routes; }
};
RoutingNeeds RoutingNeedsOf(std::string_view storedConfig);
// Adds what the running daemon's /open/v1/info answer (its text) says: route mode or routed
// subnets, which come from the cloud and are not stored.
void AddDaemonRoutingNeeds(std::string_view infoAnswer, RoutingNeeds& needs);

// Bytes an update needs in the run directory: the new program beside the old one, twice the
// program's size.
std::uint64_t UpdateSpaceNeeded(std::uint64_t programSize);

// One line: "✓ title：detail" or "✗ title：detail；处理：fix".
std::string DiagnoseLine(const DiagnoseCheck& check);
// {"ok": ..., "version": ..., "run_dir": ..., "checks": [...]} (keys in docs/cli.md).
nlohmann::json DiagnoseDocument(const std::vector<DiagnoseCheck>& checks, const std::string& runDir);

// The eight checks, in order.
std::vector<DiagnoseCheck> RunDiagnose(const DiagnoseEnv& env);

// The command's action: lines (or the JSON document with --json); an error, so status 1,
// unless every check passed.
Error ActionDiagnose(const CommandContext& ctx);

}  // namespace orvel::cli
