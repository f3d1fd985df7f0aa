// The runner ends with the program, not with the end of its output; it can be cancelled; and
// the program inherits none of our descriptors.
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "host/child_process.h"
#include "host/command_runner.h"
#include "support/temp_dir.h"

using orvel::host::CommandSpec;
using orvel::testing::ReadFile;

namespace {

using namespace std::chrono_literals;

// True while pid runs (a zombie counts as ended).
bool running(pid_t pid) {
  auto stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  return !stat.empty() && stat.find(") Z ") == std::string::npos;
}

// Waits (bounded) until pid has ended; true when it did.
bool endsSoon(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    if (!running(pid)) {
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Stops a process this test caused, by its id.
struct Reaper {
  std::vector<pid_t> pids;
  ~Reaper() {
    for (pid_t p : pids) {
      if (p > 1) {
        ::kill(p, SIGKILL);
      }
    }
  }
};

TEST(CommandRunnerExit, BackgroundChildHoldingTheOutputNeitherBlocksNorDies) {
  struct Case {
    std::string name;
    std::string script;  // prints the background child's pid first
    std::string wantError;
    std::vector<std::string> wantLines;  // after the pid line
  };
  const std::vector<Case> cases = {
      {"exit status of the program", "sleep 60 & echo $!; exit 4", "exit status 4", {}},
      {"init script start", "(sleep 60; echo late) & echo $!; echo started", "", {"started"}},
      {"child also holds stderr", "sleep 60 & echo $!; echo warn >&2", "", {"warn"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reaper reaper;
    CommandSpec spec;
    spec.argv = {"sh", "-c", c.script};
    // Far above the drain: the old runner reached it and killed the child.
    spec.timeout = 20s;
    auto r = orvel::host::SystemRunner()->Run(spec);
    ASSERT_FALSE(r.stdoutLines.empty());
    pid_t child = std::stoi(r.stdoutLines[0]);
    reaper.pids.push_back(child);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.error ? r.error.message() : "", c.wantError);
    std::vector<std::string> got(r.stdoutLines.begin() + 1, r.stdoutLines.end());
    got.insert(got.end(), r.stderrLines.begin(), r.stderrLines.end());
    EXPECT_EQ(got, c.wantLines);
    EXPECT_TRUE(running(child)) << "the background child must be left alone";
  }
}

TEST(CommandRunnerExit, EveryLineWrittenBeforeTheExitArrives) {
  Reaper reaper;
  std::vector<std::string> seen;
  auto err = orvel::command::Run([&](const std::string& l) { seen.push_back(l); }, "sh",
                                 {"-c", "sleep 60 & echo $!; i=0; while [ $i -lt 3000 ]; do echo line$i; i=$((i+1)); done"},
                                 20s);
  ASSERT_FALSE(seen.empty());
  reaper.pids.push_back(std::stoi(seen[0]));
  EXPECT_FALSE(err) << err.message();
  ASSERT_EQ(seen.size(), 3001u);
  EXPECT_EQ(seen[1], "line0");
  EXPECT_EQ(seen.back(), "line2999");
}

TEST(CommandRunnerExit, RunCtxEndsTheCommandWhenCancelled) {
  Reaper reaper;
  std::stop_source stop;
  std::vector<std::string> seen;
  pid_t sleeper = 0;
  std::thread canceller;
  auto err = orvel::command::RunCtx(
      stop.get_token(),
      [&](const std::string& l) {
        seen.push_back(l);
        if (sleeper == 0) {
          sleeper = std::stoi(l);
          reaper.pids.push_back(sleeper);
          canceller = std::thread([&] { stop.request_stop(); });
        }
      },
      "sh", {"-c", "sleep 60 & echo $!; wait"}, 30s);
  canceller.join();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "signal: killed");
  ASSERT_NE(sleeper, 0);
  // The whole process group goes, as on a time-out.
  EXPECT_TRUE(endsSoon(sleeper));

  // Cancelled before it starts: nothing runs to its end.
  std::stop_source done;
  done.request_stop();
  CommandSpec spec;
  spec.argv = {"sh", "-c", "echo ran; sleep 60"};
  spec.timeout = 30s;
  spec.stop = done.get_token();
  auto r = orvel::host::SystemRunner()->Run(spec);
  EXPECT_TRUE(r.cancelled);
  EXPECT_FALSE(r.timedOut);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error.message(), "signal: killed");
}

TEST(CommandRunnerExit, PipeFailuresHaveTheirTexts) {
  struct Case {
    std::string name;
    rlim_t limit;  // descriptors 0-2 stay; the pipes need two each
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no room for the output pipe", 3, "获取标准输出管道失败"},
      {"no room for the error pipe", 5, "获取标准错误管道失败"},
  };
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = [&c] {
      orvel::host::CloseInheritedDescriptors(-1);
      rlimit rl{c.limit, c.limit};
      if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) {
        ::_exit(2);
      }
      auto err = orvel::command::Run(nullptr, "true", {});
      std::string text = "got[" + (err ? err.message() : "") + "]";
      [[maybe_unused]] auto w = ::write(2, text.data(), text.size());
      ::_exit(0);
    };
    EXPECT_EXIT(child(),
        ::testing::ExitedWithCode(0), "got\\[" + c.want + "\\]");
  }
}

// The descriptor numbers the shell of `sh -c` holds open.
std::vector<int> shellDescriptors() {
  CommandSpec spec;
  // "; true" keeps the shell from becoming ls, whose own directory descriptor would show.
  spec.argv = {"sh", "-c", "ls -1 /proc/$$/fd; true"};
  auto r = orvel::host::SystemRunner()->Run(spec);
  EXPECT_FALSE(r.error) << r.error.message();
  std::vector<int> fds;
  for (const auto& l : r.stdoutLines) {
    fds.push_back(std::stoi(l));
  }
  std::sort(fds.begin(), fds.end());
  return fds;
}

TEST(CommandRunnerExit, ProgramInheritsNoDescriptorOfOurs) {
  // Opened the way a library without close-on-exec would.
  int sock = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(sock, 0);
  int high = ::fcntl(sock, F_DUPFD, 700);
  ASSERT_GE(high, 700);
  auto fds = shellDescriptors();
  ::close(sock);
  ::close(high);
  EXPECT_EQ(fds, (std::vector<int>{0, 1, 2}));
}

// Makes the named system calls fail with ENOSYS in this process, as on an older kernel.
bool refuseSyscalls(const std::vector<int>& numbers) {
  std::vector<sock_filter> prog;
  prog.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)));
  for (int nr : numbers) {
    prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 1));
    prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS));
  }
  prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog fprog{static_cast<unsigned short>(prog.size()), prog.data()};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) == 0;
}

TEST(CloseInheritedDescriptors, ClosesAllButTheKeptOneOnEveryKernel) {
  struct Case {
    std::string name;
    std::vector<int> refused;
  };
  const std::vector<Case> cases = {
      {"close_range", {}},
      {"without close_range", {SYS_close_range}},
      {"without close_range and directory listing", {SYS_close_range, SYS_getdents64}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (!refuseSyscalls(c.refused)) {
        ::_exit(10);
      }
      int a = ::dup(0);
      int keep = ::fcntl(0, F_DUPFD, 300);
      int far = ::fcntl(0, F_DUPFD, 900);
      if (a < 0 || keep < 0 || far < 0) {
        ::_exit(11);
      }
      if (!orvel::host::CloseInheritedDescriptors(keep)) {
        ::_exit(12);
      }
      bool kept = ::fcntl(keep, F_GETFD) >= 0;
      bool closed = ::fcntl(a, F_GETFD) < 0 && ::fcntl(far, F_GETFD) < 0;
      bool std = ::fcntl(0, F_GETFD) >= 0 && ::fcntl(1, F_GETFD) >= 0 && ::fcntl(2, F_GETFD) >= 0;
      ::_exit(kept && closed && std ? 0 : 13);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

}  // namespace
