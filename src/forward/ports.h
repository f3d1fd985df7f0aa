#pragma once
// The port-list syntax of forward rules: "80", "8000-8002", "80,443,9000-9001". Pure functions.
// Lists come from the cloud: they are checked and counted before anything is expanded, so a
// short text cannot ask for gigabytes of ports or thousands of relays.
#include <cstddef>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace orvel::forward {

// Most ports one list may name: every port once.
inline constexpr std::size_t kMaxListPorts = 65535;
// Most relays one rule may build (protocols times port pairs). Each relay holds a listening
// socket and its own tasks, and a device's descriptor limit is commonly 1024.
inline constexpr std::size_t kMaxRuleRelays = 1024;

// The number of ports the list names (duplicates counted), with the same errors as
// PortsStrToIList; allocates nothing.
Result<std::size_t> CountPorts(std::string_view text);
// Expands a port list in order (duplicates kept); an empty text is an empty list. An empty
// item (",80" or "80,,443") is an error, and so is a list of more than kMaxListPorts ports.
Result<std::vector<int>> PortsStrToIList(std::string_view text);
// One decimal port (one optional sign, no spaces), 1-65535.
Result<int> portStrToi(std::string_view text);

struct PortPair {
  int listen = 0;
  int target = 0;
};
// The listening/target pairs of a rule with `protocols` protocols: the listening list's error,
// else the target list's, else "端口个数不一致" when the counts differ, else the relay-limit
// error when protocols times pairs exceeds kMaxRuleRelays; all found before expanding.
Result<std::vector<PortPair>> RulePortPairs(std::string_view listen, std::string_view target, std::size_t protocols);

}  // namespace orvel::forward
