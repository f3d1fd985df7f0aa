#pragma once
// MainApp: the daemon. Run creates the single CoreApp, binds the local API port, starts the
// background tasks and then serves the local API in the calling thread until the server stops.
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "app/checks.h"
#include "app/core_app.h"
#include "core/process.h"
#include "util/result.h"

namespace orvel::app {

struct MainAppDeps {
  CoreAppDeps core;
  // Binds the local API's address; nothing when empty. A failure ends Run before any
  // background task starts, so a second copy started by mistake changes nothing on the host.
  std::function<Error(const std::string& host, int port)> bind;
  // Serves the local API; returns the server's terminating error.
  std::function<Error(const std::string& host, int port)> serve;
  // Applies the start-at-boot setting (the autostart module); nothing when empty.
  std::function<void()> setAutoStart;
  // Starts the remote-command subscription; nothing when empty.
  std::function<void(std::shared_ptr<CoreApp>)> startSubscription;
  // Removes stray copies of the program (the mode word is its argument); killMain when empty.
  std::function<void(const std::string& mode)> killStrays;
  std::string mode;  // the second command-line argument ("SERVICE", "GUI" or "")
  bool periodicChecks = true;
  CheckOptions checks;
};

// Not copyable; destroying it asks the background tasks to end but never waits for them (a
// keep-alive ping or a cloud request in flight must not hold up the daemon's exit).
class MainApp {
 public:
  std::string Host = "0.0.0.0";
  int Port = 7725;

  explicit MainApp(MainAppDeps deps) : deps_(std::move(deps)) {}
  ~MainApp();
  MainApp(const MainApp&) = delete;
  MainApp& operator=(const MainApp&) = delete;
  Error Run();

 private:
  MainAppDeps deps_;
  std::stop_source stop_;
};

// Synology only: load the TUN module.
void InitEnv();
// The programs a stray copy may be: this daemon (its executable and the name "orvel"), the
// core, the service supervisor and the desktop console, by exact name or executable path.
core::OwnProgram StrayCopies();
// Removes stray copies of the program; mode is the mode word.
Error killMain(const std::string& mode);

}  // namespace orvel::app
