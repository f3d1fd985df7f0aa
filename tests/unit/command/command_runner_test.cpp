/*
 * Runs real programs, mostly small sh scripts, to check how a command is found, how its output is
 * cut into lines and how its end is reported. LookPath turns a name into a file by way of PATH;
 * the runner then starts it, passes each line to a callback and keeps it in the result, and turns
 * a non-zero exit or a fatal signal into an error text. PATH and the working directory belong to
 * the whole process, so the lookup test changes both only for its own duration.
 */
#include "host/command_runner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <signal.h>

#include <mutex>
#include <thread>

#include "host/child_process.h"
#include "support/temp_dir.h"

using orvel::host::CommandSpec;
using orvel::testing::ReadFile;
using orvel::testing::ScopedEnv;
using orvel::testing::TempDir;

namespace {

// Collects the lines of each stream under one lock. The callback holds a pointer to this object,
// which therefore has to outlive the run.
struct Lines {
  std::mutex mu;
  std::vector<std::string> out, err;
  orvel::host::LineCallback callback() {
    return [this](const std::string& line, bool isErr) {
      std::lock_guard lock(mu);
      (isErr ? err : out).push_back(line);
    };
  }
};

TEST(CommandRunner, MissingProgramNeverCallsBack) {
  int calls = 0;
  auto err = orvel::command::Run([&](const std::string&) { ++calls; }, "no-such-program-orvel", {});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "exec: \"no-such-program-orvel\": executable file not found in $PATH");
  EXPECT_EQ(calls, 0);
}

// A root daemon runs tools by name: the working directory (an empty or relative PATH entry)
// and a directory that merely has the tool's name never stand in for the program.
TEST(LookPath, TakesOnlyExecutableFilesFromAbsoluteEntries) {
  TempDir dir;
  auto tool = [](const std::string& path, mode_t mode) {
    orvel::testing::WriteFile(path, "#!/bin/sh\n");
    ::chmod(path.c_str(), mode);
  };
  ::mkdir((dir / "a").c_str(), 0755);
  ::mkdir((dir / "a/orvel-tool").c_str(), 0755);
  ::mkdir((dir / "b").c_str(), 0755);
  // Right name but no execute bit, so the search has to go on to the next entry.
  tool(dir / "b/orvel-tool", 0644);
  ::mkdir((dir / "c").c_str(), 0755);
  tool(dir / "c/orvel-tool", 0755);
  tool(dir / "orvel-tool", 0755);
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  struct Case {
    std::string path;
    std::string want;  // empty: not found
  };
  // In the first case the empty entry, "." and "a" are passed over as not absolute, a/ holds only
  // a directory of that name and b/ a file with mode 0644, so c/ wins. The second case lacks c/
  // and finds nothing.
  const Case cases[] = {
      {":.:a:" + (dir / "a") + ":" + (dir / "b") + ":" + (dir / "c"), dir / "c/orvel-tool"},
      {":.:" + (dir / "a") + ":" + (dir / "b"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ScopedEnv env("PATH", c.path);
    auto r = orvel::host::LookPath("orvel-tool");
    if (c.want.empty()) {
      EXPECT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), "exec: \"orvel-tool\": executable file not found in $PATH");
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, c.want);
    }
  }
  // A name with a slash is taken as it is.
  EXPECT_EQ(orvel::host::LookPath("./orvel-tool").value_or(""), "./orvel-tool");
  // A slash skips the PATH search, not the check for an executable file.
  EXPECT_FALSE(orvel::host::LookPath(dir / "b/orvel-tool").ok());
  ASSERT_EQ(::chdir(cwd), 0);
}

TEST(CommandRunner, BothStreamsAndExitStatus) {
  std::vector<std::string> seen;
  auto err = orvel::command::Run([&](const std::string& l) { seen.push_back(l); }, "sh",
                                 {"-c", "echo one; echo two; echo three >&2; exit 3"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "exit status 3");
  // The two streams are separate pipes with no fixed order between them, so only the set of lines
  // is compared.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "three", "two"}));

  int calls = 0;
  EXPECT_FALSE(orvel::command::Run([&](const std::string&) { ++calls; }, "true", {}));
  EXPECT_EQ(calls, 0);
}

TEST(CommandRunner, LineEndingsAndLongLines) {
  Lines lines;
  CommandSpec spec;
  // 10000 'x' then CRLF, a CRLF line, and a last line without an end.
  spec.argv = {"sh", "-c", "head -c 10000 /dev/zero | tr '\\0' x; printf '\\r\\nwin\\r\\nlast'"};
  spec.onLine = lines.callback();
  auto r = orvel::host::SystemRunner()->Run(spec);
  ASSERT_FALSE(r.error) << r.error.message();
  ASSERT_EQ(lines.out.size(), 5u);
  EXPECT_EQ(lines.out[0], std::string(4096, 'x'));
  EXPECT_EQ(lines.out[1], std::string(4096, 'x'));
  // 10000 = 4096 + 4096 + 1808: a long line arrives in pieces of at most 4096. The CR is dropped
  // as well, or this piece would have 1809 characters.
  EXPECT_EQ(lines.out[2], std::string(10000 - 8192, 'x'));
  EXPECT_EQ(lines.out[3], "win");
  EXPECT_EQ(lines.out[4], "last");
  EXPECT_EQ(r.stdoutLines, lines.out);
  EXPECT_EQ(r.exitCode, 0);
}

TEST(CommandRunner, TimeoutKillsTheWholeGroup) {
  TempDir dir;
  CommandSpec spec;
  auto pidFile = dir / "child.pid";
  // The grandchild must die too: it shares the new session's process group.
  spec.argv = {"sh", "-c", "sleep 30 & echo $! > " + pidFile + "; echo started; wait"};
  spec.timeout = std::chrono::milliseconds(300);
  auto begin = std::chrono::steady_clock::now();
  auto r = orvel::host::SystemRunner()->Run(spec);
  // Well below the 30 s sleep, so passing shows that the time-out ended the run and not the script
  // itself.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
  EXPECT_TRUE(r.timedOut);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error.message(), "signal: killed");
  EXPECT_EQ(r.stdoutLines, std::vector<std::string>{"started"});
  pid_t grandchild = std::stoi(ReadFile(pidFile));
  // Reaped by init eventually; it must at least be gone or a zombie within a moment.
  bool gone = false;
  for (int i = 0; i < 50 && !gone; ++i) {
    auto stat = ReadFile("/proc/" + std::to_string(grandchild) + "/stat");
    // An empty read means the process has gone; ") Z " is the zombie state that follows the name
    // in parentheses. 50 rounds of 20 ms wait about a second.
    gone = stat.empty() || stat.find(") Z ") != std::string::npos;
    if (!gone) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  EXPECT_TRUE(gone);
}

TEST(CommandRunner, SignalDeathIsReported) {
  CommandSpec spec;
  spec.argv = {"sh", "-c", "kill -9 $$"};
  auto r = orvel::host::SystemRunner()->Run(spec);
  ASSERT_TRUE(r.error);
  // The text is the same as after a time-out; only timedOut tells the two apart.
  EXPECT_EQ(r.error.message(), "signal: killed");
}

}  // namespace
