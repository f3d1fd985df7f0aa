// orvel-service as a program: its log lines, its child handling and its restart decision.
// The program runs for real from a temporary run directory (lib/ + a scripted "orvel"), in a
// network namespace of its own so no daemon of this machine answers on 127.0.0.1:7725.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "logx.h"
#include "supervisor.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace orvel::supervisor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::WaitUntil;

TEST(RestartPolicy, OnlyAbnormalExitsWithoutAnotherDaemonRestartWithBackoff) {
  using ms = std::chrono::milliseconds;
  struct Step {
    bool abnormal;
    bool other;
    ms ranFor;
    bool restart;
    ms delay;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  std::vector<Case> cases = {
      {"normal exit is left alone", {{false, false, 1s, false, 0ms}}},
      {"crash while another daemon answers", {{true, true, 1s, false, 0ms}}},
      {"crashes double the delay up to a minute",
       {{true, false, 1s, true, 1s}, {true, false, 1s, true, 2s}, {true, false, 1s, true, 4s},
        {true, false, 1s, true, 8s}, {true, false, 1s, true, 16s}, {true, false, 1s, true, 32s},
        {true, false, 1s, true, 60s}, {true, false, 1s, true, 60s}}},
      {"a minute of good running resets",
       {{true, false, 1s, true, 1s}, {true, false, 1s, true, 2s}, {true, false, 60s, true, 1s}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RestartPolicy p;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& s = c.steps[i];
      auto d = p.OnExit(s.abnormal, s.other, s.ranFor);
      EXPECT_EQ(d.restart, s.restart) << "step " << i;
      if (s.restart) {
        EXPECT_EQ(d.delay, s.delay) << "step " << i;
      }
    }
  }
}

TEST(Logx, LineFormats) {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 4;
  tm.tm_mday = 1;
  tm.tm_hour = 8;
  tm.tm_min = 30;
  tm.tm_isdst = -1;
  auto when = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  logx::Caller caller{"/src/supervisor/src/supervisor.cpp", 42, "run"};
  struct Case {
    logx::Level level;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {logx::Level::Info, "2024-05-01 08:30:00 - hello\n"},
           {logx::Level::Error, "2024-05-01 08:30:00 [error] [supervisor.cpp:42 run] - hello\n"},
           {logx::Level::Warning, "2024-05-01 08:30:00 [warning] [supervisor.cpp:42 run] - hello\n"},
           {logx::Level::Fatal, "2024-05-01 08:30:00 [fatal] [supervisor.cpp:42 run] - hello\n"},
           {logx::Level::Debug, "2024-05-01 08:30:00 [debug] [supervisor.cpp:42 run] - hello\n"},
           {static_cast<logx::Level>(9), "2024-05-01 08:30:00 [unknown] [supervisor.cpp:42 run] - hello\n"},
       }) {
    EXPECT_EQ(logx::FormatLine(when, c.level, caller, "hello"), c.want);
  }
}

TEST(Logx, RotatesIntoKeptUncompressedCopies) {
  TempDir dir;
  std::string path = dir / "service.log";
  logx::Configure(path, false, 200);
  for (int i = 0; i < 30; ++i) {
    SVC_LOG(Info, "line {}", i);
  }
  logx::Configure("", false);
  int copies = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    std::string name = e.path().filename().string();
    EXPECT_EQ(name.find(".gz"), std::string::npos) << name;
    if (name != "service.log") {
      ++copies;
      EXPECT_TRUE(std::regex_match(name, std::regex(R"(service-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log)"))) << name;
    }
    EXPECT_LE(fs::file_size(e.path()), 200u) << name;
  }
  EXPECT_GE(copies, 1);
}

// A run directory with the real supervisor in lib/ and a shell script as the main program.
class Program {
 public:
  explicit Program(const std::string& mainScript) {
    fs::create_directories(dir_ / "lib");
    fs::copy_file(std::string(ORVEL_BUILD_DIR) + "/lib/orvel-service_linux_amd64", self());
    if (!mainScript.empty()) {
      std::ofstream(dir_ / "orvel") << "#!/bin/sh\n" << mainScript;
      fs::permissions(dir_ / "orvel", fs::perms::owner_all);
    }
  }
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string self() const { return dir_ / "lib/orvel-service_linux_amd64"; }

  // Starts the supervisor (no argument: the service loop) in a private network namespace.
  void Start(std::vector<std::string> args = {}) {
    std::vector<std::string> argv = {"unshare", "-n", self()};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      std::vector<char*> a;
      for (auto& s : argv) {
        a.push_back(s.data());
      }
      a.push_back(nullptr);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::execvp(a[0], a.data());
      ::_exit(127);
    }
  }
  // Waits for the supervisor's end; its exit status, or -1 when it is still running.
  int Wait(std::chrono::milliseconds limit) {
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      pid_t got = ::waitpid(pid_, &status, WNOHANG);
      if (got == pid_) {
        pid_ = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(50ms);
    }
    return -1;
  }
  void Signal(int sig) const { ::kill(pid_, sig); }
  std::string Log() const {
    std::ifstream in(dir_ / "lib/service.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  int Count(const std::string& text) const {
    std::string log = Log();
    int n = 0;
    for (auto p = log.find(text); p != std::string::npos; p = log.find(text, p + 1)) {
      ++n;
    }
    return n;
  }
  bool LogHas(const std::string& text, std::chrono::milliseconds limit = 20s) const {
    return WaitUntil([&] { return Log().find(text) != std::string::npos; }, limit);
  }
  const std::string& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  pid_t pid_ = 0;
};

bool SkipWithoutNamespaces() { return ::geteuid() != 0; }

TEST(Program, UnknownActionIsFatal) {
  if (SkipWithoutNamespaces()) {
    GTEST_SKIP() << "needs root for unshare";
  }
  Program p("exit 0\n");
  p.Start({"foo"});
  EXPECT_EQ(p.Wait(20s), 1);
  EXPECT_NE(p.Log().find("[fatal] [main.cpp:"), std::string::npos) << p.Log();
  EXPECT_NE(p.Log().find("] - Orvel客户端服务 服务控制失败: Failed to foo Orvel客户端服务: Unknown action foo\n"),
            std::string::npos)
      << p.Log();
}

TEST(Program, ChildOutputIsLoggedAndAFailedChildIsRestarted) {
  if (SkipWithoutNamespaces()) {
    GTEST_SKIP() << "needs root for unshare";
  }
  Program p("echo \"hello $1 $2\"\necho oops >&2\nexit 3\n");
  p.Start();
  ASSERT_TRUE(p.LogHas("orvel-service 主程序异常退出: exit status 3")) << p.Log();
  EXPECT_EQ(p.Wait(100ms), -1) << "the supervisor stays up";
  EXPECT_TRUE(p.LogHas(" - [主程序输出] hello run SERVICE\n")) << p.Log();
  EXPECT_TRUE(std::regex_search(p.Log(), std::regex(R"(\[error\] \[execx?\.cpp:\d+ [^\]]*\] - \[主程序错误\] oops\n|\[error\] \[supervisor\.cpp:\d+ [^\]]*\] - \[主程序错误\] oops\n)")))
      << p.Log();
  EXPECT_TRUE(p.LogHas("主程序路径: " + fs::canonical(p.dir()).string() + "/orvel")) << p.Log();
  // 1 s, then 2 s: the third start comes after about three seconds.
  EXPECT_TRUE(p.LogHas("orvel-service 主程序将在1s后重新启动")) << p.Log();
  EXPECT_TRUE(WaitUntil([&] { return p.Count("orvel-service 主程序已启动") >= 3; }, 30s)) << p.Log();
  EXPECT_TRUE(p.LogHas("orvel-service 主程序将在2s后重新启动")) << p.Log();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(40s), 0);
  EXPECT_TRUE(p.LogHas("orvel-service 已成功停止")) << p.Log();
}

TEST(Program, NormalExitIsNotRestarted) {
  if (SkipWithoutNamespaces()) {
    GTEST_SKIP() << "needs root for unshare";
  }
  Program p("exit 0\n");
  p.Start();
  ASSERT_TRUE(p.LogHas("orvel-service 主程序正常退出")) << p.Log();
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(p.Count("orvel-service 主程序已启动"), 1) << p.Log();
  EXPECT_EQ(p.Wait(100ms), -1) << "the supervisor stays up";
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(40s), 0);
}

TEST(Program, KilledChildIsStartedAgain) {
  if (SkipWithoutNamespaces()) {
    GTEST_SKIP() << "needs root for unshare";
  }
  Program p("echo $$ > \"$(dirname \"$0\")/child.pid\"\nexec sleep 600\n");
  p.Start();
  std::string pidFile = p.dir() + "/child.pid";
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(pidFile) && fs::file_size(pidFile) > 0; }, 20s));
  int first = 0;
  std::ifstream(pidFile) >> first;
  fs::remove(pidFile);
  ASSERT_GT(first, 0);
  ::kill(first, SIGKILL);
  EXPECT_TRUE(p.LogHas("orvel-service 主程序异常退出: signal: killed")) << p.Log();
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(pidFile) && fs::file_size(pidFile) > 0; }, 20s)) << p.Log();
  int second = 0;
  std::ifstream(pidFile) >> second;
  EXPECT_NE(second, first);
  EXPECT_EQ(::kill(second, 0), 0);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(40s), 0);
  EXPECT_TRUE(p.LogHas("主程序已优雅退出")) << p.Log();
  EXPECT_NE(::kill(second, 0), 0) << "the child ended with the supervisor";
}

TEST(Program, ChildIgnoringTermIsKilledAfterTenSeconds) {
  if (SkipWithoutNamespaces()) {
    GTEST_SKIP() << "needs root for unshare";
  }
  Program p("trap '' TERM\necho ready\nwhile :; do sleep 1; done\n");
  p.Start();
  ASSERT_TRUE(p.LogHas("[主程序输出] ready")) << p.Log();
  p.Signal(SIGTERM);
  EXPECT_TRUE(p.LogHas("orvel-service 收到停止信号，正在终止主程序")) << p.Log();
  EXPECT_EQ(p.Wait(5s), -1) << "still waiting for the child";
  EXPECT_EQ(p.Wait(40s), 0);
  EXPECT_NE(p.Log().find("] - 主程序未在规定时间内退出，强制终止\n"), std::string::npos) << p.Log();
  EXPECT_NE(p.Log().find("orvel-service 主程序异常退出: signal: killed"), std::string::npos) << p.Log();
  EXPECT_NE(p.Log().find("orvel-service 已成功停止"), std::string::npos) << p.Log();
}

TEST(Program, MissingMainProgramKeepsTheServiceUp) {
  if (SkipWithoutNamespaces()) {
    GTEST_SKIP() << "needs root for unshare";
  }
  Program p("");
  p.Start();
  ASSERT_TRUE(p.LogHas("获取主程序路径失败: 主程序不存在: ")) << p.Log();
  EXPECT_EQ(p.Wait(1s), -1);
  EXPECT_EQ(p.Count("获取主程序路径失败"), 1);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(40s), 0);
}

}  // namespace
}  // namespace orvel::supervisor
