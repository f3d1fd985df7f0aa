/*
 * Checks how processes are named, found and recognised as the program's own, mostly against a fake
 * proc tree in a temporary directory. The fixture creates the tree and points HostPaths at it,
 * tests add entries with addProcess, and the lookups then read those files as if they were the
 * kernel's. CheckPID and IsAdminRun take no paths and are tested against the real system,
 * including a child process that has exited.
 */
#include "core/process.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace orvel::core {
namespace {

namespace fs = std::filesystem;

// Gives each test an empty proc directory and the paths that lead to it; the tree is removed again
// after the test.
class FakeProc : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running at the same time apart. Removing the directory
    // first clears what an interrupted run with the same id may have left.
    dir_ = fs::temp_directory_path() / ("core-proc-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "proc");
    paths_.root = dir_.string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes the two files a lookup reads. The caller passes comm as the kernel would show it,
  // already cut to 15 characters, and cmdline byte for byte with a NUL after each argument; binary
  // mode keeps those bytes as they are.
  void addProcess(int pid, const std::string& comm, const std::string& cmdline) {
    fs::path p = dir_ / "proc" / std::to_string(pid);
    fs::create_directories(p);
    std::ofstream(p / "comm") << comm << "\n";
    std::ofstream(p / "cmdline", std::ios::binary) << cmdline;
  }

  fs::path dir_;
  HostPaths paths_;
};

TEST_F(FakeProc, CompletesCutNamesFromTheCommandLine) {
  using namespace std::string_literals;
  // The s suffix matters: without it the string would end at the first NUL. The comm text here is
  // exactly 15 characters long, the most Linux keeps, so it may be a cut name and the file name in
  // the command line supplies the rest: linux_amd64_orvel.
  addProcess(300, "linux_amd64_orv", "/opt/orvel/lib/linux_amd64_orvel\0-a\0010.0.0.1\0"s);
  addProcess(20, "bash", "bash\0"s);
  addProcess(301, "linux_amd64_orv", "linux_amd64_orv\0"s);                  // a different, short program
  addProcess(302, "linux_amd64_orv", ""s);                                    // zombie: no command line
  addProcess(303, "linux_amd64_orv", "/x/linux_amd64_orvel_old\0"s);         // longer name, same start
  addProcess(304, "orvel", "/usr/bin/linux_amd64_orvel\0"s);                 // short name is not completed
  // Entries that fail on read, as those of a process that exits between open and read do.
  fs::create_directories(dir_ / "proc" / "305" / "comm");
  addProcess(306, "linux_amd64_orv", "");
  // The file has to go first, since a directory cannot be created over it. Opening a directory for
  // reading can succeed while the read itself fails, which is the failure wanted here.
  fs::remove(dir_ / "proc" / "306" / "cmdline");
  fs::create_directories(dir_ / "proc" / "306" / "cmdline");
  // Entries whose names are not numbers, as the real proc has them, must not be taken for
  // processes.
  fs::create_directories(dir_ / "proc" / "self");
  fs::create_directories(dir_ / "proc" / "sys");

  struct Case {
    int pid;
    std::string want;
  };
  // Without a usable command line the cut name is kept (302, 306). Without a readable comm (305)
  // or any entry at all (999) the name is empty.
  const std::vector<Case> names = {{300, "linux_amd64_orvel"}, {20, "bash"},  {301, "linux_amd64_orv"},
                                   {302, "linux_amd64_orv"},   {303, "linux_amd64_orvel_old"}, {304, "orvel"},
                                   {305, ""},                  {306, "linux_amd64_orv"},         {999, ""}};
  for (const auto& c : names) {
    auto got = ProcessName(paths_, c.pid);
    EXPECT_EQ(got, c.want) << "pid " << c.pid << ": got " << got << ", want " << c.want;
  }

  // The search text may be any part of the completed name, so 303 is found through its longer
  // name. 301, 302 and 306 keep the cut name, which does not contain the full text, and 304 is
  // just orvel.
  auto found = FindProcesses({"linux_amd64_orvel"}, paths_);
  ASSERT_TRUE(found.ok()) << found.error().message();
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].Pid, 300);
  EXPECT_EQ((*found)[1].Pid, 303);
  EXPECT_EQ((*found)[1].Name, "linux_amd64_orvel_old");

  // A process matching two texts is listed twice; order follows process ids.
  found = FindProcesses({"bash", "linux_amd64_orvel", "linux"}, paths_);
  ASSERT_TRUE(found.ok());
  std::vector<int> pids;
  for (const auto& p : *found) {
    pids.push_back(p.Pid);
  }
  // bash gives 20, linux_amd64_orvel gives 300 and 303, and linux gives 300, 301, 302, 303 and
  // 306: eight hits, merged by process id.
  EXPECT_EQ(pids, (std::vector<int>{20, 300, 300, 301, 302, 303, 303, 306}));
}

// The fake tree lists the test's own process id next to a neighbour with the same name. Only the
// neighbour may be returned, or a caller stopping what it finds could stop itself.
TEST_F(FakeProc, NeverFindsTheCaller) {
  using namespace std::string_literals;
  int self = static_cast<int>(::getpid());
  addProcess(self, "linux_amd64_orv", "/lib/linux_amd64_orvel\0"s);
  addProcess(self + 1, "linux_amd64_orv", "/lib/linux_amd64_orvel\0"s);
  auto found = FindProcesses({"linux_amd64_orvel"}, paths_);
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].Pid, self + 1);
  EXPECT_TRUE(CheckCoreProcesses("", paths_));
}

TEST_F(FakeProc, MissingProcIsAnError) {
  // Overrides the proc path alone, so listing processes fails instead of giving an empty result.
  paths_.proc = "/nonexistent";
  auto found = FindProcesses({"x"}, paths_);
  ASSERT_FALSE(found.ok());
  // rfind with position 0 tests for a prefix; what follows it is the system's own wording.
  EXPECT_EQ(found.error().message().rfind("get processes error: ", 0), 0u) << found.error().message();
  // The check answers with a plain bool, so a failed lookup shows as not running, while
  // StopCoreProcesses passes the error on with its own prefix.
  EXPECT_FALSE(CheckCoreProcesses("", paths_));
  StopCoreOptions opts;
  opts.paths = paths_;
  auto err = StopCoreProcesses(opts);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("FindProcesses Err:get processes error: ", 0), 0u) << err.message();
}

TEST_F(FakeProc, StopWithNoCoreSendsNothing) {
  // The management client would fail against a closed port; success proves no request was made.
  MgmtClient mgmt(MgmtTimings{std::chrono::milliseconds(100)});
  StopCoreOptions opts;
  opts.mgmtPort = 1;
  opts.mgmt = &mgmt;
  opts.paths = paths_;
  Error err = StopCoreProcesses(opts);
  EXPECT_FALSE(err) << err.message();
}

// Stray copies and cores are ours by exact name or by executable file; a tool whose name only
// contains ours ("orvel-notes") is left alone.
TEST(IsOwnProcess, ExactNameOrExecutablePath) {
  // The first list holds names and the second executable paths. A match in either is enough, and
  // both compare whole strings.
  const OwnProgram own{{"orvel", "linux_amd64_orvel"}, {"/opt/orvel/orvel", "/opt/orvel/lib/linux_amd64_orvel"}};
  struct Case {
    std::string_view name;
    std::string comm;
    std::string exe;
    bool want;
  };
  // The core file run under the name "core" is recognised by its path alone. When neither name nor
  // path could be read, both are empty and must match nothing.
  const Case cases[] = {
      {"daemon by name", "orvel", "/elsewhere/orvel", true},
      {"core by name", "linux_amd64_orvel", "", true},
      {"our executable under another name", "orvelctl", "/opt/orvel/orvel", true},
      {"our core file", "core", "/opt/orvel/lib/linux_amd64_orvel", true},
      {"name containing ours", "orvel-notes", "/usr/bin/orvel-notes", false},
      {"longer core name", "linux_amd64_orvel_old", "/x/linux_amd64_orvel_old", false},
      {"prefix of ours", "orv", "", false},
      {"unreadable", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsOwnProcess(own, c.comm, c.exe), c.want);
  }
}

TEST_F(FakeProc, FindsOwnProcessesByExactNameAndExecutable) {
  using namespace std::string_literals;
  addProcess(400, "orvel", "/usr/local/bin/orvel\0run\0"s);
  addProcess(401, "orvel-notes", "orvel-notes\0"s);
  // The cut comm is completed before the exact comparison, so 402 matches linux_amd64_orvel while
  // 403 becomes linux_amd64_orvel_old and does not.
  addProcess(402, "linux_amd64_orv", "/opt/lib/linux_amd64_orvel\0-k\0secret\0"s);
  addProcess(403, "linux_amd64_orv", "/x/linux_amd64_orvel_old\0"s);
  addProcess(404, "renamed", "renamed\0"s);
  // Linux adds " (deleted)" to the exe link once the file has been replaced or removed, as an
  // update does to a running program. The link points nowhere here, so its text has to be read
  // rather than followed.
  fs::create_symlink("/opt/orvel/orvel (deleted)", dir_ / "proc/404/exe");
  addProcess(405, "bash", "bash\0"s);
  fs::create_symlink("/bin/bash", dir_ / "proc/405/exe");

  auto found = FindOwnProcesses({{"orvel", "linux_amd64_orvel"}, {"/opt/orvel/orvel"}}, paths_);
  ASSERT_TRUE(found.ok()) << found.error().message();
  std::vector<int> pids;
  for (const auto& p : *found) {
    pids.push_back(p.Pid);
  }
  EXPECT_EQ(pids, (std::vector<int>{400, 402, 404}));
  EXPECT_EQ(ProcessExe(paths_, 404), "/opt/orvel/orvel") << "a replaced executable is still ours";
  // 401 has no exe link, and an unreadable link gives an empty path, not an error.
  EXPECT_EQ(ProcessExe(paths_, 401), "");

  EXPECT_TRUE(CheckCoreProcesses("", paths_));
  // This text is the beginning of the name of 403, so a prefix or substring comparison would
  // wrongly report it as running.
  EXPECT_FALSE(CheckCoreProcesses("linux_amd64_orvel_ol", paths_)) << "names match exactly";
}

TEST_F(FakeProc, MasksTheNetworkKeyInCommandLines) {
  using namespace std::string_literals;
  struct Case {
    std::string_view name;
    std::string cmdline;
    std::string want;
  };
  // The NUL before a digit is written \000 because an octal escape takes up to three digits; a
  // shorter one would swallow part of the address.
  const Case cases[] = {
      {"core", "/lib/linux_amd64_orvel\0-a\00010.0.0.2\0-k\0net-key\0-m\0aa\0"s,
       "/lib/linux_amd64_orvel -a 10.0.0.2 -k ****** -m aa"},
      {"key last", "core\0-k\0net-key\0"s, "core -k ******"},
      {"no key", "orvel\0run\0"s, "orvel run"},
      {"dangling -k", "core\0-k\0"s, "core -k"},
      {"empty", ""s, ""},
  };
  int pid = 500;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    addProcess(pid, "x", c.cmdline);
    // Arguments are joined with spaces and the one after -k becomes six stars whatever its length.
    // A -k at the very end has nothing after it to hide and is shown as it is.
    EXPECT_EQ(ProcessCmdlineMasked(paths_, pid), c.want);
    ++pid;
  }
}

TEST(CheckPID, TellsLiveProcesses) {
  EXPECT_TRUE(CheckPID(static_cast<int>(::getpid())));
  // Process 1 usually belongs to another user, so lacking the right to signal it must not count as
  // absent.
  EXPECT_TRUE(CheckPID(1));
  // To kill, 0 and -1 mean groups of processes rather than one, so these values have to be refused
  // and not passed on.
  EXPECT_FALSE(CheckPID(0));
  EXPECT_FALSE(CheckPID(-1));

  // The child leaves through _exit, which skips the exit handlers and buffered output it inherited
  // from the test program.
  pid_t child = ::fork();
  if (child == 0) {
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  // Until reaped the child is a zombie: present but not running.
  for (int i = 0; i < 200; ++i) {
    siginfo_t info{};
    // WNOWAIT waits for the exit but leaves the child unreaped, so it is surely a zombie at the
    // check below. The loop only repeats when the call fails, for example when interrupted by a
    // signal.
    if (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) == 0) {
      break;
    }
  }
  EXPECT_FALSE(CheckPID(child));
  int status = 0;
  // Now the child is really reaped; the last check covers an id that no longer exists.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(CheckPID(child));
}

// Comparing with geteuid instead of a fixed value lets the test pass both as root and as an
// ordinary user.
TEST(IsAdminRun, FollowsTheEffectiveUser) { EXPECT_EQ(IsAdminRun(), ::geteuid() == 0); }

}  // namespace
}  // namespace orvel::core
