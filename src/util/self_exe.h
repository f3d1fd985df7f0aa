#pragma once
// The path of our own executable, for starting a successor (restart, `orvel start`).
#include <string>
#include <string_view>

#include "util/result.h"

namespace orvel {

// The file the running program was started from, as a path that can be executed now.
// An installed update renames a new file over the old one; the kernel then reports the
// link as "<path> (deleted)", and the path itself names the new program, which is the
// one to start. An error when nothing executable is at that path any more.
Result<std::string> SelfExecutable();

// The same decision over a link text (as read from /proc/self/exe): strips the
// " (deleted)" mark and checks that the path is an executable file.
Result<std::string> ExecutableFromLink(std::string_view link);

}  // namespace orvel
