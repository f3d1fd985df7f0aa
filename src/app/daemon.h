#pragma once
// Daemon mode of the program: the hand-over wait, the start banner, the daemon's run and the
// report of how its local API server ended.
#include <functional>
#include <string>

#include "app/main_app.h"

namespace orvel::app {

struct DaemonDeps {
  MainAppDeps main;
  // Stops the local API server gracefully (used on SIGTERM/SIGINT).
  std::function<void()> shutdown;
};

// Runs the daemon; returns the exit status.
int RunDaemon(DaemonDeps deps);

}  // namespace orvel::app
