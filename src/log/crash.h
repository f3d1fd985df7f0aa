#pragma once
// Process-wide crash capture: an uncaught exception (or a fatal signal) is logged with its
// stack and appended to crash_log.txt in the working directory; then the process aborts.
#include <string>
#include <string_view>

namespace orvel::log {

void SetupGlobalPanicHandler();
// Appends "[YYYY-MM-DD HH:MM:SS] text\n" to crash_log.txt (0644); false when it cannot.
bool AppendCrashLog(std::string_view text);

}  // namespace orvel::log
