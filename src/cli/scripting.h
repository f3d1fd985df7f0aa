#pragma once
// The command line for scripts: `status --json`, `list --json`, `wait` and `completion`.
// The documents and the exit statuses are decided here from what the daemon answered, without
// I/O, so they can be checked case by case; docs/cli.md describes both for users.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/cli.h"
#include "util/result.h"

namespace orvel::cli {

// Exit statuses of the --json forms and of wait. 1 stays "the command failed" and 3 the
// parser's unknown command, so neither is reused.
inline constexpr int kExitOK = 0;
inline constexpr int kExitUsage = 2;       // a bad option value
inline constexpr int kExitNotRunning = 4;  // nothing listens on the API's port
inline constexpr int kExitNotOnline = 5;   // the daemon runs but the device is not online
inline constexpr int kExitNoAnswer = 6;    // the daemon runs but gave no usable answer

inline constexpr std::chrono::seconds kDefaultWaitTimeout{60};
inline constexpr std::chrono::milliseconds kWaitPollInterval{500};

// What `status --json` learnt from the daemon. JSON values are the `data` of the replies as
// they came (null when not asked or not usable).
struct StatusFacts {
  bool running = false;
  std::optional<bool> loggedIn;     // /v1/is/login: unknown when the cloud could not tell
  nlohmann::json info;              // /open/v1/info
  nlohmann::json devices;           // /open/v1/client/list
  std::optional<std::string> error; // the first failed exchange's message
};
nlohmann::ordered_json StatusDocument(const StatusFacts& facts);
int StatusExit(const nlohmann::ordered_json& statusDocument);

struct ListFacts {
  bool running = false;
  nlohmann::json devices;  // the list's `data` (an array when the daemon gave one)
  std::optional<std::string> error;
};
nlohmann::ordered_json ListDocument(const ListFacts& facts);
int ListExit(const nlohmann::ordered_json& listDocument);

// "p2p" or "relayed" from a list entry's linkType; null where the core does not say.
nlohmann::json PathOfLinkType(std::string_view linkType);

// The value of `wait --timeout`: seconds, a whole or decimal number from 0 up to one day.
Result<std::chrono::milliseconds> ParseWaitTimeout(std::string_view text);

// The completion script of shell ("bash", "zsh" or "fish") for the commands and options of
// table; an error names an unknown shell.
Result<std::string> CompletionScript(std::string_view shell, const std::vector<Command>& table);

// Actions (wired in by InstallActions).
Error StatusJSON(const CommandContext& ctx);
Error ListJSON(const CommandContext& ctx);
Error ActionWait(const CommandContext& ctx);
Error ActionCompletion(const CommandContext& ctx);

}  // namespace orvel::cli
