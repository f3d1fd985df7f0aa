#pragma once
#include <cstddef>
#include <string>

#include "util/result.h"

namespace orvel {

// The file's text, cut at `limit` bytes. A read that fails part-way (a /proc entry of a
// process that exited meanwhile gives ESRCH, a directory gives EISDIR) is an error, never an
// exception and never the part read so far.
Result<std::string> ReadFileUpTo(const std::string& path, std::size_t limit);

}  // namespace orvel
