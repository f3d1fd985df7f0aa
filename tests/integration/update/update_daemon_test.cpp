// The whole program updating itself in the lab: devcloud publishes a new executable, the
// version route sees it, `orvel update` on a pseudo-terminal downloads it with a progress bar
// and parks it, the daemon restarts, and the start that follows installs it.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/lab.h"
#include "update/update.h"

namespace {

using orvel::testing::Lab;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string, so a missing executable shows up later as
// a failed comparison rather than an exception.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct PtyRun {
  // Stays -1 when no terminal could be made, and is -1 as well for a program ended by a signal;
  // 127 means the exec itself failed.
  int exitCode = -1;
  std::string screen;  // everything the program wrote to its terminal
};

// Runs argv on a new pseudo-terminal; answers `answer` once the screen shows `prompt`.
PtyRun runOnPty(const std::vector<std::string>& argv, const std::string& prompt, const std::string& answer,
                std::chrono::seconds limit) {
  PtyRun out;
  int master = -1;
  // The child gets the new terminal as its stdin, stdout and stderr, so all three meet in what the
  // parent reads from master.
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) {
    return out;
  }
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) {
      args.push_back(const_cast<char*>(a.c_str()));
    }
    // execvp finds the end of the argument list by this null pointer; the other entries point into
    // argv, which lives on in the child's copy of memory.
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  bool answered = false;
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{master, POLLIN, 0};
    // Waiting at most 200 ms at a time lets the loop look at the limit again even when the program
    // prints nothing.
    if (::poll(&p, 1, 200) <= 0) {
      continue;
    }
    char buf[4096];
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) {
      break;  // EIO: the program and its children closed the terminal
    }
    out.screen.append(buf, static_cast<size_t>(n));
    // The whole screen is searched, not just the last piece, because a read can end in the middle
    // of the prompt. The prompt stays on the screen afterwards, so the flag keeps the answer from
    // being sent twice.
    if (!answered && out.screen.find(prompt) != std::string::npos) {
      answered = true;
      [[maybe_unused]] auto w = ::write(master, answer.data(), answer.size());
    }
  }
  int status = 0;
  // WNOHANG returns 0 for a child that is still running, as after the limit has passed; it is then
  // killed and reaped, and exitCode becomes -1.
  if (::waitpid(pid, &status, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ::close(master);
  out.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

class UpdateDaemonTest : public orvel::testing::LabTest {
 protected:
  std::string cloudState() const override { return ""; }  // each test publishes its own
  void SetUp() override {
    LabTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns only from that function, so this one has
    // to stop by itself when there is no lab.
    if (!lab_) {
      return;
    }
    // The lab runs its own copy of the program, which the update may replace.
    fs::create_directories(lab_->work() + "/bin");
    fs::create_directories(lab_->work() + "/published");
    fs::create_directories(lab_->work() + "/home");
    exe_ = lab_->work() + "/bin/orvel";
    fs::copy_file(std::string(ORVEL_BUILD_DIR) + "/orvel", exe_);
    lab_->orvelPath = exe_;
    // Bytes after the end of an ELF image do not keep it from running. They make the two files
    // differ, so comparing contents proves the swap even though both report version 5.1.5.
    published_ = readAll(exe_) + "\nORVEL-PUBLISHED-5.2.0\n";
    std::ofstream(lab_->work() + "/published/orvel-5.2.0", std::ios::binary) << published_;
    // The manifest comes from devcloud, and HOME lies in the work directory so that the test can
    // see whether a download went there.
    lab_->extraEnv = {"ORVEL_MANIFEST_URL=http://127.0.0.1:" + std::to_string(Lab::kCloudPort) +
                          "/orvel/version/prod/manifest.json",
                      "HOME=" + lab_->work() + "/home"};
  }

  // The lab's state with an update section publishing version on the stable channel.
  std::string State(const std::string& version) {
    auto state = nlohmann::json::parse(orvel::testing::LabState());
    nlohmann::json files;
    // The key is that of the running build, so the manifest has an entry for whatever platform the
    // test runs on.
    files[orvel::update::getPlatformKey()] = {{"incremental", {{"file", "orvel-5.2.0"}, {"description", "测试更新"}}}};
    state["update"] = {
        {"manifest",
         {{"version", "1"},
          {"channels",
           {{"stable",
             {{"name", "稳定版"},
              {"description", "正式发布"},
              {"latest", {{"version", version}, {"update_type", "增量更新"}, {"files", files}}}}}}}}},
        {"files", {{"orvel-5.2.0", lab_->work() + "/published/orvel-5.2.0"}}},
    };
    return state.dump();
  }

  // Replaces the published state while the daemon runs. The request is made inside the lab's
  // namespace, whose loopback is separate from the host's.
  void SetState(const std::string& state) {
    std::ofstream(lab_->work() + "/new-state.json") << state;
    auto r = Lab::run({"ip", "netns", "exec", lab_->ns(), "curl", "-s", "-X", "POST", "--data-binary",
                       "@" + lab_->work() + "/new-state.json",
                       "http://127.0.0.1:" + std::to_string(Lab::kCloudPort) + "/_devcloud/state"});
    // Without -f, curl also exits with 0 on an HTTP error, so the reply's text is what shows that
    // the state was accepted.
    ASSERT_NE(r.Output().find("\"ok\""), std::string::npos) << r.Output();
  }

  nlohmann::json GetJson(const std::string& path) {
    // With exceptions turned off, a reply that is not JSON becomes a discarded value instead of
    // throwing here.
    return nlohmann::json::parse(lab_->Get(path), nullptr, false);
  }

  std::string exe_;
  std::string published_;
};

TEST_F(UpdateDaemonTest, UpdateThroughTheCommandLineIsInstalledAtTheNextStart) {
  // The same version as the running program, so the first check must find nothing newer; only the
  // later SetState offers an update.
  ASSERT_TRUE(lab_->StartCloud(State("5.1.5")));
  ASSERT_EQ(lab_->Start().exitCode, 0);
  ASSERT_EQ(lab_->WaitStatus("未登录"), "Orvel组网 未登录");
  ASSERT_EQ(lab_->Orvel({"login"}, "demo\ndemo-pass\n").exitCode, 0);
  ASSERT_EQ(lab_->WaitStatus("已上线"), "Orvel组网 组网IP:10.77.0.2 - 状态：已上线") << lab_->DaemonLog();

  auto same = GetJson("/v1/check/version");
  EXPECT_EQ(same.value("code", 0), 2001) << same.dump();
  EXPECT_EQ(same.value("message", ""), "当前已是最新版本");

  SetState(State("5.2.0"));
  auto newer = GetJson("/v1/check/version");
  EXPECT_EQ(newer.value("code", 0), 2000) << newer.dump();
  EXPECT_EQ(newer.value("message", ""), "有新版本:5.2.0");
  EXPECT_TRUE(newer["data"].is_null());

  // Taken before the update, because afterwards this pid is the only way to tell the old daemon
  // from its successor.
  pid_t oldDaemon = lab_->DaemonPid();
  std::vector<std::string> argv = {"ip", "netns", "exec", lab_->ns(), "env"};
  for (const auto& e : lab_->Env()) {
    argv.push_back(e);
  }
  // The variables from Env() stand between `env` and the program, so they reach it through `ip
  // netns exec` without changing the test's own environment.
  argv.insert(argv.end(), {exe_, "update"});
  auto run = runOnPty(argv, "是否现在更新", "y\n", 120s);
  EXPECT_EQ(run.exitCode, 0) << run.screen;
  for (const char* want : {"🎉 发现新版本！", "当前版本: 5.1.5", "最新版本: 5.2.0", "📥 正在下载更新文件...",
                           "描述: 测试更新", "100%", "✅ 下载完成: ", "✅ 更新已准备完成！",
                           "   版本: 5.1.5 -> 5.2.0 (频道: stable)"}) {
    EXPECT_NE(run.screen.find(want), std::string::npos) << "missing " << want << " in\n" << run.screen;
  }
  // The progress bar was drawn in place.
  EXPECT_NE(run.screen.find("\r\x1b[K["), std::string::npos) << run.screen;

  // The daemon restarts; the start of its successor installs the parked file.
  for (int i = 0; i < 600 && ::kill(oldDaemon, 0) == 0; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  // Signal 0 delivers nothing and only asks whether the pid exists. The loop above allows 600
  // rounds of 100 ms, about 60 s, for it to go.
  ASSERT_NE(::kill(oldDaemon, 0), 0) << "the daemon did not restart\n" << lab_->DaemonLog();
  EXPECT_EQ(lab_->WaitStatus("已上线", 90s), "Orvel组网 组网IP:10.77.0.2 - 状态：已上线") << lab_->DaemonLog();
  pid_t successor = lab_->ApiPid();
  EXPECT_NE(successor, 0);
  // The lab still holds the pid of the daemon that ended, so it is given the new one before
  // StopDaemon.
  lab_->SetDaemonPid(successor);

  // Compared inside EXPECT_TRUE so that a mismatch does not print two programs of tens of MB.
  EXPECT_TRUE(readAll(exe_) == published_) << "the executable is not the published file";
  for (const char* name : {"bin/.orvel_update_info.json", "bin/.orvel_update_pending", "bin/orvel.backup", "bin/orvel.new"}) {
    EXPECT_FALSE(fs::exists(lab_->work() + "/" + name)) << name << " left behind";
  }
  // is_empty throws for a missing path, so the download directory itself has to remain, with
  // nothing in it.
  EXPECT_TRUE(fs::is_empty(lab_->runDir() + "/update")) << "download left behind";
  EXPECT_FALSE(fs::exists(lab_->work() + "/home/.orvel")) << "downloaded into the home directory";
  auto status = lab_->Orvel({"update-status"});
  EXPECT_NE(status.Output().find("✅ 当前没有待安装的更新"), std::string::npos) << status.Output();
  lab_->StopDaemon();
}

TEST_F(UpdateDaemonTest, UpdateRouteFaults) {
  ASSERT_TRUE(lab_->StartCloud(State("5.2.0")));
  ASSERT_EQ(lab_->Start().exitCode, 0);
  ASSERT_EQ(lab_->WaitStatus("未登录"), "Orvel组网 未登录");
  struct Case {
    std::string_view name;
    std::string fault;
    std::string wantPrefix;
  };
  const Case cases[] = {
      {"server error", "500", "获取版本清单失败: 返回状态码错误，请检查您的网络连接！"},
      {"wrong checksum", "checksum", "文件校验失败: 校验和不匹配，期望: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = nlohmann::json::parse(State("5.2.0"));
    // Each round starts from a fresh State, so the posted document carries this one fault and not
    // the previous one.
    state["update"]["fault"] = c.fault;
    SetState(state.dump());
    auto reply = GetJson("/v1/update");
    EXPECT_EQ(reply.value("code", 0), 500) << reply.dump();
    // Only the beginning is compared, since the checksum message goes on with values that depend
    // on the build.
    EXPECT_EQ(reply.value("message", "").substr(0, c.wantPrefix.size()), c.wantPrefix) << reply.dump();
    // A failed update must park nothing, or the next start would find something to install.
    EXPECT_FALSE(fs::exists(lab_->work() + "/bin/.orvel_update_pending"));
    EXPECT_FALSE(fs::exists(lab_->work() + "/bin/.orvel_update_info.json"));
  }
  // A slow body: a second update while the first downloads is refused at once.
  auto state = nlohmann::json::parse(State("5.2.0"));
  state["update"]["fault"] = "slow";
  state["update"]["slow_ms"] = 200;
  // At 200 ms a piece, 20 pieces of 4 MiB take about 4 s, so the second request, sent after 1.5 s,
  // arrives in the middle of the first download.
  state["update"]["slow_chunk"] = 4 << 20;  // the program is tens of MB: about 20 pieces
  SetState(state.dump());
  pid_t daemon = lab_->DaemonPid();
  std::thread first([&] { lab_->Get("/v1/update"); });
  std::this_thread::sleep_for(1500ms);
  auto second = GetJson("/v1/update");
  // This check must not be a fatal one: returning before the join would destroy a running
  // std::thread, which terminates the whole test program.
  EXPECT_EQ(second.value("message", ""), "更新正在进行中，请等待当前更新完成") << second.dump();
  first.join();
  // The first one parked the file and restarted the daemon, whose successor installed it.
  for (int i = 0; i < 600 && ::kill(daemon, 0) == 0; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(lab_->WaitStatus("未登录", 90s), "Orvel组网 未登录") << lab_->DaemonLog();
  lab_->SetDaemonPid(lab_->ApiPid());
  EXPECT_TRUE(readAll(exe_) == published_);
  lab_->StopDaemon();
}

}  // namespace
