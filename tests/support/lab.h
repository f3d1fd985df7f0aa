#pragma once
// A network namespace with the stand-in cloud (devcloud) and a run directory holding the
// stand-in core (fakecore), for tests that run the real orvel binary as a user would.
// Everything started here is stopped by PID and the namespace is deleted in the destructor.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/command_runner.h"
#include "support/temp_dir.h"

namespace orvel::testing {

// Starts argv (looked up on PATH) as a child of this process with standard input on /dev/null;
// standard output and error go to outPath, or without one output is dropped and errors stay
// the test's.
inline pid_t Spawn(const std::vector<std::string>& argv, const std::string& outPath = "") {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) {
      args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    if (outPath.empty()) {
      ::dup2(devnull, 1);
    } else {
      int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

class Lab {
 public:
  static constexpr int kCloudPort = 18080;

  // Null with a reason when this machine cannot host the lab (not root, no ip tool).
  static std::unique_ptr<Lab> Create(std::string& skipReason) {
    if (::geteuid() != 0) {
      skipReason = "needs root for network namespaces";
      return nullptr;
    }
    if (::access("/usr/sbin/ip", X_OK) != 0 && ::access("/sbin/ip", X_OK) != 0 && ::access("/usr/bin/ip", X_OK) != 0) {
      skipReason = "needs iproute2";
      return nullptr;
    }
    std::unique_ptr<Lab> lab(new Lab());
    if (!lab->setUp(skipReason)) {
      return nullptr;
    }
    return lab;
  }

  ~Lab() {
    StopDaemon();
    if (devcloudPid_ > 0) {
      ::kill(devcloudPid_, SIGTERM);
      ::waitpid(devcloudPid_, nullptr, 0);
    }
    run({"ip", "netns", "del", ns_});
  }

  const std::string& ns() const { return ns_; }
  std::string runDir() const { return dir_ / "run"; }
  std::string work() const { return dir_.path(); }

  // Starts devcloud in the namespace with the given state (JSON text).
  bool StartCloud(const std::string& state) {
    WriteFile(dir_ / "state.json", state);
    pid_t pid = ::fork();
    if (pid == 0) {
      int fd = ::open((dir_ / "devcloud.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      std::string bin = std::string(ORVEL_BUILD_DIR) + "/devcloud";
      std::string listen = "127.0.0.1:" + std::to_string(kCloudPort);
      std::string statePath = dir_ / "state.json";
      ::execlp("ip", "ip", "netns", "exec", ns_.c_str(), bin.c_str(), "--listen", listen.c_str(), "--state",
               statePath.c_str(), nullptr);
      ::_exit(127);
    }
    devcloudPid_ = pid;
    for (int i = 0; i < 100; ++i) {
      if (!ReadFile(dir_ / "devcloud.log").empty()) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Runs `orvel args...` in the namespace with the lab's environment; stdinText feeds input.
  host::CommandResult Orvel(const std::vector<std::string>& args, const std::string& stdinText = "",
                            std::chrono::milliseconds timeout = std::chrono::seconds(90)) {
    WriteFile(dir_ / "stdin.txt", stdinText);
    std::vector<std::string> argv = {"ip", "netns", "exec", ns_, "env"};
    for (const auto& e : Env()) {
      argv.push_back(e);
    }
    argv.insert(argv.end(), {"sh", "-c", "exec \"$0\" \"$@\" < \"$STDIN_FILE\"", orvelPath});
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.begin() + 5, "STDIN_FILE=" + (dir_ / "stdin.txt"));
    return run(argv, timeout);
  }

  // The orvel executable the lab runs (a copy when a test lets it replace itself).
  std::string orvelPath = std::string(ORVEL_BUILD_DIR) + "/orvel";

  // More "K=V" entries for the lab's orvel processes (set before starting the daemon).
  std::vector<std::string> extraEnv;

  // The environment the lab's orvel processes get.
  std::vector<std::string> Env() const {
    std::vector<std::string> env = {"ORVEL_API_URL=http://127.0.0.1:" + std::to_string(kCloudPort),
                                    "ORVEL_DEBUG_RUN_DIR=" + runDir(), "FAKECORE_RECORD=" + (dir_ / "core.json"),
                                    "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    // Sanitizer builds: reports of the daemon go where the test run collects them.
    if (const char* tsan = ::getenv("TSAN_OPTIONS")) {
      env.push_back(std::string("TSAN_OPTIONS=") + tsan);
    }
    return env;
  }

  // GET http://127.0.0.1:7725<path> inside the namespace; the body ("" on failure).
  std::string Get(const std::string& path) {
    return run({"ip", "netns", "exec", ns_, "curl", "-s", "-m", "70", "http://127.0.0.1:7725" + path}, std::chrono::seconds(80))
        .Output();
  }

  // The pid listening on port 7725 in the namespace (0 when none).
  pid_t ApiPid() {
    auto out = run({"ip", "netns", "exec", ns_, "ss", "-Hltnp", "sport = :7725"}).Output();
    auto pos = out.find("pid=");
    return pos == std::string::npos ? 0 : std::stoi(out.substr(pos + 4));
  }

  // The core's pid from its record (0 when none).
  pid_t CorePid() const {
    auto record = ReadFile(dir_ / "core.json");
    auto pos = record.find("\"pid\":");
    return pos == std::string::npos ? 0 : std::stoi(record.substr(pos + 6));
  }

  // `orvel start`; remembers the daemon's pid from its output.
  host::CommandResult Start() {
    auto r = Orvel({"start"});
    auto out = r.Output();
    auto pos = out.find("启动成功 [ ");
    if (pos != std::string::npos) {
      daemonPid_ = std::stoi(out.substr(pos + std::string("启动成功 [ ").size()));
    }
    return r;
  }

  // Waits until `orvel status` prints want (or the limit passes); the last output.
  std::string WaitStatus(const std::string& want, std::chrono::seconds limit = std::chrono::seconds(40)) {
    auto end = std::chrono::steady_clock::now() + limit;
    std::string out;
    while (std::chrono::steady_clock::now() < end) {
      out = Orvel({"status"}).Output();
      if (out.find(want) != std::string::npos) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    return out;
  }

  // `orvel run` in the namespace as a child of this process (as the service would start it),
  // remembered as the daemon; moreEnv are "K=V" entries for this run only. Output as Spawn's.
  pid_t RunDaemon(const std::vector<std::string>& moreEnv = {}, const std::string& outPath = "") {
    std::vector<std::string> argv = {"ip", "netns", "exec", ns_, "env"};
    for (const auto& e : Env()) {
      argv.push_back(e);
    }
    argv.insert(argv.end(), moreEnv.begin(), moreEnv.end());
    argv.push_back(orvelPath);
    argv.push_back("run");
    daemonPid_ = Spawn(argv, outPath);
    return daemonPid_;
  }

  bool DaemonAlive() const { return daemonPid_ > 0 && ::kill(daemonPid_, 0) == 0; }
  pid_t DaemonPid() const { return daemonPid_; }
  void SetDaemonPid(pid_t pid) { daemonPid_ = pid; }

  // Ends the daemon (SIGTERM, then SIGKILL) and the core it started.
  void StopDaemon() {
    if (daemonPid_ > 0 && ::kill(daemonPid_, 0) == 0) {
      ::kill(daemonPid_, SIGTERM);
      for (int i = 0; i < 100 && ::kill(daemonPid_, 0) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      ::kill(daemonPid_, SIGKILL);
    }
    daemonPid_ = 0;
    auto record = ReadFile(dir_ / "core.json");
    auto pos = record.find("\"pid\":");
    if (pos != std::string::npos) {
      pid_t core = std::stoi(record.substr(pos + 6));
      if (core > 0) {
        ::kill(core, SIGKILL);
      }
    }
  }

  std::string DaemonLog() const { return ReadFile(runDir() + "/res/orvel.log"); }

  static host::CommandResult run(const std::vector<std::string>& argv,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    host::CommandSpec spec;
    spec.argv = argv;
    spec.timeout = timeout;
    return host::SystemRunner()->Run(spec);
  }

 private:
  Lab() : ns_("orvel-t-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++)) {}
  static int& counter() {
    static int n = 0;
    return n;
  }

  bool setUp(std::string& why) {
    if (run({"ip", "netns", "add", ns_}).error) {
      why = "cannot create a network namespace";
      return false;
    }
    run({"ip", "-n", ns_, "link", "set", "lo", "up"});
    run({"ip", "-n", ns_, "link", "add", "lan0", "type", "veth", "peer", "name", "lan1"});
    run({"ip", "-n", ns_, "addr", "add", "192.168.77.2/24", "dev", "lan0"});
    run({"ip", "-n", ns_, "link", "set", "lan0", "up"});
    run({"ip", "-n", ns_, "link", "set", "lan1", "up"});
    run({"ip", "-n", ns_, "route", "add", "default", "via", "192.168.77.1", "dev", "lan0"});
    std::filesystem::create_directories(runDir() + "/lib");
    std::filesystem::copy_file(std::string(ORVEL_BUILD_DIR) + "/linux_amd64_orvel", runDir() + "/lib/linux_amd64_orvel");
    return true;
  }

  TempDir dir_;
  std::string ns_;
  pid_t devcloudPid_ = 0;
  pid_t daemonPid_ = 0;
};

// A demo account "demo"/"demo-pass" in network 10.77.0.0/24 with three devices.
inline std::string LabState() {
  return R"({
  "accounts": {
    "demo": {
      "password": "demo-pass",
      "member": true,
      "online": 2,
      "config": {
        "network_name": "demo-office", "networking_ip": "10.77.0.2", "password": "demo-network-key",
        "supernode_address": "127.0.0.1:7654", "uuid": "demo", "ucID": 1, "uID": 1, "clientName": "lab-host",
        "routeMode": false, "routerConfig": [], "forwardList": [], "mac_address": "02:0a:4d:00:00:02", "rateLimit": 0
      },
      "devices": [
        {"name": "nas", "networking_ip": "10.77.0.3", "clientId": 2, "status": 2, "MAC": "02:0a:4d:00:00:03"},
        {"name": "lab-host", "networking_ip": "10.77.0.2", "clientId": 1, "status": 2, "MAC": "02:0a:4d:00:00:02"},
        {"name": "laptop", "networking_ip": "10.77.0.4", "clientId": 3, "status": 1}
      ]
    }
  }
})";
}

// A test with a lab of its own whose cloud serves cloudState(); skipped (lab_ null) where the
// machine cannot host a lab. A fixture that does more in SetUp calls this one first and
// returns when lab_ is null or it failed.
class LabTest : public ::testing::Test {
 protected:
  // The state the cloud starts with; empty when the test starts the cloud itself.
  virtual std::string cloudState() const { return LabState(); }
  void SetUp() override {
    std::string why;
    lab_ = Lab::Create(why);
    if (!lab_) {
      GTEST_SKIP() << why;
    }
    if (auto state = cloudState(); !state.empty()) {
      ASSERT_TRUE(lab_->StartCloud(state));
    }
  }
  // A failure the daemon caught and logged with its stack is still a fault of the run.
  void TearDown() override {
    if (lab_) {
      std::string log = lab_->DaemonLog();
      EXPECT_EQ(log.find("发生崩溃"), std::string::npos) << log;
    }
  }
  // From the running, logged-out daemon to online as the demo account.
  void loginAndWaitOnline() {
    ASSERT_EQ(lab_->WaitStatus("未登录"), "Orvel组网 未登录") << lab_->DaemonLog();
    ASSERT_EQ(lab_->Orvel({"login"}, "demo\ndemo-pass\n").exitCode, 0);
    ASSERT_EQ(lab_->WaitStatus("已上线"), "Orvel组网 组网IP:10.77.0.2 - 状态：已上线") << lab_->DaemonLog();
  }
  // The account password and the network key never reach the daemon's log.
  void expectNoSecretsInLog() {
    std::istringstream lines(lab_->DaemonLog());
    int n = 0;
    for (std::string line; std::getline(lines, line); ++n) {
      EXPECT_EQ(line.find("demo-pass"), std::string::npos) << "log line " << n << ": " << line;
      EXPECT_EQ(line.find("demo-network-key"), std::string::npos) << "log line " << n << ": " << line;
    }
  }
  std::unique_ptr<Lab> lab_;
};

}  // namespace orvel::testing
