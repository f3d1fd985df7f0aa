#pragma once
// Daemon mode of the program: the hand-over wait, the start banner, and the daemon's run.
#include <string>

namespace orvel::app {

// Runs the daemon with the given mode word ("SERVICE", "GUI" or ""); returns the exit status.
int RunDaemon(const std::string& mode);

}  // namespace orvel::app
