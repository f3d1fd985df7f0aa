#pragma once
// What the cloud client suites share: one devcloud process per suite on loopback, the orvel
// log in the suite's folder at debug level (so the debug-only dumps of answers run too), and a
// fixed host and account for the clients.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "cloud/login.h"
#include "cloud/queries.h"
#include "devcloud/testing/devcloud_process.h"
#include "log/log.h"

namespace orvel::cloud {

// Suite names its temporary folder (static constexpr char kFolder[]) and the state every
// test starts from (static nlohmann::json StartState()). Each test finds the cloud in that
// state, without faults, and ORVEL_API_URL pointing at it.
template <class Suite>
class DevcloudSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::filesystem::temp_directory_path() / (std::string(Suite::kFolder) + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "state.json") << Suite::StartState().dump();
    std::string error;
    cloud_ = devcloud::testing::DevcloudProcess::Start(ORVEL_BUILD_DIR "/devcloud", (dir_ / "state.json").string(), {},
                                                       error)
                 .release();
    ASSERT_NE(cloud_, nullptr) << error;
    log::Options opts;
    opts.filePath = (dir_ / "orvel.log").string();
    opts.threshold = log::Level::Debug;
    log::Configure(opts);
  }
  static void TearDownTestSuite() {
    delete cloud_;
    cloud_ = nullptr;
    log::Configure(log::Options{});
    std::filesystem::remove_all(dir_);
  }
  void SetUp() override {
    ASSERT_NE(cloud_, nullptr);
    ::setenv("ORVEL_API_URL", cloud_->BaseURL().c_str(), 1);
    ASSERT_TRUE(cloud_->SetState(Suite::StartState()));
    ASSERT_TRUE(cloud_->ClearFaults());
  }
  void TearDown() override { ::unsetenv("ORVEL_API_URL"); }

  static std::string LogText() {
    log::Flush();
    std::ifstream in(dir_ / "orvel.log", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  static inline std::filesystem::path dir_;
  static inline devcloud::testing::DevcloudProcess* cloud_ = nullptr;
};

// A Debian host "test-host" whose LAN interface is eth0, 192.168.1.23/24.
inline LoginEnv FixedHost() {
  LoginEnv env;
  env.localInterface = [] {
    return Result<host::Interface>(host::Interface{"eth0", "192.168.1.23", "02:aa:bb:cc:dd:ee", "255.255.255.0",
                                                   "192.168.1.0/24"});
  };
  env.hostname = [] { return Result<std::string>(std::string("test-host")); };
  env.osType = [] { return host::OSType::Debian; };
  return env;
}

// Queries as the given account; with now, on a clock the test moves.
inline QueryEnv AccountEnv(const std::string& account, const std::string& password,
                           std::chrono::steady_clock::time_point* now = nullptr) {
  QueryEnv env;
  env.account = [account] { return account; };
  env.password = [password] { return password; };
  if (now != nullptr) {
    env.clock = [now] { return *now; };
  }
  return env;
}

}  // namespace orvel::cloud
