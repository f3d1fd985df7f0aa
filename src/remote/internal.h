#pragma once
// Internal to the remote module.
#include <string_view>

#include "remote/remote.h"

namespace orvel::remote {

// Writes one line to standard output (or deps.out), whole.
void WriteOut(const CommandDeps& deps, std::string_view line);

}  // namespace orvel::remote
