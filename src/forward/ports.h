#pragma once
// The port-list syntax of forward rules: "80", "8000-8002", "80,443,9000-9001". Pure functions.
#include <string_view>
#include <vector>

#include "util/result.h"

namespace orvel::forward {

// Expands a port list in order (duplicates kept); an empty text is an empty list.
Result<std::vector<int>> PortsStrToIList(std::string_view text);
// One decimal port (optional sign, no spaces), 1-65535.
Result<int> portStrToi(std::string_view text);

}  // namespace orvel::forward
