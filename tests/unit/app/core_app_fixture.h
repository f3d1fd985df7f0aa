#pragma once
// A daemon-like environment for CoreApp tests: a run directory with a fresh store, the log at
// debug level in a file the test reads, a cloud address nobody answers on loopback, recorded
// host steps (Steps) and fast timings.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/core_app.h"
#include "config/config.h"
#include "log/log.h"
#include "support/recording_host_steps.h"
#include "support/temp_dir.h"

namespace orvel::testing {

template <class Steps = RecordingHostSteps>
class CoreAppFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    config::ResetForTest();
    ASSERT_FALSE(config::LoadLoginConf());
    orvel::log::Options o;
    o.filePath = dir_ / "res/orvel.log";
    o.threshold = orvel::log::Level::Debug;
    orvel::log::Configure(o);
    deps_.host = steps_;
    deps_.timings.loginPoll = std::chrono::milliseconds(20);
    deps_.timings.coreFileWaitStep = std::chrono::milliseconds(10);
    deps_.timings.reconnectMinClose = std::chrono::milliseconds(10);
    deps_.timings.manualHoldPoll = std::chrono::milliseconds(10);
    deps_.stopCores.timings.stopPoll = std::chrono::milliseconds(10);
  }
  // Stops every app and its core, joins the test's threads, and lets background tasks see the
  // stop signal before the folder goes.
  void TearDown() override {
    for (auto& app : apps_) {
      app->Done().Raise();
      if (auto cmd = app->CoreAppCmd()) {
        cmd->Kill();
      }
    }
    for (auto& t : threads_) {
      if (t.joinable()) {
        t.join();
      }
    }
    std::this_thread::sleep_for(settle_);
    orvel::log::Configure({});
    config::ResetForTest();
  }
  std::shared_ptr<orvel::app::CoreApp> make() {
    auto app = std::make_shared<orvel::app::CoreApp>(deps_);
    apps_.push_back(app);
    return app;
  }
  std::string log() {
    orvel::log::Flush();
    return ReadFile(dir_ / "res/orvel.log");
  }

  TempDir dir_;
  ScopedEnv runDir_{"ORVEL_DEBUG_RUN_DIR", dir_.path()};
  ScopedEnv api_{"ORVEL_API_URL", "http://127.0.0.1:9"};
  std::shared_ptr<Steps> steps_ = std::make_shared<Steps>();
  orvel::app::CoreAppDeps deps_;
  std::vector<std::shared_ptr<orvel::app::CoreApp>> apps_;
  std::vector<std::thread> threads_;  // the test's own, ending once the apps stop
  std::chrono::milliseconds settle_{100};
};

}  // namespace orvel::testing
