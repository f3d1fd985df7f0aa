#pragma once
// Process-wide crash capture. An uncaught exception is logged with its stack and appended to
// crash_log.txt in the working directory; then the process aborts. A fatal signal (SIGSEGV,
// SIGBUS, SIGFPE, SIGILL) appends the same kind of entry with raw frames to crash_log.txt
// using only async-signal-safe calls (it may strike inside malloc or the logger), then ends
// the process by that signal.
#include <string>
#include <string_view>

namespace orvel::log {

// Call once, early, from the main thread: it holds the working directory open for the
// crash file.
void SetupGlobalPanicHandler();
// Appends "[YYYY-MM-DD HH:MM:SS] text\n" to crash_log.txt (0644); false when it cannot.
bool AppendCrashLog(std::string_view text);

}  // namespace orvel::log
