// A fatal signal ends the process by that signal and leaves its trace in crash_log.txt, even
// when it strikes while the logger is busy or every descriptor is taken.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>

#include "log/crash.h"
#include "log/log.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using orvel::testing::ReadFile;
using orvel::testing::TempDir;

struct Outcome {
  bool hung = false;
  int status = 0;
};

// Runs scenario in a child whose working directory is dir; waits a bounded time for it.
Outcome runChild(const std::string& dir, const std::function<void()>& scenario) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) {
      ::_exit(90);
    }
    orvel::log::SetupGlobalPanicHandler();
    scenario();
    ::_exit(91);  // the scenario should not have come back
  }
  Outcome out;
  auto end = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    pid_t r = ::waitpid(pid, &out.status, WNOHANG);
    if (r == pid) {
      return out;
    }
    if (std::chrono::steady_clock::now() > end) {
      out.hung = true;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &out.status, 0);
      return out;
    }
    std::this_thread::sleep_for(20ms);
  }
}

// Standard error becomes a pipe that is full and never read: a write to it blocks for ever.
void blockStderr() {
  int p[2];
  if (::pipe2(p, O_NONBLOCK) != 0) {
    ::_exit(92);
  }
  char junk[4096] = {};
  while (::write(p[1], junk, sizeof junk) > 0) {
  }
  ::fcntl(p[1], F_SETFL, 0);
  ::dup2(p[1], 2);
}

// An address below the lowest mappable page, hidden from the optimiser.
volatile std::uintptr_t unmappedAddress = 16;

[[gnu::noinline]] void writeThroughNull() { *reinterpret_cast<volatile int*>(unmappedAddress) = 1; }

TEST(CrashSignal, EndsByTheSignalAndLeavesTheTrace) {
  struct Case {
    std::string name;
    int signal;
    std::string text;
    std::function<void()> scenario;
  };
  const std::vector<Case> cases = {
      {"raised", SIGSEGV, "Segmentation fault", [] { ::raise(SIGSEGV); }},
      {"real fault", SIGSEGV, "Segmentation fault", [] { writeThroughNull(); }},
      {"bus error", SIGBUS, "Bus error", [] { ::raise(SIGBUS); }},
      {"while the logger's lock is held",
       SIGSEGV,
       "Segmentation fault",
       [] {
         // A logging thread blocks inside the logger (its lock held) on the full pipe.
         blockStderr();
         std::thread([] { LOG_ERROR("stuck while writing"); }).detach();
         std::this_thread::sleep_for(300ms);
         ::raise(SIGSEGV);
       }},
      {"with every descriptor taken",
       SIGSEGV,
       "Segmentation fault",
       [] {
         rlimit rl{64, 64};
         ::setrlimit(RLIMIT_NOFILE, &rl);
         while (::open("/dev/null", O_RDONLY) >= 0) {
         }
         ::raise(SIGSEGV);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    orvel::testing::WriteFile(dir / "crash_log.txt", "earlier\n");
    auto out = runChild(dir.path(), c.scenario);
    ASSERT_FALSE(out.hung) << "the crash handler hung";
    ASSERT_TRUE(WIFSIGNALED(out.status)) << "status " << out.status;
    EXPECT_EQ(WTERMSIG(out.status), c.signal);
    auto text = ReadFile(dir / "crash_log.txt");
    std::regex head(R"(^earlier\n\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] 严重错误 - 未捕获的异常: signal )" + c.text +
                    R"(\n堆栈信息:\n)");
    EXPECT_TRUE(std::regex_search(text, head)) << text;
    // Raw frames: object file and address, at least a few of them.
    EXPECT_GE(std::count(text.begin(), text.end(), '\n'), 6) << text;
    EXPECT_NE(text.find("[0x"), std::string::npos) << text;
  }
}

TEST(CrashSignal, NoFileWithoutACrash) {
  TempDir dir;
  auto out = runChild(dir.path(), [] { ::_exit(0); });
  ASSERT_FALSE(out.hung);
  ASSERT_TRUE(WIFEXITED(out.status));
  EXPECT_FALSE(std::filesystem::exists(dir / "crash_log.txt"));
}

TEST(CrashSignal, TimeStampIsLocalTime) {
  TempDir dir;
  auto before = std::time(nullptr);
  auto out = runChild(dir.path(), [] { ::raise(SIGSEGV); });
  ASSERT_FALSE(out.hung);
  auto text = ReadFile(dir / "crash_log.txt");
  std::tm tm{};
  ::localtime_r(&before, &tm);
  char want[32];
  std::strftime(want, sizeof want, "[%Y-%m-%d %H:", &tm);
  // The minute may have turned; the date and hour rarely do within the test.
  auto after = std::time(nullptr);
  std::tm tm2{};
  ::localtime_r(&after, &tm2);
  char want2[32];
  std::strftime(want2, sizeof want2, "[%Y-%m-%d %H:", &tm2);
  EXPECT_TRUE(text.rfind(want, 0) == 0 || text.rfind(want2, 0) == 0) << text;
}

}  // namespace
