#pragma once
// What every starter of a child program shares (the command runner, the core launcher, the
// supervisor): finding the program in PATH, and the descriptors the child must not inherit.
#include <string>

#include "util/result.h"

namespace orvel::host {

// A name with a slash is taken as it is (it must be executable); a bare name is looked up in
// the absolute entries of PATH: an empty or relative entry would mean running programs from
// the working directory, which a root daemon never does.
Result<std::string> LookPath(const std::string& program);

// For a child between fork and exec: closes every descriptor above 2 except keep (-1 for
// none) with close_range, falling back to the list in /proc/self/fd and then to a loop up to
// the descriptor limit on kernels without it. Async-signal-safe; returns false only when the
// descriptors could not even be looped over.
bool CloseInheritedDescriptors(int keep) noexcept;

}  // namespace orvel::host
