// The System V script for real: installed by orvel-service into a private mount namespace
// (/etc overlaid, tmpfs over /etc/init.d, /etc/rc?.d, /run and /var/log), run with /bin/sh and
// with BusyBox sh, starting a real orvel-service that runs a real `orvel run SERVICE` against
// devcloud and fakecore in the lab's network namespace.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <fstream>

#include <gtest/gtest.h>

#include "support/lab.h"
#include "support/wait.h"

namespace orvel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

struct Shell {
  std::string name;
  // Shell lines run after the mounts and before the install (the host the supervisor sees).
  std::string prelude;
  // Shows the definition and its links after the install.
  std::string check;
  // How the service is started and stopped inside the namespace; {svc} is the supervisor.
  std::string startCmd;
  std::string stopCmd;
};

void PrintTo(const Shell& s, std::ostream* os) { *os << s.name; }

std::string fill(std::string cmd, const std::string& svc) {
  auto p = cmd.find("{svc}");
  if (p != std::string::npos) {
    cmd.replace(p, 5, svc);
  }
  return cmd;
}

class SysvScenario : public ::testing::TestWithParam<Shell> {
 protected:
  void SetUp() override {
    std::string why;
    lab_ = Lab::Create(why);
    if (!lab_) {
      GTEST_SKIP() << why;
    }
    if (::access("/usr/bin/unshare", X_OK) != 0 || ::access("/usr/bin/nsenter", X_OK) != 0) {
      GTEST_SKIP() << "unshare/nsenter missing";
    }
    if (GetParam().name == "busybox" && ::access("/bin/busybox", X_OK) != 0) {
      GTEST_SKIP() << "busybox is not installed (package busybox)";
    }
    ASSERT_TRUE(lab_->StartCloud(LabState()));
    run_ = lab_->runDir();
    fs::copy_file(std::string(ORVEL_BUILD_DIR) + "/orvel", run_ + "/orvel");
    fs::copy_file(std::string(ORVEL_BUILD_DIR) + "/lib/orvel-service_linux_amd64", run_ + "/lib/orvel-service_linux_amd64");
    fs::create_directories(lab_->work() + "/mnt");
    // The configuration file exists before the daemon and the status polls start: two
    // processes creating it at once can trip over each other's temporary file.
    ASSERT_FALSE(lab_->Orvel({"version"}).error);
    ASSERT_TRUE(fs::exists(run_ + "/res/orvelLogin.json"));
  }

  void TearDown() override {
    // Whatever is left is ended by its pid; the mount namespace goes with its last process.
    for (pid_t p : {svcPid_, lab_ ? lab_->ApiPid() : 0}) {
      if (alive(p)) {
        ::kill(p, SIGKILL);
      }
    }
    if (lab_) {
      pid_t core = lab_->CorePid();
      if (alive(core)) {
        ::kill(core, SIGKILL);
      }
    }
  }

  // Runs a shell command inside the namespaces of the running supervisor.
  host::CommandResult inside(const std::string& cmd) {
    return Lab::run({"nsenter", "-t", std::to_string(svcPid_), "-m", "-n", "sh", "-c", cmd}, 60s);
  }

  std::unique_ptr<Lab> lab_;
  std::string run_;
  pid_t svcPid_ = 0;
};

TEST_P(SysvScenario, InstallStartRestartAfterKillAndStopLeaveNothing) {
  const std::string w = lab_->work();
  const std::string svc = run_ + "/lib/orvel-service_linux_amd64";
  std::string setup =
      "set -e\n"
      "mount -t tmpfs t '" + w + "/mnt'\n"
      "mkdir '" + w + "/mnt/u' '" + w + "/mnt/w'\n"
      "mount -t overlay o -o lowerdir=/etc,upperdir='" + w + "/mnt/u',workdir='" + w + "/mnt/w' /etc\n"
      "mount -t tmpfs t /etc/init.d\n"
      "for n in 0 1 2 3 4 5 6; do mount -t tmpfs t /etc/rc$n.d; done\n"
      "mount -t tmpfs t /run\n"
      "mount -t tmpfs t /var/log\n"
      "mkdir -p /etc/sysconfig\n"
      // `service` starts scripts with a cleaned environment; the script reads this file.
      "cat > /etc/sysconfig/orvel-service <<EOF\n"
      "export ORVEL_API_URL=http://127.0.0.1:" + std::to_string(Lab::kCloudPort) + "\n"
      "export FAKECORE_RECORD='" + w + "/core.json'\n"
      "export ORVEL_USER=demo ORVEL_PASS=demo-pass\n"
      "EOF\n" +
      GetParam().prelude +
      "'" + svc + "' status || echo \"before-install-exit=$?\"\n"
      "'" + svc + "' install\n" +
      GetParam().check + "\n"
      "'" + svc + "' status || echo \"status-exit=$?\"\n" +
      fill(GetParam().startCmd, svc) + "\n"
      "cat /var/run/orvel-service.pid > '" + w + "/svc.pid'\n";
  std::ofstream(w + "/setup.sh") << setup;
  auto r = Lab::run({"ip", "netns", "exec", lab_->ns(), "unshare", "-m", "--propagation", "private", "sh", w + "/setup.sh"},
                    90s);
  ASSERT_FALSE(r.error) << r.error.message() << "\n" << r.Output() << "\n" << fmt::format("{}", fmt::join(r.stderrLines, "\n"));
  EXPECT_NE(r.Output().find("before-install-exit=1"), std::string::npos) << r.Output();
  EXPECT_NE(readText(run_ + "/lib/service.log")
                .find("[fatal] [main.cpp:"),
            std::string::npos);
  EXPECT_NE(readText(run_ + "/lib/service.log")
                .find("] - Orvel客户端服务 服务控制失败: 获取服务状态失败: the service is not installed\n"),
            std::string::npos)
      << readText(run_ + "/lib/service.log");
  EXPECT_NE(r.Output().find("\nstatus-exit=1"), std::string::npos) << "installed but stopped: " << r.Output();
  svcPid_ = std::stoi(readText(w + "/svc.pid"));
  ASSERT_TRUE(alive(svcPid_));
  EXPECT_FALSE(fs::exists("/etc/init.d/orvel-service")) << "the host's /etc is untouched";

  ASSERT_EQ(lab_->WaitStatus("已上线", 90s), "Orvel组网 组网IP:10.77.0.2 - 状态：已上线") << lab_->DaemonLog();
  auto st = inside("'" + svc + "' status");
  EXPECT_EQ(st.Output(), "1") << st.error.message();

  // A killed daemon is started again by the supervisor.
  pid_t daemon = lab_->ApiPid();
  ASSERT_GT(daemon, 0);
  ::kill(daemon, SIGKILL);
  ASSERT_TRUE(WaitUntil([&] { return lab_->ApiPid() > 0 && lab_->ApiPid() != daemon; }, 60s))
      << readText(run_ + "/lib/service.log");
  ASSERT_EQ(lab_->WaitStatus("已上线", 90s), "Orvel组网 组网IP:10.77.0.2 - 状态：已上线") << lab_->DaemonLog();
  daemon = lab_->ApiPid();
  pid_t core = lab_->CorePid();
  ASSERT_TRUE(alive(core));

  // Stopping the service ends the supervisor, the daemon and the core.
  auto stop = inside(fill(GetParam().stopCmd, svc));
  EXPECT_FALSE(stop.error) << stop.error.message() << "\n" << stop.Output();
  EXPECT_NE(stop.Output().find("Stopped"), std::string::npos) << stop.Output();
  EXPECT_TRUE(WaitUntil([&] { return !alive(svcPid_) && !alive(daemon) && !alive(core); }, 30s))
      << "supervisor " << alive(svcPid_) << " daemon " << alive(daemon) << " core " << alive(core);
  std::string log = readText(run_ + "/lib/service.log");
  EXPECT_NE(log.find("orvel-service 主程序异常退出: signal: killed"), std::string::npos) << log;
  EXPECT_NE(log.find("主程序已优雅退出"), std::string::npos) << log;
  EXPECT_NE(log.find("orvel-service 已成功停止"), std::string::npos) << log;
  svcPid_ = 0;
}

const std::string kSysvCheck = "ls -l /etc/init.d/orvel-service /etc/rc2.d/S50orvel-service /etc/rc0.d/K02orvel-service";

INSTANTIATE_TEST_SUITE_P(
    Shells, SysvScenario,
    ::testing::Values(Shell{"dash", "", kSysvCheck, "'{svc}' start", "service orvel-service stop"},
                      Shell{"busybox", "", kSysvCheck, "busybox sh /etc/init.d/orvel-service start",
                            "busybox sh /etc/init.d/orvel-service stop"},
                      // A BusyBox-init host: rcS in inittab and no `service` on the path.
                      Shell{"rcs",
                            "mkdir -p /etc/rc.d\n"
                            "echo '::sysinit:/etc/init.d/rcS' > /etc/inittab\n"
                            "printf '#!/bin/sh\\n' > /etc/init.d/rcS\n"
                            "export PATH=/usr/bin:/bin\n",
                            "ls -l /etc/init.d/orvel-service /etc/rc.d/S50orvel-service && "
                            "grep -q '^name=\"orvel-service\"' /etc/init.d/orvel-service",
                            "'{svc}' start", "busybox sh /etc/init.d/orvel-service stop"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace orvel::testing
