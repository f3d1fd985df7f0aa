// The download and the install at start against devcloud on loopback: a slow but steady body
// outlasts the base limit, a body that stops is abandoned, and the program that an install at
// start puts in place is the one that runs.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "devcloud/testing/devcloud_process.h"
#include "support/temp_dir.h"
#include "update/update.h"

namespace orvel::update {
namespace {

using devcloud::testing::DevcloudProcess;
using nlohmann::json;
using orvel::testing::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void writeAll(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    s[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  }
  return s;
}

class UpdateDevcloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "bin");
    exe_ = dir_ / "bin/orvel";
    fs::copy_file(ORVEL_BUILD_DIR "/orvel", exe_);
    std::string why;
    cloud_ = DevcloudProcess::Start(ORVEL_BUILD_DIR "/devcloud", "", {}, why);
    ASSERT_TRUE(cloud_) << why;
    deps_.selfExecutable = [this] { return Result<std::string>(exe_); };
    deps_.manifestURL = cloud_->BaseURL() + "/orvel/version/prod/manifest.json";
    deps_.restart = [] {};
    out_ = std::tmpfile();
    deps_.out = out_;
  }
  void TearDown() override {
    if (out_ != nullptr) {
      std::fclose(out_);
    }
  }

  // Publishes bytes as 5.2.0 on the stable channel; extra is merged into the update section.
  void Publish(const std::string& bytes, const json& extra = json::object()) {
    writeAll(dir_ / "published", bytes);
    json files;
    files[getPlatformKey()] = {{"incremental", {{"file", "orvel-5.2.0"}}}};
    json update = {
        {"manifest",
         {{"version", "1"},
          {"channels", {{"stable", {{"name", "稳定版"}, {"latest", {{"version", "5.2.0"}, {"files", files}}}}}}}}},
        {"files", {{"orvel-5.2.0", dir_ / "published"}}},
    };
    update.update(extra);
    ASSERT_TRUE(cloud_->SetState(json{{"update", update}}));
  }

  Error Update() {
    UpdateManager m("5.1.5", "stable", DownloadDir(), deps_);
    return m.CheckAndUpdate(true);
  }
  std::string DownloadDir() const { return dir_ / "bin/update"; }
  std::string Pending() const { return dir_ / "bin/.orvel_update_pending"; }

  TempDir dir_;
  std::string exe_;
  std::unique_ptr<DevcloudProcess> cloud_;
  Deps deps_;
  std::FILE* out_ = nullptr;
};

TEST_F(UpdateDevcloudTest, SlowButSteadyBodyOutlastsTheBaseLimit) {
  // About 1.2 s of transfer against a base limit of 0.3 s: only a limit that grows with the
  // file's size lets it arrive.
  const std::string bytes = pattern(256 * 1024);
  Publish(bytes, {{"fault", "slow"}, {"slow_ms", 150}, {"slow_chunk", 32 * 1024}});
  deps_.timings.downloadTimeout = 300ms;
  deps_.timings.downloadMinRate = 16 * 1024;  // 16 s more for this file
  deps_.timings.downloadStallTime = 1s;
  Error err = Update();
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(readAll(Pending()) == bytes);
  // The product's numbers allow a program of 160 MB over a link of 1 MB/s.
  EXPECT_GE(DownloadTimeLimit(Timings{}, std::int64_t{160} << 20), std::chrono::milliseconds(160 * 1000));
}

TEST_F(UpdateDevcloudTest, StalledBodyIsAbandoned) {
  // One small piece, then nothing for 8 s: the stall rule (1 s) ends it long before the
  // overall limit, which would have let it finish.
  Publish(pattern(4096), {{"fault", "slow"}, {"slow_ms", 20}, {"slow_chunk", 512}, {"stall_ms", 8000}});
  deps_.timings.downloadTimeout = 60s;
  deps_.timings.downloadStallTime = 1s;
  Error err = Update();
  ASSERT_TRUE(err);
  const std::string want = "下载失败: ";
  EXPECT_EQ(err.message().substr(0, want.size()), want) << err.message();
  EXPECT_FALSE(fs::exists(Pending()));
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(DownloadDir(), ec)) {
    ADD_FAILURE() << "left in the download directory: " << e.path().filename();
  }
}

TEST_F(UpdateDevcloudTest, InstalledProgramRunsInPlaceOfTheOldOne) {
  // The published program records its arguments and one variable of its environment.
  const std::string marker = dir_ / "marker";
  const std::string script =
      "#!/bin/sh\n"
      "{ for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done; printf 'token=%s\\n' \"$ORVEL_TEST_TOKEN\"; } "
      "> \"$ORVEL_TEST_MARKER\"\n";
  Publish(script);
  Error err = Update();
  ASSERT_FALSE(err) << err.message();
  ASSERT_TRUE(fs::exists(Pending()));

  // The old program starts, installs the parked file, and must hand over to it.
  std::vector<std::string> argv = {exe_, "version", "two words", ""};
  std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "ORVEL_TEST_MARKER=" + marker,
                                  "ORVEL_TEST_TOKEN=tok en"};
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::vector<char*> a;
    std::vector<char*> e;
    for (auto& s : argv) {
      a.push_back(s.data());
    }
    for (auto& s : env) {
      e.push_back(s.data());
    }
    a.push_back(nullptr);
    e.push_back(nullptr);
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, STDOUT_FILENO);
    ::execve(a[0], a.data(), e.data());
    ::_exit(127);
  }
  int status = 0;
  bool ended = false;
  for (int i = 0; i < 300 && !ended; ++i) {
    ended = ::waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) {
      std::this_thread::sleep_for(100ms);
    }
  }
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "the program did not end";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(readAll(exe_), script);
  EXPECT_EQ(readAll(marker), "[version]\n[two words]\n[]\ntoken=tok en\n")
      << "the installed program did not run with the same arguments and environment";
  for (const char* name : {"bin/.orvel_update_info.json", "bin/.orvel_update_pending", "bin/orvel.backup"}) {
    EXPECT_FALSE(fs::exists(dir_ / name)) << name << " left behind";
  }
}

}  // namespace
}  // namespace orvel::update
