#pragma once
// MainApp: the daemon. Run creates the single CoreApp, starts the background tasks and then
// serves the local API in the calling thread until the server stops.
#include <functional>
#include <memory>
#include <string>

#include "app/core_app.h"
#include "util/result.h"

namespace orvel::app {

struct MainAppDeps {
  CoreAppDeps core;
  // Serves the local API; returns the server's terminating error.
  std::function<Error(const std::string& host, int port)> serve;
  // Applies the start-at-boot setting (the autostart module); nothing when empty.
  std::function<void()> setAutoStart;
  // Starts the remote-command subscription; nothing when empty.
  std::function<void(std::shared_ptr<CoreApp>)> startSubscription;
  std::string mode;  // the second command-line argument ("SERVICE", "GUI" or "")
  bool periodicChecks = true;
};

class MainApp {
 public:
  std::string Host = "0.0.0.0";
  int Port = 7725;

  explicit MainApp(MainAppDeps deps) : deps_(std::move(deps)) {}
  Error Run();

 private:
  void bootTask(const std::shared_ptr<CoreApp>& app);
  MainAppDeps deps_;
  std::jthread scheduler_;
  std::jthread keepAlive_;
};

// Synology only: load the TUN module.
void InitEnv();
// Removes stray copies of the program; mode is the mode word.
Error killMain(const std::string& mode);

}  // namespace orvel::app
