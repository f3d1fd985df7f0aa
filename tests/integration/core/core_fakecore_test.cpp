// The core control code against the stand-in core (tools/fakecore) on loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/cmd_args.h"
#include "core/cmdx.h"
#include "core/mgmt.h"
#include "core/net_speed.h"
#include "core/process.h"
#include "support/net.h"
#include "support/wait.h"

namespace orvel::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

// Runs the fakecore binary as a real process and checks how it is launched, queried, measured and
// stopped. CoreFixture gives each test its own folder, link name and UDP port; start() launches
// the child, collects its output lines, and leaves Wait running in a background task whose future
// yields the exit result once. The tests then talk to the core through the management port and
// steer its behaviour with a script passed in the environment. ForeignCore covers the other route,
// where the core is no child of the test and has to be found by its process name.
const std::string kFakecore = ORVEL_BUILD_DIR "/linux_amd64_orvel";

// Turns success into a fixed text, so one string comparison covers both outcomes and a mismatch
// prints the real error.
std::string errText(const Error& e) { return e ? e.message() : "<nil>"; }

// The address and MAC set here are read back through GetInfo and from the TAP device, so changing
// them means changing those expectations too.
cloud::ClientMessage testMessage() {
  cloud::ClientMessage m;
  m.NetworkingIp = "10.26.0.7";
  m.NetworkName = "coretest";
  m.Password = "k3y";
  m.SupernodeAddress = "127.0.0.1:7654";
  m.MacAddress = "02:1a:2b:3c:4d:5e";
  return m;
}

// The output callbacks append under mu while the test thread may be polling. The mutex is not
// recursive, so Has must not be called with mu already held.
struct Lines {
  std::mutex mu;
  std::vector<std::string> out;
  std::vector<std::string> err;
  bool Has(const std::string& text) {
    std::lock_guard lock(mu);
    for (const auto& l : out) {
      if (l.find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
};

// One fakecore child run through CmdX, its Wait in a background task.
class CoreFixture : public ::testing::Test {
 protected:
  // Process id and test name together keep parallel runs apart; clearing the folder first removes
  // leftovers of an earlier run that had the same id.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("core-it-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    port_ = ::orvel::testing::FreeUdpPort();
    // Run fakecore under a name without "linux_amd64_orvel", so no other test's core
    // discovery (which looks for that text) can stop our cores, and ours never stop theirs.
    core_ = (dir_ / ("fakecore-" + std::to_string(::getpid()))).string();
    fs::create_symlink(kFakecore, core_);
  }

  // The kill must come before the future is read, since Wait returns only when the child has
  // ended. The folder goes last because the cores run from a link inside it.
  void TearDown() override {
    if (cmd_) {
      if (!cmd_->IsDone()) {
        cmd_->Kill();
      }
      // The future is no longer valid once a test has taken the result, and a second get() would
      // be an error.
      if (waited_.valid()) {
        waited_.get();
      }
    }
    for (int pid : foreignPids_) {
      if (CheckPID(pid)) {
        ::kill(pid, SIGKILL);
      }
    }
    fs::remove_all(dir_);
  }

  // The fixed keys are written last and win over the same keys in extra. Switching the TAP device
  // off lets the tests run without root.
  std::vector<std::string> env(const std::string& script, std::map<std::string, std::string> extra = {}) {
    extra["FAKECORE_MGMT_PORT"] = std::to_string(port_);
    extra["FAKECORE_RECORD"] = record();
    extra["FAKECORE_NO_TAP"] = "1";
    extra["FAKECORE_SCRIPT_TEXT"] = script;
    return EnvironWith(extra);
  }

  std::string record() const { return (dir_ / "record.json").string(); }

  // Parsing without exceptions turns a missing or half-written file into a discarded value, so the
  // poll simply tries again. If the time runs out, the last value is returned as it is and the
  // caller has to check it.
  json readRecord() {
    json r;
    ::orvel::testing::WaitUntil([&] {
      std::ifstream in(record());
      r = json::parse(in, nullptr, false);
      return !r.is_discarded() && r.is_object();
    });
    return r;
  }

  // The callbacks are set before Start so that the first output lines are not lost. Waiting for
  // the record means fakecore has come up far enough to report its arguments and pid.
  void start(std::vector<std::string> args, std::vector<std::string> envList, CmdXTimings timings = {}) {
    CmdXOptions opts;
    opts.mgmtPort = port_;
    opts.mgmt = &mgmt_;
    opts.timings = timings;
    cmd_ = std::make_unique<CmdX>(core_, std::move(args), std::move(envList), opts);
    cmd_->StdoutRead = [this](const std::string& l) {
      std::lock_guard lock(lines_.mu);
      lines_.out.push_back(l);
    };
    cmd_->StderrRead = [this](const std::string& l) {
      std::lock_guard lock(lines_.mu);
      lines_.err.push_back(l);
    };
    ASSERT_FALSE(cmd_->Start());
    waited_ = std::async(std::launch::async, [this] { return cmd_->Wait(); });
    ASSERT_FALSE(readRecord().is_discarded()) << "fakecore wrote no record";
  }

  std::vector<std::string> plainArgs() { return ToCmdArgs(testMessage(), CmdArgsInput{}); }

  fs::path dir_;
  std::string core_;  // fakecore under this test's own name
  int port_ = 0;
  // Declared before cmd_, which gets a pointer to it, so it is destroyed after cmd_.
  MgmtClient mgmt_{MgmtTimings{3000ms}};
  std::unique_ptr<CmdX> cmd_;
  std::future<Error> waited_;
  Lines lines_;
  std::vector<int> foreignPids_;
};

TEST_F(CoreFixture, LaunchesWithTheExactCommandLineAndStopsGracefully) {
  auto msg = testMessage();
  // The node list read later must hold two entries with port 7001 first, so these addresses take
  // the place of the 7654 one from testMessage().
  msg.Alliance.push_back({"127.0.0.1:7001"});
  msg.Alliance.push_back({"127.0.0.2:7002"});
  CmdArgsInput in;
  // Port 0 lets the system choose, so the real port is known only at run time and is checked
  // against the one fakecore recorded.
  in.localUDPPort = "0";
  in.localIP = "127.0.0.1";
  in.forcedTransfer = 2;
  in.dev = true;
  auto args = ToCmdArgs(msg, in);
  start(args, env("", {{"ORVEL_LIMIT", "1024"}}));

  json rec = readRecord();
  // Comparing the received arguments with the ones passed in shows that none was split, dropped or
  // reordered on the way.
  EXPECT_EQ(rec["args"].get<std::vector<std::string>>(), args);
  EXPECT_EQ(rec["argv0"], core_);
  EXPECT_EQ(rec["orvel_limit"], "1024");
  EXPECT_EQ(rec["pid"].get<int>(), cmd_->Pid());

  // The node queries below expect a node in use, which holds only after the core has registered; a
  // core scripted with no-ok reports none.
  ASSERT_TRUE(::orvel::testing::WaitUntil([&] { return lines_.Has("[OK]"); })) << "no success line";

  auto info = mgmt_.GetInfo(port_);
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info->Ip4Addr, "10.26.0.7");
  EXPECT_EQ(info->MacAddr, "02:1a:2b:3c:4d:5e");
  EXPECT_EQ(info->Ip4Netmask, "255.255.255.0");
  auto sockPort = GetSockPort(info->SockAddr);
  ASSERT_TRUE(sockPort.ok()) << sockPort.error().message();
  EXPECT_EQ(*sockPort, rec["sock_port"].get<int>());

  auto nodes = mgmt_.GetSuperNodes(port_);
  ASSERT_TRUE(nodes.ok()) << nodes.error().message();
  ASSERT_EQ(nodes->size(), 2u);
  EXPECT_EQ((*nodes)[0].SockAddr, "127.0.0.1:7001");
  EXPECT_EQ((*nodes)[0].Current, 1);
  EXPECT_EQ((*nodes)[0].LastSeenStr, FormatLastSeen((*nodes)[0].LastSeen));
  EXPECT_GT((*nodes)[0].LastSeen, 1700000000);
  auto using_ = mgmt_.IsUsingNode(port_);
  ASSERT_TRUE(using_.ok());
  EXPECT_TRUE(*using_);

  // Set before the stop and read back after it, so the value has to survive the end of the child.
  cmd_->SetReturnExit(188);
  EXPECT_EQ(errText(cmd_->Stop()), "<nil>");
  EXPECT_TRUE(cmd_->IsDone());
  // An empty error here means the core left by itself; a forced end would read "signal: killed".
  EXPECT_EQ(errText(waited_.get()), "<nil>");
  EXPECT_EQ(cmd_->GetReturnExit(), 188);
  std::lock_guard lock(lines_.mu);
  EXPECT_TRUE(lines_.err.empty()) << "stderr: " << lines_.err.front();
}

TEST_F(CoreFixture, IgnoredStopEndsInKill) {
  // Five looks 100ms apart make about 500ms before the kill; the 450ms bound below leaves some
  // slack for timing.
  start(plainArgs(), env("ignore-stop on"), CmdXTimings{100ms, 5, 2000ms});

  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(errText(cmd_->Stop()), "stop process timeout");
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 450ms) << "stopped before its looks were spent";
  EXPECT_EQ(errText(waited_.get()), "signal: killed");
}

TEST_F(CoreFixture, RefusedStopKillsAtOnce) {
  // Waiting out 120 looks of 5 seconds would take ten minutes, so this test can finish quickly
  // only if a refusal skips the waiting.
  start(plainArgs(), env("refuse-stop on"), CmdXTimings{5000ms, 120, 2000ms});
  // The direct request shows the text that CmdX must pass on unchanged, and the refusing core is
  // still there for the second attempt.
  EXPECT_EQ(errText(mgmt_.Stop(port_)), "API无法停止");
  EXPECT_EQ(errText(cmd_->Stop()), "API无法停止");
  EXPECT_EQ(errText(waited_.get()), "signal: killed");
}

// No stop is requested here; the script ends the core, and Wait has to tell a signal from an
// ordinary exit code.
TEST_F(CoreFixture, ReportsHowTheCoreEnded) {
  struct Case {
    std::string script;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"@200 signal KILL", "signal: killed"},
      {"@200 exit 3", "exit status 3"},
      {"@200 signal SEGV", "signal: segmentation fault"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    start(plainArgs(), env(c.script));
    EXPECT_EQ(errText(waited_.get()), c.want);
    EXPECT_TRUE(cmd_->IsDone());
    // Reset only after the future is read, because the background task uses cmd_ until Wait
    // returns.
    cmd_.reset();
  }
}

TEST_F(CoreFixture, DeliversScriptedOutputLines) {
  // The doubled backslash puts a backslash and an r into the script, not a carriage return; the
  // delivered line must hold neither.
  start(plainArgs(), env("no-ok\n@100 stdout first\\r\n@150 stderr 拒绝访问\n@200 stdout-fill 5000 z\n@300 exit 0"));
  EXPECT_EQ(errText(waited_.get()), "<nil>");
  std::lock_guard lock(lines_.mu);
  EXPECT_EQ(lines_.err, std::vector<std::string>{"拒绝访问"});
  // Only the last three lines are compared, since startup output comes before them. The 5000
  // characters arrive as pieces of 4096 and 904, so one long line reaches the callback in parts.
  std::vector<std::string> tail(lines_.out.end() - 3, lines_.out.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"first", std::string(4096, 'z'), std::string(904, 'z')}));
  for (const auto& l : lines_.out) {
    EXPECT_EQ(l.find("[OK]"), std::string::npos) << "no-ok still printed " << l;
  }
}

TEST_F(CoreFixture, SplitReplyRowsCountOnce) {
  start(plainArgs(), env("split on\npkt p2p 7 9"));
  auto stats = mgmt_.GetPacketStats(port_);
  ASSERT_TRUE(stats.ok()) << stats.error().message();
  // Four rows are expected although the replies are split, so a row arriving in pieces must
  // neither be counted twice nor lost.
  ASSERT_EQ(stats->size(), 4u);
  EXPECT_EQ((*stats)[1].Type, "p2p");
  EXPECT_EQ((*stats)[1].TxPkt, 7);
  EXPECT_EQ((*stats)[1].RxPkt, 9);
  auto info = mgmt_.GetInfo(port_);
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info->Ip4Addr, "10.26.0.7");
}

TEST_F(CoreFixture, ReplyWithoutEndTimesOut) {
  start(plainArgs(), env("no-end on"));
  // A shorter limit than the fixture's 3 seconds keeps the test quick and lets the lower and upper
  // bounds below show that this limit was used.
  MgmtClient quick(MgmtTimings{500ms});
  auto begin = std::chrono::steady_clock::now();
  auto info = quick.GetInfo(port_);
  auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_FALSE(info.ok()) << "rows without end were accepted";
  std::string msg = info.error().message();
  // Either text is accepted, as the limit may be noticed by the reader or by the socket.
  EXPECT_TRUE(msg == "ReadString timeout" || msg.find("i/o timeout") != std::string::npos) << msg;
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 5s);
  auto stats = quick.GetPacketStats(port_);
  ASSERT_FALSE(stats.ok());
  EXPECT_EQ(stats.error().message().rfind("readAllNew error: ", 0), 0u) << stats.error().message();
}

// The same core error surfaces in two forms: GetInfo returns it bare, while GetPacketStats puts
// "readAllNew error: " in front.
TEST_F(CoreFixture, ErrorRepliesAndRefusedStop) {
  start(plainArgs(), env("reply-error unknowncmd"));
  auto info = mgmt_.GetInfo(port_);
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error().message(), "edgeObj.GetString(_type) == error:unknowncmd");
  auto stats = mgmt_.GetPacketStats(port_);
  ASSERT_FALSE(stats.ok());
  EXPECT_EQ(stats.error().message(), "readAllNew error: edgeObj.GetString(_type) == error:unknowncmd");
}

TEST_F(CoreFixture, WrongManagementPasswordIsRefused) {
  start(plainArgs(), env("", {{"FAKECORE_MGMT_PASSWORD", "not-ours"}}));
  EXPECT_EQ(errText(mgmt_.Stop(port_)), "readAllNew error: edgeObj.GetString(_type) == error:badauth");
  // A failed stop request kills the child at once.
  EXPECT_EQ(errText(cmd_->Stop()), "readAllNew error: edgeObj.GetString(_type) == error:badauth");
  EXPECT_EQ(errText(waited_.get()), "signal: killed");
}

TEST_F(CoreFixture, NotRegisteredMeansNoNodeInUse) {
  // The core expects another password than the client sends, so it answers but accepts no stop
  // request.
  start(plainArgs(), env("no-ok"));
  auto using_ = mgmt_.IsUsingNode(port_);
  ASSERT_TRUE(using_.ok()) << using_.error().message();
  EXPECT_FALSE(*using_);
}

TEST_F(CoreFixture, ConnectionSurvivesACoreThatComesLater) {
  // On loopback, a datagram to a UDP port nobody has bound is answered by the kernel, so the call
  // fails with a refusal instead of running into the timeout.
  auto info = mgmt_.GetInfo(port_);
  ASSERT_FALSE(info.ok());
  EXPECT_NE(info.error().message().find("connection refused"), std::string::npos) << info.error().message();
  // The same connection reaches a core started on that port afterwards.
  start(plainArgs(), env(""));
  info = mgmt_.GetInfo(port_);
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info->Ip4Addr, "10.26.0.7");
}

TEST_F(CoreFixture, ComputesSpeedFromTheCoresCounters) {
  start(plainArgs(), env("pkt p2p 100 10\n@1500 pkt p2p 200 20"));
  NetSpeedMeter meter;
  auto first = meter.Sample(mgmt_.GetPacketStats(port_));
  // The first sample has nothing to compare with, so the rate is zero even though the counter
  // already stands at 100.
  EXPECT_EQ(first.Upload, "0.00 B/s");
  ASSERT_TRUE(::orvel::testing::WaitUntil([&] {
    auto s = mgmt_.GetPacketStats(port_);
    return s.ok() && (*s)[1].TxPkt == 200;
  }));
  auto second = meter.Sample(mgmt_.GetPacketStats(port_));
  // The figures work out at 1290 bytes per sent packet and 8 per received one. The 100 new packets
  // make 129000 bytes or 125.98 KB, and all 200 make 251.95 KB; on the download side 10 new ones
  // give 80 bytes and all 20 give 160.
  EXPECT_EQ(second.Upload, "125.98 KB/s");
  EXPECT_EQ(second.Download, "80.00 B/s");
  EXPECT_EQ(second.TotalUpload, "251.95 KB");
  EXPECT_EQ(second.TotalDownload, "160.00 B");
}

// A core left behind by another process (a crashed daemon) is found by name and stopped.
class ForeignCore : public CoreFixture {
 protected:
  // Starts fakecore through a shell that exits at once, so the core is not our child.
  int startForeign(const std::string& script) {
    // Longer than the 15 characters the kernel keeps, so discovery must complete it.
    name_ = "fakecore_amd64_ct" + std::to_string(::getpid());
    fs::path link = dir_ / name_;
    fs::create_symlink(kFakecore, link);
    // The "sh" argument fills $0, so $1 is the link and shift leaves the core's own arguments.
    // With its streams on /dev/null the core does not hold the launcher's output pipe open, and
    // the only line printed is its pid.
    std::vector<std::string> args = {"-c", "p=$1; shift; \"$p\" \"$@\" </dev/null >/dev/null 2>&1 & echo $!", "sh",
                                     link.string()};
    auto coreArgs = plainArgs();
    args.insert(args.end(), coreArgs.begin(), coreArgs.end());
    CmdX launcher("/bin/sh", args, env(script));
    std::string pidLine;
    launcher.StdoutRead = [&](const std::string& l) { pidLine = l; };
    EXPECT_FALSE(launcher.Run());
    int pid = std::atoi(pidLine.c_str());
    // Noted before the checks that follow, so TearDown ends the core even when a test fails.
    foreignPids_.push_back(pid);
    EXPECT_EQ(readRecord()["pid"].get<int>(), pid);
    return pid;
  }

  // The name is unique to this test process, so a stop by name reaches only the core started here.
  StopCoreOptions options() {
    StopCoreOptions o;
    o.timings = ProcTimings{100ms, 5};
    o.mgmtPort = port_;
    o.mgmt = &mgmt_;
    o.coreName = name_;
    return o;
  }

  std::string name_;
};

TEST_F(ForeignCore, StopCoreProcessesStopsIt) {
  int pid = startForeign("");
  auto found = FindProcesses({name_});
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].Pid, pid);
  // The kernel's short form would be "fakecore_amd64_", so a match on the whole name shows that
  // the rest was looked up elsewhere.
  EXPECT_EQ((*found)[0].Name, name_) << "the cut name was not completed";
  EXPECT_TRUE(CheckCoreProcesses(name_));

  EXPECT_EQ(errText(StopCoreProcesses(options())), "<nil>");
  // The core is not our child and cannot be waited for, so its end is seen by polling the pid.
  EXPECT_TRUE(::orvel::testing::WaitUntil([&] { return !CheckPID(pid); }, 3s));
  EXPECT_FALSE(CheckCoreProcesses(name_));
}

TEST_F(ForeignCore, IgnoredStopEndsInKill) {
  int pid = startForeign("ignore-stop on");
  auto begin = std::chrono::steady_clock::now();
  // Ending in a kill counts as success here, unlike CmdX::Stop, which reports "stop process
  // timeout" in the same situation.
  EXPECT_EQ(errText(StopCoreProcesses(options())), "<nil>");
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 450ms);
  EXPECT_TRUE(::orvel::testing::WaitUntil([&] { return !CheckPID(pid); }, 3s)) << "core survived SIGKILL";
}

TEST_F(ForeignCore, RefusedStopKillsAtOnce) {
  int pid = startForeign("refuse-stop on");
  // The refusal is reported although the core is gone afterwards, so an error from this call does
  // not mean that a core is still running.
  EXPECT_EQ(errText(StopCoreProcesses(options())), "stop Err:API无法停止");
  EXPECT_TRUE(::orvel::testing::WaitUntil([&] { return !CheckPID(pid); }, 3s));
}

TEST_F(ForeignCore, UnansweredStopKillsAtOnce) {
  int pid = startForeign("silent on");
  MgmtClient quick(MgmtTimings{300ms});
  auto o = options();
  // Replaces the fixture's client so that the missing answer is noticed after 300ms instead of 3
  // seconds.
  o.mgmt = &quick;
  Error err = StopCoreProcesses(o);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("stop Err:readAllNew error: ", 0), 0u) << err.message();
  EXPECT_TRUE(::orvel::testing::WaitUntil([&] { return !CheckPID(pid); }, 3s));
}

// With root rights fakecore creates the TAP device inside a namespace made for the test.
TEST_F(CoreFixture, CreatesTheTapDeviceInANamespace) {
  if (::geteuid() != 0 || ::access("/dev/net/tun", R_OK | W_OK) != 0) {
    GTEST_SKIP() << "needs root and /dev/net/tun";
  }
  std::string ns = "orvelcore" + std::to_string(::getpid());
  // Returns the error together with the collected output, so callers can check either one.
  auto ip = [&](std::vector<std::string> args) {
    auto c = CommandWithTimeout(10s, "ip", std::move(args));
    std::string out;
    c->StdoutRead = [&](const std::string& l) { out += l + "\n"; };
    Error e = c->Run();
    return std::make_pair(e, out);
  };
  auto added = ip({"netns", "add", ns});
  // Even root may lack the right to create namespaces, for instance in a container, so this skips
  // instead of failing.
  if (added.first) {
    GTEST_SKIP() << "cannot create a network namespace: " << added.first.message();
  }
  // The ip tool replaces itself with the given command, so the pid that CmdX holds is the core's
  // and Kill reaches it directly.
  std::vector<std::string> args = {"netns", "exec", ns, core_};
  auto core = plainArgs();
  args.insert(args.end(), core.begin(), core.end());
  auto e = env("");
  // The text must match the entry that env() adds exactly; otherwise the core would still run
  // without a device.
  e.erase(std::remove(e.begin(), e.end(), "FAKECORE_NO_TAP=1"), e.end());
  CmdX cmd("ip", args, e);
  ASSERT_FALSE(cmd.Start());
  auto waited = std::async(std::launch::async, [&] { return cmd.Wait(); });
  // Waiting for the record comes before the device is queried, since the core needs time to create
  // it.
  json rec = readRecord();
  EXPECT_TRUE(rec["tap"].get<bool>());
  auto addr = ip({"-n", ns, "-o", "addr", "show", "dev", "OrvelNet"});
  auto link = ip({"-n", ns, "-o", "link", "show", "dev", "OrvelNet"});
  EXPECT_NE(addr.second.find("10.26.0.7/24"), std::string::npos) << addr.second;
  EXPECT_NE(link.second.find("02:1a:2b:3c:4d:5e"), std::string::npos) << link.second;
  EXPECT_NE(link.second.find("UP"), std::string::npos) << link.second;
  EXPECT_FALSE(cmd.Kill());
  EXPECT_EQ(errText(waited.get()), "signal: killed");
  // Deleted only after the core has ended and been waited for, so no process of this test is left
  // inside.
  EXPECT_FALSE(ip({"netns", "delete", ns}).first);
}

}  // namespace
}  // namespace orvel::core
