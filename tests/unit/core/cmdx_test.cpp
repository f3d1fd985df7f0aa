/*
 * Runs real child processes through CmdX and checks line splitting, exit reporting, start
 * failures, killing, time limits and the stop request. Output arrives through callbacks that may
 * run on other threads, and Run or Wait returns only after the last line is delivered, so tests
 * read the collected lines without a lock afterwards. A command is started once and waited for
 * once; Run does both. Errors are compared as text, so their exact wording is part of what is
 * checked.
 */
#include "core/cmdx.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <mutex>

#include "support/net.h"

namespace orvel::core {
namespace {

using namespace std::chrono_literals;

// Collects callback lines; the two streams may call at the same time.
struct Lines {
  std::mutex mu;
  std::vector<std::string> out;
  std::vector<std::string> err;
  // The callback keeps a pointer to this object, so tests declare Lines before the CmdX, which
  // makes it outlive the command.
  CmdX::LineFn Out() {
    return [this](const std::string& l) {
      std::lock_guard lock(mu);
      out.push_back(l);
    };
  }
  CmdX::LineFn Err() {
    return [this](const std::string& l) {
      std::lock_guard lock(mu);
      err.push_back(l);
    };
  }
};

// Gives success a text of its own, so tables can hold success and failure in the same column.
std::string errText(const Error& e) { return e ? e.message() : "<nil>"; }

TEST(CmdX, SplitsLinesAndLongLines) {
  struct Case {
    std::string name;
    std::string script;
    std::vector<std::string> want;
  };
  // A line ends at "\n", with a "\r" just before it dropped, and is cut after 4096 bytes. So 10000
  // bytes arrive as 4096, 4096 and 1808. Exactly 4096 bytes give one piece, with no empty line
  // from the ending that follows, and 4097 leave a second piece of one byte.
  const std::vector<Case> cases = {
      {"unix and dos endings", "printf 'one\\ntwo\\r\\nthree\\n'", {"one", "two", "three"}},
      {"empty lines kept", "printf 'a\\n\\nb\\n'", {"a", "", "b"}},
      {"last line without end", "printf 'a\\nb'", {"a", "b"}},
      {"lone carriage return stays", "printf 'a\\rb\\n'", {"a\rb"}},
      {"10000 bytes", "head -c 10000 /dev/zero | tr '\\0' x; printf '\\n'",
       {std::string(4096, 'x'), std::string(4096, 'x'), std::string(1808, 'x')}},
      {"exactly 4096 bytes", "head -c 4096 /dev/zero | tr '\\0' y; printf '\\r\\nz\\n'",
       {std::string(4096, 'y'), "z"}},
      {"4097 bytes", "head -c 4097 /dev/zero | tr '\\0' y; printf '\\n'", {std::string(4096, 'y'), "y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lines lines;
    CmdX cmd("/bin/sh", {"-c", c.script});
    cmd.StdoutRead = lines.Out();
    Error err = cmd.Run();
    EXPECT_FALSE(err) << errText(err);
    // ASSERT, because the loop below indexes both vectors with the same count.
    ASSERT_EQ(lines.out.size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(lines.out[i].size(), c.want[i].size()) << "line " << i;
      EXPECT_EQ(lines.out[i], c.want[i]) << "line " << i;
    }
  }
}

TEST(CmdX, SeparatesStreamsAndDeliversEverythingBeforeWaitReturns) {
  Lines lines;
  // The shell closes both streams before it exits, so the end of output and the end of the process
  // are separate events.
  CmdX cmd("/bin/sh", {"-c", "for i in 1 2 3 4 5; do echo out$i; echo err$i >&2; done; exec 1>&- 2>&-"});
  cmd.StdoutRead = lines.Out();
  cmd.StderrRead = lines.Err();
  ASSERT_FALSE(cmd.Run());
  EXPECT_EQ(lines.out, (std::vector<std::string>{"out1", "out2", "out3", "out4", "out5"}));
  EXPECT_EQ(lines.err, (std::vector<std::string>{"err1", "err2", "err3", "err4", "err5"}));
  EXPECT_TRUE(cmd.IsDone());
}

TEST(CmdX, WaitReportsHowTheChildEnded) {
  struct Case {
    std::string script;
    std::string want;
  };
  // "$$" is the shell's own process id, so it ends itself by signal, which is reported by name
  // instead of as an exit status.
  const std::vector<Case> cases = {
      {"exit 0", "<nil>"},
      {"exit 3", "exit status 3"},
      {"exit 255", "exit status 255"},
      {"kill -KILL $$", "signal: killed"},
      {"kill -TERM $$", "signal: terminated"},
      {"kill -INT $$", "signal: interrupt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    CmdX cmd("/bin/sh", {"-c", c.script});
    Error err = cmd.Run();
    EXPECT_EQ(errText(err), c.want);
    EXPECT_TRUE(cmd.IsDone());
  }
}

TEST(CmdX, StartFailures) {
  CmdX missing("/nonexistent/prog", {});
  Error err = missing.Start();
  // A name with a slash is run directly and fails in exec; the bare name below fails earlier, in
  // the PATH search, with a different message.
  EXPECT_EQ(errText(err), "fork/exec /nonexistent/prog: no such file or directory");
  // Without a child nothing has ended, so IsDone stays false and Wait reports that nothing was
  // started.
  EXPECT_FALSE(missing.IsDone());
  EXPECT_EQ(errText(missing.Wait()), "exec: not started");
  EXPECT_FALSE(missing.Kill()) << "Kill before a successful start does nothing";

  CmdX notFound("orvel-no-such-tool-xyz", {});
  notFound.StdoutRead = [](const std::string&) {};
  EXPECT_EQ(errText(notFound.Start()), "exec: \"orvel-no-such-tool-xyz\": executable file not found in $PATH");
}

TEST(CmdX, FindsProgramsInPathAndPassesTheEnvironment) {
  Lines lines;
  // The bare "sh" needs the PATH search. The result shows both pairs reaching the child, including
  // HOME, which is normally set already.
  CmdX cmd("sh", {"-c", "echo \"$ORVEL_LIMIT:$HOME\""}, EnvironWith({{"ORVEL_LIMIT", "2048"}, {"HOME", "/h"}}));
  cmd.StdoutRead = lines.Out();
  ASSERT_FALSE(cmd.Run());
  EXPECT_EQ(lines.out, std::vector<std::string>{"2048:/h"});
}

TEST(CmdX, KillEndsTheChildAndFailsAfterTheEnd) {
  CmdX cmd("/bin/sleep", {"30"});
  ASSERT_FALSE(cmd.Start());
  EXPECT_GT(cmd.Pid(), 0);
  EXPECT_FALSE(cmd.IsDone());
  // Kill reports only that the signal was sent; how the child ended comes from Wait.
  EXPECT_FALSE(cmd.Kill());
  EXPECT_EQ(errText(cmd.Wait()), "signal: killed");
  // Once Wait has collected the child, both Kill and a second Wait return errors instead of acting
  // on a finished process.
  EXPECT_EQ(errText(cmd.Kill()), "kill process error: os: process already finished");
  EXPECT_EQ(errText(cmd.Wait()), "exec: Wait was already called");
}

TEST(CmdX, ReturnExitIsTheOwnersMark) {
  CmdX cmd("/bin/sh", {"-c", "exit 7"});
  EXPECT_EQ(cmd.GetReturnExit(), 0);
  // This value belongs to the caller: the child exits with 7, and 188 is still there afterwards.
  cmd.SetReturnExit(188);
  EXPECT_EQ(errText(cmd.Run()), "exit status 7");
  EXPECT_EQ(cmd.GetReturnExit(), 188);
}

TEST(CommandWithTimeout, KillsTheChildWhenTheLimitPasses) {
  auto cmd = CommandWithTimeout(300ms, "/bin/sleep", {"30"});
  ASSERT_TRUE(cmd->CancelFunc);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(errText(cmd->Run()), "signal: killed");
  // The bound is far above the 300 ms limit to allow for slow machines, yet well below the 30 s
  // sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(CommandWithTimeout, CancelReleasesTheLimit) {
  auto cmd = CommandWithTimeout(200ms, "/bin/sh", {"-c", "sleep 0.6; exit 4"});
  ASSERT_FALSE(cmd->Start());
  // The child runs for 0.6 s, past the 200 ms limit. Had the limit stayed active, Wait would
  // report a kill instead of status 4.
  cmd->CancelFunc();
  EXPECT_EQ(errText(cmd->Wait()), "exit status 4");

  // The limit counts from creation, not from Start, so after 300 ms a 50 ms limit has already
  // passed and Start refuses.
  auto expired = CommandWithTimeout(50ms, "/bin/true", {});
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(errText(expired->Start()), "context deadline exceeded");
}

TEST(CmdX, StopOnAnEndedChildSendsNothing) {
  // A stand-in management port: any datagram would show a request was sent.
  int port = 0;
  int fd = testing::BindLoopback(SOCK_DGRAM, port);
  ASSERT_GE(fd, 0);
  // A short time, since nothing in this test answers the request.
  MgmtClient mgmt(MgmtTimings{200ms});

  CmdXOptions opts;
  opts.mgmtPort = port;
  opts.mgmt = &mgmt;
  CmdX cmd("/bin/true", {}, {}, opts);
  ASSERT_FALSE(cmd.Run());
  EXPECT_FALSE(cmd.Stop());
  char buf[64];
  // With MSG_DONTWAIT, recv returns -1 at once when no datagram is queued, so the check does not
  // hang.
  EXPECT_LT(::recv(fd, buf, sizeof buf, MSG_DONTWAIT), 0) << "a request reached the management port";

  // A running child does get the request (and, unanswered, is killed).
  CmdX running("/bin/sleep", {"30"}, {}, opts);
  ASSERT_FALSE(running.Start());
  // The missing answer comes back as a read error, and the child is killed as well, which Wait
  // confirms below.
  Error err = running.Stop();
  EXPECT_NE(errText(err).find("readAllNew error: "), std::string::npos) << errText(err);
  ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  ASSERT_GT(n, 0);
  // Only the first eight bytes are pinned; the rest of the request is not checked.
  EXPECT_EQ(std::string(buf, 8), "w 103:1:");
  EXPECT_EQ(errText(running.Wait()), "signal: killed");
  ::close(fd);
}

}  // namespace
}  // namespace orvel::core
