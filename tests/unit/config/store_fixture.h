#pragma once
// The configuration store of a run directory of the test's own, with no account or password
// in the environment and no autostart hooks; reset before and after every test.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "config/config.h"
#include "support/temp_dir.h"

namespace orvel::testing {

class ConfigStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::ResetForTest();
    config::SetAutostartHooks({});
  }
  void TearDown() override { config::ResetForTest(); }
  // The store's file.
  std::string path() const { return dir_ / "res/orvelLogin.json"; }

  TempDir dir_;
  ScopedEnv runDir_{"ORVEL_DEBUG_RUN_DIR", dir_.path()};
  ScopedEnv user_{"ORVEL_USER", std::nullopt};
  ScopedEnv pass_{"ORVEL_PASS", std::nullopt};
};

}  // namespace orvel::testing
