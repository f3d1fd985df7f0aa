// The store against the environment and hostile files: overrides that must never reach the
// file, credentials that no variable replaces, numbers out of range, writers in two processes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "store_fixture.h"
#include "support/temp_dir.h"

using orvel::testing::ReadFile;
using orvel::testing::ScopedEnv;
using orvel::testing::WriteFile;
namespace config = orvel::config;

namespace {

// Adds a view of the file that bypasses the store's memory, so a test can compare what config
// returns with what was really saved. Parsing throws on a half-written file, which fails the test.
class ConfigEnvTest : public orvel::testing::ConfigStoreTest {
 protected:
  nlohmann::json fileNow() const { return nlohmann::json::parse(ReadFile(path())); }
};

TEST_F(ConfigEnvTest, EnvironmentValuesAreReadButNeverWritten) {
  {
    // These two variables supply the login for the first load, which saves it. The block removes
    // them again, so the second load has to take the account from the file.
    ScopedEnv user("ORVEL_USER", "alice");
    ScopedEnv pass("ORVEL_PASS", "s3cret");
    ASSERT_FALSE(config::LoadLoginConf());
  }
  const std::string stored = fileNow()["password"].get<std::string>();
  config::ResetForTest();

  ScopedEnv password("PASSWORD", "plain-from-container");
  ScopedEnv account("ACCOUNT_NUMBER", "mallory");
  ScopedEnv encryption("ENCRYPTION", "false");
  ScopedEnv port("LOCALUDPPORT", "1234");
  ScopedEnv transfer("FORCEDTRANSFER", "2");
  ASSERT_FALSE(config::LoadLoginConf());

  struct Case {
    const char* key;
    std::string want;
  };
  // The variables are the key names in upper case. The first three keys keep the file's values
  // although PASSWORD, ACCOUNT_NUMBER and ENCRYPTION are set; the last two take the environment's.
  const Case reads[] = {
      {"account_number", "alice"}, {"password", stored}, {"encryption", "true"},
      {"localUDPPort", "1234"},    {"forcedTransfer", "2"},
  };
  for (const auto& c : reads) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(config::GetString(c.key), c.want);
  }
  EXPECT_EQ(config::GetPassword(), "s3cret") << "credential keys are not overridable";

  // A transport switch keeps the other values; the file gets none of the environment's.
  ASSERT_FALSE(config::WriteAdvancedSettings("1", "", "", "", "", "", "n"));
  // A second write through another function; the empty password leaves the stored one in place, as
  // the check on the file shows.
  ASSERT_FALSE(config::WriteOrvelConfig("alice", ""));
  auto file = fileNow();
  EXPECT_EQ(file["forcedtransfer"], "1");
  EXPECT_EQ(file["localudpport"], "");
  EXPECT_EQ(file["account_number"], "alice");
  EXPECT_EQ(file["password"], stored);
  EXPECT_EQ(file["encryption"], "true");
  const std::string text = ReadFile(path());
  for (const char* leaked : {"1234", "plain-from-container", "mallory"}) {
    EXPECT_EQ(text.find(leaked), std::string::npos) << leaked << " written to the file:\n" << text;
  }
  EXPECT_EQ(config::GetString("localUDPPort"), "1234") << "the override still applies after the write";
  // The write put "1" in memory, which beats the variable's 2. The empty localUDPPort written by
  // the same call does not hide its variable, so that key still reads 1234.
  EXPECT_EQ(config::GetInt("forcedTransfer"), 1) << "a value written in memory wins over the environment";
}

TEST_F(ConfigEnvTest, HostileFilesLoadAsErrorsOrZero) {
  struct Case {
    std::string name;
    std::string content;
    bool wantLoadErr;
    std::int64_t wantForced;
  };
  // 1e400 does not fit a double, so the load fails. 1e300 does fit but is beyond int64 and reads
  // as 0, as does 9223372036854775808.0, which is 2^63 and one above the largest int64. 2.9 is cut
  // to 2. The 100000 nested lists must give an error instead of exhausting the stack.
  const Case cases[] = {
      {"number overflow", R"({"forcedTransfer":1e400})", true, 0},
      {"negative overflow", R"({"forcedTransfer":-1e999})", true, 0},
      {"huge float", R"({"forcedTransfer":1e300})", false, 0},
      {"huge negative float", R"({"forcedTransfer":-1e300})", false, 0},
      {"just past int64", R"({"forcedTransfer":9223372036854775808.0})", false, 0},
      {"fraction dropped", R"({"forcedTransfer":2.9})", false, 2},
      {"deep nesting", R"({"forcedTransfer":1,"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
       true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without the reset, the 2 from one case could still be there when the next file fails to
    // load.
    config::ResetForTest();
    auto file = dir_ / "c.json";
    WriteFile(file, c.content);
    orvel::Error err;
    ASSERT_NO_THROW(err = config::LoadConf(file));
    EXPECT_EQ(static_cast<bool>(err), c.wantLoadErr) << (err ? err.message() : "no error");
    EXPECT_EQ(config::GetInt("forcedTransfer"), c.wantForced);
  }
}

TEST_F(ConfigEnvTest, WritersInTwoProcessesNeverFailOrLeaveTemporaryFiles) {
  // Loaded before the fork so that both processes start from the same file and state.
  ASSERT_FALSE(config::LoadLoginConf());
  constexpr int kRounds = 300;
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int failures = 0;
    for (int i = 0; i < kRounds; ++i) {
      failures += config::WriteAdvancedSettings("2", "", "", "", "", "", "n") ? 1 : 0;
    }
    ::_exit(failures == 0 ? 0 : 1);
  }
  int failures = 0;
  for (int i = 0; i < kRounds; ++i) {
    failures += config::WriteAdvancedSettings("1", "", "", "", "", "", "n") ? 1 : 0;
  }
  int status = 0;
  // The child has to be finished before the file and directory are examined, or its writes could
  // still be under way.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(failures, 0) << "writes failed in this process";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writes failed in the other process";
  auto file = fileNow();
  // Whichever process wrote last decides the value, so both are right; a mixed or cut-off file
  // would already have failed to parse.
  EXPECT_TRUE(file["forcedtransfer"] == "1" || file["forcedtransfer"] == "2") << file.dump();
  for (const auto& e : std::filesystem::directory_iterator(dir_ / "res")) {
    EXPECT_EQ(e.path().filename(), "orvelLogin.json") << "left behind: " << e.path();
  }
}

}  // namespace
