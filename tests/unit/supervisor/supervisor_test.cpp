// orvel-service as a program: its log lines, its child handling and its restart decision.
// The program runs for real from a temporary run directory (lib/ + a scripted "orvel"), in a
// network namespace of its own so no daemon of this machine answers on 127.0.0.1:7725.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <atomic>
#include <mutex>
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

// Each case feeds one policy a list of exits and port looks and compares every answer. No clock
// and no process take part, so waits of a minute cost nothing here.
TEST(RestartPolicy, AbnormalExitsWaitOnTheBackoffScheduleUntilNoRootDaemonHoldsThePort) {
  using ms = std::chrono::milliseconds;
  using Action = RestartPolicy::Action;
  // One event: the daemon's exit (abnormal, ranFor) or a look at the port (owner).
  struct Step {
    // Chooses which half of the step is used: true passes abnormal and ranFor to OnExit, false
    // passes owner to OnCheck.
    bool exit;
    bool abnormal;
    ms ranFor;
    ListenerOwner owner;
    Action want;
    // Compared only when want is Wait; the 0ms in Idle and Start steps is a filler.
    ms delay;
  };
  // The owner is filled in as None, but an exit step never reads it.
  auto exitWith = [](bool abnormal, ms ranFor, Action want, ms delay) {
    return Step{true, abnormal, ranFor, ListenerOwner::None, want, delay};
  };
  auto look = [](ListenerOwner owner, Action want, ms delay) { return Step{false, false, 0ms, owner, want, delay}; };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  // Exits and looks share one growing delay. In the doubling case the crashes wait 1, 2 and 4 s,
  // the looks at a root daemon go on with 8, 16 and 32 s, and the next step is 60 s rather than
  // 64. Start does not reset it: a crash after 1 s of running still waits 60 s. The last case runs
  // for exactly 60 s, so the limit itself already counts as good running.
  std::vector<Case> cases = {
      {"normal exit is left alone", {exitWith(false, 1s, Action::Idle, 0ms)}},
      {"crash, port free: start after the first delay",
       {exitWith(true, 1s, Action::Wait, 1s), look(ListenerOwner::None, Action::Start, 0ms)}},
      {"crash while a root daemon holds the port: keep looking, start once it is free",
       {exitWith(true, 1s, Action::Wait, 1s), look(ListenerOwner::Root, Action::Wait, 2s),
        look(ListenerOwner::Root, Action::Wait, 4s), look(ListenerOwner::None, Action::Start, 0ms)}},
      {"another user's program on the port is no daemon",
       {exitWith(true, 1s, Action::Wait, 1s), look(ListenerOwner::Other, Action::Start, 0ms)}},
      {"crashes double the delay up to a minute",
       {exitWith(true, 1s, Action::Wait, 1s), look(ListenerOwner::None, Action::Start, 0ms),
        exitWith(true, 1s, Action::Wait, 2s), look(ListenerOwner::None, Action::Start, 0ms),
        exitWith(true, 1s, Action::Wait, 4s), look(ListenerOwner::Root, Action::Wait, 8s),
        look(ListenerOwner::Root, Action::Wait, 16s), look(ListenerOwner::Root, Action::Wait, 32s),
        look(ListenerOwner::Root, Action::Wait, 60s), look(ListenerOwner::Root, Action::Wait, 60s),
        look(ListenerOwner::None, Action::Start, 0ms), exitWith(true, 1s, Action::Wait, 60s)}},
      {"a minute of good running resets",
       {exitWith(true, 1s, Action::Wait, 1s), look(ListenerOwner::None, Action::Start, 0ms),
        exitWith(true, 1s, Action::Wait, 2s), look(ListenerOwner::None, Action::Start, 0ms),
        exitWith(true, 60s, Action::Wait, 1s)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new policy for each case, because the delay carries over from step to step.
    RestartPolicy p;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& s = c.steps[i];
      auto d = s.exit ? p.OnExit(s.abnormal, s.ranFor) : p.OnCheck(s.owner);
      // Compared as integers, so that a failed check prints readable numbers.
      EXPECT_EQ(static_cast<int>(d.action), static_cast<int>(s.want)) << "step " << i;
      if (s.want == Action::Wait) {
        EXPECT_EQ(d.delay, s.delay) << "step " << i;
      }
    }
  }
}

// Info lines carry only the time, while the other levels add the level name and the caller, with
// the path cut to its last part. A level value outside the known ones still gives a line, marked
// unknown.
TEST(Logx, LineFormats) {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  // Months count from zero, so 4 is May; the year above counts from 1900.
  tm.tm_mon = 4;
  tm.tm_mday = 1;
  tm.tm_hour = 8;
  tm.tm_min = 30;
  // Lets mktime work out whether daylight saving applies on that day. A fixed 0 would move the
  // hour in zones that have summer time in May.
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

// An info line in the FormatLine layout takes 29 or 30 bytes here, so the 30 lines come to about
// 890 bytes and cannot fit into one file of 200.
TEST(Logx, RotatesIntoKeptUncompressedCopies) {
  TempDir dir;
  std::string path = dir / "service.log";
  logx::Configure(path, false, 200);
  for (int i = 0; i < 30; ++i) {
    SVC_LOG(Info, "line {}", i);
  }
  // Configure sets state that outlives the test, so the path is replaced before the temporary
  // directory goes away.
  logx::Configure("", false);
  int copies = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    std::string name = e.path().filename().string();
    EXPECT_EQ(name.find(".gz"), std::string::npos) << name;
    if (name != "service.log") {
      ++copies;
      // A copy keeps the base name and the extension and gets a time stamp with milliseconds,
      // written with dashes in place of colons.
      EXPECT_TRUE(std::regex_match(name, std::regex(R"(service-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log)"))) << name;
    }
    // The limit holds for the current file as well as for the copies.
    EXPECT_LE(fs::file_size(e.path()), 200u) << name;
  }
  EXPECT_GE(copies, 1);
}

// Lines of 29 to 31 bytes fit three to a file of 100 bytes, so 200 lines rotate some 66 times, far
// more often than the three copies that may stay.
TEST(Logx, KeepsOnlyTheNewestRotatedCopies) {
  TempDir dir;
  std::string path = dir / "service.log";
  // Copies of an earlier run, older than any this run makes, and files that are not copies.
  for (const char* old : {"service-2001-01-01T00-00-00.000.log", "service-2001-01-01T00-00-01.000.log"}) {
    std::ofstream(dir / old) << "old\n";
  }
  // Shares the prefix but has no time stamp. The next file has a time stamp but another prefix.
  // Pruning must match both parts, or it would delete files that are not its own.
  std::ofstream(dir / "service-notes.log") << "keep\n";
  std::ofstream(dir / "other-2001-01-01T00-00-00.000.log") << "keep\n";
  logx::Configure(path, false, 100, 3);
  for (int i = 0; i < 200; ++i) {
    SVC_LOG(Info, "line {}", i);
    if (i % 20 == 0) {
      std::this_thread::sleep_for(2ms);  // distinct time stamps for the copies
    }
  }
  logx::Configure("", false);
  std::vector<std::string> copies;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    std::string name = e.path().filename().string();
    // Looser than the exact copy name, so that a leftover with an odd time stamp is counted too;
    // service-notes.log drops out because it has no year.
    if (std::regex_match(name, std::regex(R"(service-\d{4}-.*\.log)"))) {
      copies.push_back(name);
    }
  }
  // Directory order is not defined. The time stamps sort as text in order of age, which puts the
  // oldest copy first.
  std::sort(copies.begin(), copies.end());
  ASSERT_EQ(copies.size(), 3u);
  // The oldest copy left is newer than the later of the two planted ones, so both of those are
  // gone.
  EXPECT_GT(copies.front(), "service-2001-01-01T00-00-01.000.log") << "the oldest went first";
  EXPECT_TRUE(fs::exists(dir / "service-notes.log"));
  EXPECT_TRUE(fs::exists(dir / "other-2001-01-01T00-00-00.000.log"));
  // The current file ends with the last line.
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_NE(ss.str().find("line 199\n"), std::string::npos);
}

// The head may be shorter than the line it came from, which is why the full length is passed
// separately; the note at the end reports that length and not the number of bytes cut off.
TEST(CapLine, LongLinesKeepTheirHeadAndLength) {
  struct Case {
    std::string name;
    std::string head;
    std::size_t total;
    std::size_t limit;
    std::string want;
  };
  // In the last two cases each Chinese character takes three bytes. A limit of 4 would end inside
  // the first one, so the cut moves back to "ab"; with a limit of 5 that character ends exactly at
  // the limit and stays.
  std::vector<Case> cases = {
      {"fits", "hello", 5, 8, "hello"},
      {"exactly the limit", "12345678", 8, 8, "12345678"},
      {"longer", "123456789", 70000, 8, "12345678…(共70000字节)"},
      {"never cuts a character", "ab\xe4\xb8\xad\xe6\x96\x87", 100, 4, "ab…(共100字节)"},
      {"a whole character at the end", "ab\xe4\xb8\xad\xe6", 100, 5, "ab\xe4\xb8\xad…(共100字节)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CapLine(c.head, c.total, c.limit), c.want);
  }
}

TEST(CmdX, LineLimitHandsOnEachLineOnceAndCut) {
  TempDir dir;
  // A 64 KiB line between two short ones, on both streams, the last without a line end.
  std::string script = dir / "child.sh";
  // The doubled backslashes leave single ones for the shell. The first line ends in \r\n and is
  // expected without the \r.
  std::ofstream(script) << "#!/bin/sh\n"
                           "big=$(head -c 65536 /dev/zero | tr '\\0' x)\n"
                           "printf 'first\\r\\n%s\\nlast' \"$big\"\n"
                           "printf 'e1\\n%s\\n' \"$big\" >&2\n";
  fs::permissions(script, fs::perms::owner_all);
  // Guards both vectors, since the two callbacks may run on different reader threads.
  std::mutex mu;
  std::vector<std::string> out, err;
  {
    CmdX cmd(
        script, {},
        [&](const std::string& l) {
          std::lock_guard lock(mu);
          out.push_back(l);
        },
        [&](const std::string& l) {
          std::lock_guard lock(mu);
          err.push_back(l);
        });
    // Must come before Run, so that the limit is in place when the first output arrives.
    cmd.SetLineLimit(16);
    ASSERT_FALSE(cmd.Run());
  }  // the readers have handed on everything once cmd is gone
  // Sixteen bytes are kept, and the note gives the length of the whole line, 65536, not of the
  // part dropped.
  std::string cut = std::string(16, 'x') + "…(共65536字节)";
  std::lock_guard lock(mu);
  // Exact lists show that a cut line is handed on once, not in pieces, and that the unfinished
  // "last" is not lost.
  EXPECT_EQ(out, (std::vector<std::string>{"first", cut, "last"}));
  EXPECT_EQ(err, (std::vector<std::string>{"e1", cut}));
}

// The run task for real with a scripted look at the port: the daemon crashes while a root
// daemon (the previous one, still shutting down) holds 7725; it is started again once the
// port is free, not given up on.
TEST(SystemService, CrashWhileTheRootDaemonHoldsThePortIsStartedOnceItIsFree) {
  TempDir dir;
  fs::create_directories(dir / "lib");
  std::string starts = dir / "starts";
  // Each start appends one line, so the number of lines is the number of starts; exit status 1
  // makes every run an abnormal one.
  std::ofstream(dir / "orvel") << "#!/bin/sh\necho $$ >> \"" << starts << "\"\nexit 1\n";
  fs::permissions(dir / "orvel", fs::perms::owner_all);
  auto count = [&] { return testing::CountLines(starts); };
  logx::Configure(dir / "service.log", false);
  Timings t;
  // With the usual doubling, the four looks awaited below come after waits of 20, 40, 80 and 80
  // ms, about 220 ms in all.
  t.backoffFirst = 20ms;
  t.backoffMax = 80ms;
  // Atomic because the look may be called from the service's own thread while the test changes or
  // reads these. Both are declared outside the block, so they outlive the service that refers to
  // them.
  std::atomic<bool> held{true};
  std::atomic<int> looks{0};
  {
    // No file is put at this path. It only tells the service where its run directory is: the main
    // program is looked for one level above lib/.
    SystemService svc(dir / "lib/orvel-service_linux_amd64", t, [&] {
      ++looks;
      return held ? ListenerOwner::Root : ListenerOwner::None;
    });
    svc.StartRun();
    ASSERT_TRUE(WaitUntil([&] { return looks >= 4; }, 20s));
    // Four looks have passed by now, so a start that ignored the answer would already show as a
    // second line.
    EXPECT_EQ(count(), 1) << "not started while a root daemon holds the port";
    held = false;
    EXPECT_TRUE(WaitUntil([&] { return count() >= 2; }, 20s)) << "started once the port is free";
    svc.StopRun();
  }
  logx::Configure("", false);
}

// A run directory with the real supervisor in lib/ and a shell script as the main program.
class Program {
 public:
  // With an empty script no "orvel" file is written, which gives a run directory without a main
  // program.
  explicit Program(const std::string& mainScript) {
    fs::create_directories(dir_ / "lib");
    // The copy's place decides the run directory: the log is read beside it in lib/, and the main
    // program sits one level up.
    fs::copy_file(std::string(ORVEL_BUILD_DIR) + "/lib/orvel-service_linux_amd64", self());
    if (!mainScript.empty()) {
      std::ofstream(dir_ / "orvel") << "#!/bin/sh\n" << mainScript;
      fs::permissions(dir_ / "orvel", fs::perms::owner_all);
    }
  }
  // Ends and reaps a supervisor that Wait has not collected, for instance when a failed ASSERT
  // leaves the test early.
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string self() const { return dir_ / "lib/orvel-service_linux_amd64"; }

  // Starts the supervisor (no argument: the service loop) in a private network namespace.
  void Start(std::vector<std::string> args = {}) {
    // unshare replaces itself with the supervisor by exec, so pid_ is the supervisor's own and
    // Signal and Wait reach it directly.
    std::vector<std::string> argv = {"unshare", "-n", self()};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      std::vector<char*> a;
      for (auto& s : argv) {
        a.push_back(s.data());
      }
      a.push_back(nullptr);
      // Standard error is left open, so a message from unshare still shows in the test output.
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
      // Polls without blocking, because a blocking waitpid could not keep to the limit.
      pid_t got = ::waitpid(pid_, &status, WNOHANG);
      if (got == pid_) {
        // Marks the process as reaped. The destructor would otherwise signal a number that the
        // system may have given to another process.
        pid_ = 0;
        // A death by signal is reported as shells do it, for example 137 for SIGKILL, so it cannot
        // pass for the exit status 0 or 1 the tests expect.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(50ms);
    }
    return -1;
  }
  // Only for use between Start and a successful Wait: with pid_ at 0, kill would address the
  // test's own process group.
  void Signal(int sig) const { ::kill(pid_, sig); }
  // Reads the file afresh on each call; a log that does not exist yet gives an empty string.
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
  // Polls, because the supervisor writes its log at its own pace in another process.
  bool LogHas(const std::string& text, std::chrono::milliseconds limit = 20s) const {
    return WaitUntil([&] { return Log().find(text) != std::string::npos; }, limit);
  }
  const std::string& dir() const { return dir_.path(); }

 private:
  // Destroyed after the destructor's body has run, so the supervisor is gone before its directory
  // is.
  TempDir dir_;
  pid_t pid_ = 0;
};

// Only tells whether to skip. GTEST_SKIP returns from the function it stands in, so each test has
// to call it in its own body.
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

// The script prints its first two arguments, which shows that the supervisor passes "run SERVICE",
// and its status 3 must appear in the log.
TEST(Program, ChildOutputIsLoggedAndAFailedChildIsRestarted) {
  if (SkipWithoutNamespaces()) {
    GTEST_SKIP() << "needs root for unshare";
  }
  Program p("echo \"hello $1 $2\"\necho oops >&2\nexit 3\n");
  p.Start();
  ASSERT_TRUE(p.LogHas("orvel-service 主程序异常退出: exit status 3")) << p.Log();
  EXPECT_EQ(p.Wait(100ms), -1) << "the supervisor stays up";
  EXPECT_TRUE(p.LogHas(" - [主程序输出] hello run SERVICE\n")) << p.Log();
  // Either source file is accepted as the caller and the line number is left open, so moving code
  // does not break the test.
  EXPECT_TRUE(std::regex_search(p.Log(), std::regex(R"(\[error\] \[execx?\.cpp:\d+ [^\]]*\] - \[主程序错误\] oops\n|\[error\] \[supervisor\.cpp:\d+ [^\]]*\] - \[主程序错误\] oops\n)")))
      << p.Log();
  // canonical resolves links in the temporary path, since the log is expected to show the resolved
  // one.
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
  // Longer than the first restart delay of 1 s, so an unwanted restart would have shown by now.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(p.Count("orvel-service 主程序已启动"), 1) << p.Log();
  EXPECT_EQ(p.Wait(100ms), -1) << "the supervisor stays up";
  // SIGINT must stop the service as SIGTERM does in the other tests.
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(40s), 0);
}

TEST(Program, KilledChildIsStartedAgain) {
  if (SkipWithoutNamespaces()) {
    GTEST_SKIP() << "needs root for unshare";
  }
  // exec keeps the shell's process number for sleep, so the number in the file is that of the
  // process to kill.
  Program p("echo $$ > \"$(dirname \"$0\")/child.pid\"\nexec sleep 600\n");
  p.Start();
  std::string pidFile = p.dir() + "/child.pid";
  // The shell creates the file before echo fills it, so existence alone is not enough.
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(pidFile) && fs::file_size(pidFile) > 0; }, 20s));
  int first = 0;
  std::ifstream(pidFile) >> first;
  // Removed so that the second wait can only be met by the file of the next start.
  fs::remove(pidFile);
  ASSERT_GT(first, 0);
  ::kill(first, SIGKILL);
  EXPECT_TRUE(p.LogHas("orvel-service 主程序异常退出: signal: killed")) << p.Log();
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(pidFile) && fs::file_size(pidFile) > 0; }, 20s)) << p.Log();
  int second = 0;
  std::ifstream(pidFile) >> second;
  EXPECT_NE(second, first);
  // Signal 0 delivers nothing and only asks whether the process exists.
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
  // "ready" is printed after the trap is set. A signal sent earlier could end the child in the
  // ordinary way.
  ASSERT_TRUE(p.LogHas("[主程序输出] ready")) << p.Log();
  p.Signal(SIGTERM);
  EXPECT_TRUE(p.LogHas("orvel-service 收到停止信号，正在终止主程序")) << p.Log();
  // Five seconds lie well inside the ten the child is granted; the longer Wait below covers the
  // forced end.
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
  // Still one message after a further second: the failed lookup is not repeated in that time.
  EXPECT_EQ(p.Count("获取主程序路径失败"), 1);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(40s), 0);
}

}  // namespace
}  // namespace orvel::supervisor
