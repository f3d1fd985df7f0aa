#pragma once
#include <cstddef>
#include <string>

#include "util/result.h"

namespace orvel {

// The whole file, cut at `limit` bytes. A read that fails part-way (a /proc entry of a process
// that exited meanwhile gives ESRCH, a directory gives EISDIR) is an error here, never an
// exception, and never a text shortened without a word.
Result<std::string> ReadFileUpTo(const std::string& path, std::size_t limit);

}  // namespace orvel
