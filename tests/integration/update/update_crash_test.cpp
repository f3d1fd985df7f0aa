// Kills the program at each step of parking and of installing an update, then starts the
// executable as the next start would: it is always whole and runnable, and it ends up as the
// old program (parking cut short) or the new one (anything later).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stop_token>

#include "host/command_runner.h"
#include "support/temp_dir.h"
#include "update/update.h"

namespace {

namespace fs = std::filesystem;
using orvel::testing::TempDir;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class UpdateCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "the program refuses to run without root";
    }
    old_ = readAll(std::string(ORVEL_BUILD_DIR) + "/orvel");
    ASSERT_FALSE(old_.empty());
    // The published program: the same one with bytes appended that prove which file runs.
    fresh_ = old_ + "\nORVEL-CRASH-TEST-5.2.0\n";
  }

  void Fresh() {
    dir_ = std::make_unique<TempDir>();
    fs::create_directories(*dir_ / "bin");
    exe_ = *dir_ / "bin/orvel";
    write(exe_, old_);
    download_ = *dir_ / "orvel_update_5.2.0";
    write(download_, fresh_);
  }

  static void write(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    ::chmod(path.c_str(), 0755);
  }

  // Runs the step tool; kills it (SIGKILL) when it reports reaching stopAt. True when it
  // was killed there.
  bool RunToolUntil(std::vector<std::string> args, const std::string& stopAt) {
    std::vector<std::string> argv = {UPDATE_STEP_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(stopAt);
    std::stop_source killer;
    bool reached = false;
    orvel::host::CommandSpec spec;
    spec.argv = argv;
    spec.timeout = std::chrono::seconds(60);
    spec.stop = killer.get_token();
    spec.onLine = [&](std::string_view line, bool) {
      if (line == "AT " + stopAt) {
        reached = true;
        killer.request_stop();
      }
    };
    auto r = orvel::host::SystemRunner()->Run(spec);
    if (stopAt == "-") {
      EXPECT_EQ(r.exitCode, 0) << r.Output();
      return false;
    }
    EXPECT_TRUE(r.cancelled) << "not killed at " << stopAt << ": " << r.Output();
    return reached;
  }

  bool Park(const std::string& stopAt) {
    auto sum = orvel::update::FileDigest(download_, "md5");
    EXPECT_TRUE(sum.ok());
    return RunToolUntil({"park", exe_, download_, sum.value(), orvel::update::getPlatformKey()}, stopAt);
  }

  // The next start of the program: `orvel version` installs a parked update first.
  void NextStartRuns() {
    orvel::host::CommandSpec spec;
    spec.argv = {"env", "ORVEL_DEBUG_RUN_DIR=" + (*dir_ / "run"), exe_, "version"};
    spec.timeout = std::chrono::seconds(60);
    auto r = orvel::host::SystemRunner()->Run(spec);
    EXPECT_EQ(r.exitCode, 0) << r.Output();
    ASSERT_FALSE(r.stdoutLines.empty());
    EXPECT_EQ(r.stdoutLines.back(), "5.1.5");
  }

  // The executable is exactly one of the two programs.
  void ExpectWhole(const std::string& want, const char* which) {
    std::string bytes = readAll(exe_);
    EXPECT_TRUE(bytes == old_ || bytes == fresh_) << "executable is neither program (" << bytes.size() << " bytes)";
    EXPECT_TRUE(bytes == want) << "want the " << which << " program";
    struct stat st{};
    ASSERT_EQ(::stat(exe_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0111, 0111u) << "not executable";
  }

  void ExpectNothingPending() {
    for (const char* name : {"bin/.orvel_update_info.json", "bin/.orvel_update_pending", "bin/orvel.backup"}) {
      EXPECT_FALSE(fs::exists(*dir_ / name)) << name << " left behind";
    }
  }

  std::string old_, fresh_, exe_, download_;
  std::unique_ptr<TempDir> dir_;
};

TEST_F(UpdateCrashTest, KilledWhileParking) {
  using namespace orvel::update;
  struct Case {
    std::string_view step;
    bool installedAtNextStart;
  };
  const Case cases[] = {
      {kStepPendingWritten, false},
      {kStepPendingRenamed, false},
      {kStepInfoWritten, false},
      {kStepParked, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.step));
    Fresh();
    ASSERT_TRUE(Park(std::string(c.step)));
    ExpectWhole(old_, "old");
    NextStartRuns();
    ExpectWhole(c.installedAtNextStart ? fresh_ : old_, c.installedAtNextStart ? "new" : "old");
    EXPECT_FALSE(fs::exists(*dir_ / "bin/.orvel_update_info.json"));
    // A parking cut short is simply done again.
    if (!c.installedAtNextStart) {
      write(download_, fresh_);
      Park("-");
      NextStartRuns();
      ExpectWhole(fresh_, "new");
    }
    ExpectNothingPending();
  }
}

TEST_F(UpdateCrashTest, KilledWhileInstalling) {
  using namespace orvel::update;
  struct Case {
    std::string_view step;
    bool swapped;
  };
  const Case cases[] = {
      {kStepBackupWritten, false},
      {kStepNewWritten, false},
      {kStepSwapped, true},
      {kStepInfoRemoved, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.step));
    Fresh();
    Park("-");
    ASSERT_TRUE(RunToolUntil({"install", exe_}, std::string(c.step)));
    ExpectWhole(c.swapped ? fresh_ : old_, c.swapped ? "new" : "old");
    NextStartRuns();
    ExpectWhole(fresh_, "new");
    if (c.step == kStepInfoRemoved) {
      // Killed between removing the description and the rest: nothing installs again, and
      // update-cancel (or the next update) removes what is left.
      orvel::update::Deps deps;
      deps.selfExecutable = [this] { return orvel::Result<std::string>(exe_); };
      deps.out = stderr;
      ASSERT_FALSE(CancelPendingUpdate(deps));
    }
    ExpectNothingPending();
    EXPECT_FALSE(fs::exists(exe_ + ".new"));
  }
}

}  // namespace
