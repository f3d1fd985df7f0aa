// Start-at-boot registration: the rc.local form on a temporary tree, the service form and the
// routes with recorded replies of the supervisor program.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/handlers_autostart.h"
#include "autostart/autostart.h"
#include "config/config.h"
#include "support/temp_dir.h"
#include "unit/supervisor/scripted_runner.h"

namespace orvel::autostart {
namespace {

namespace fs = std::filesystem;
using testing::Reply;
using testing::ScopedEnv;
using testing::ScriptedRunner;
using testing::TempDir;

// The command that goes into rc.local. It equals what BootLine gives for the plain path
// /usr/bin/orvel, so the tests that pass it in by hand use the real form of the line.
constexpr const char* kBoot = "/usr/bin/orvel start";
// First word of each supervisor command in the service tests. Scripted replies are looked up under
// this path, a space and the action, for example the path followed by " status".
constexpr const char* kSvc = "/opt/orvel/lib/orvel-service_linux_amd64";

// A file that cannot be opened reads as an empty string, so a comparison with non-empty text also
// proves that the file exists.
std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs the generated line through a real shell instead of comparing its text: whatever quoting
// BootLine picks, the program must start under its exact path with the single argument start, and
// nothing embedded in the path may run.
TEST(BootLine, OddProgramPathsStartThatProgramOnly) {
  EXPECT_EQ(BootLine("/usr/bin/orvel"), "/usr/bin/orvel start");
  for (const std::string folder : {"my dir", "d$(touch pwned)x", "b`touch pwned`x", "q\"x\"; touch pwned; \"",
                                   "s'x'; touch pwned; '", "p%x", "bs\\x\\", "a b$(touch pwned)`touch pwned`\"'%\\;&|*?~#"}) {
    SCOPED_TRACE(folder);
    TempDir dir;
    std::string program = dir / (folder + "/orvel");
    std::filesystem::create_directories(std::filesystem::path(program).parent_path());
    std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"" << (dir / "ran") << "\"\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    std::string line = BootLine(program);
    host::CommandSpec spec;
    // env -C makes the temporary directory the working directory, so a touch pwned that did get
    // executed would leave its file exactly where the last check looks.
    spec.argv = {"env", "-C", dir.path(), "sh", "-c", line};
    auto r = host::SystemRunner()->Run(spec);
    EXPECT_FALSE(r.error) << r.error.message() << "\n" << line;
    EXPECT_EQ(readAll(dir / "ran"), program + "\nstart\n") << line;
    EXPECT_FALSE(std::filesystem::exists(dir / "pwned")) << line;
  }
}

TEST(BootLine, InsertAboveExitZeroAndRemoveExactly) {
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::vector<std::string> inserted;
  };
  // A line counts as exit 0 when only blanks surround it, and it keeps those blanks. Insertion
  // goes above the first such line; without one the input comes back unchanged, since the list has
  // no place known to be reached before the script ends.
  std::vector<Case> cases = {
      {"exit 0 last", {"#!/bin/sh", "# comment", "exit 0"}, {"#!/bin/sh", "# comment", kBoot, "exit 0"}},
      {"blanks around exit 0", {"a", "  exit 0\t", "b"}, {"a", kBoot, "  exit 0\t", "b"}},
      {"first exit 0 only", {"exit 0", "exit 0"}, {kBoot, "exit 0", "exit 0"}},
      {"no exit 0 leaves it", {"a", "exit 1"}, {"a", "exit 1"}},
      {"exit 0 inside a line is not it", {"[ x ] || exit 0"}, {"[ x ] || exit 0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = InsertBootLine(c.lines, kBoot);
    EXPECT_EQ(got, c.inserted);
    // The size grows only when a line was inserted, so the two rows without a matching exit 0
    // expect HasBootLine to be false. Removal must then hand back the original lines in both
    // situations.
    EXPECT_EQ(HasBootLine(got, kBoot), got.size() != c.lines.size());
    EXPECT_EQ(RemoveBootLine(got, kBoot), c.lines);
  }
}

class OpenWrtTree : public ::testing::Test {
 protected:
  // Moves etc/rc.local under the temporary root. The runner is shared with the fixture, so a test
  // can still see after the call whether a program was started.
  AutostartLinux make() {
    Deps d;
    d.paths.root = dir.path();
    d.openWrt = true;
    d.bootLine = kBoot;
    d.runner = runner;
    d.servicePath = kSvc;
    return AutostartLinux(d);
  }
  std::string rcLocal() const { return dir / "etc/rc.local"; }
  // Creates only the directory. Each test writes rc.local itself, and the missing-file test
  // depends on it being absent.
  void SetUp() override { fs::create_directories(dir / "etc"); }
  TempDir dir;
  std::shared_ptr<ScriptedRunner> runner = std::make_shared<ScriptedRunner>();
};

TEST_F(OpenWrtTree, RegisterAndUnregisterKeepOrderModeAndAtomicity) {
  // Only the first line ends in CRLF. Registering rewrites it with a plain newline, and
  // unregistering does not bring the carriage return back, as the two expected texts show.
  std::ofstream(rcLocal()) << "#!/bin/sh\r\n# Put your custom commands here\nexit 0\n";
  fs::permissions(rcLocal(), fs::perms(0755));
  // Holds the permission bits, 0755 here, which must survive the rewrite of the file.
  auto inodeBefore = fs::status(rcLocal()).permissions();
  auto a = make();
  ASSERT_FALSE(a.IsRegister().value());
  // Register and Unregister return an error that tests true on failure, so ASSERT_FALSE here means
  // success.
  ASSERT_FALSE(a.Register());
  EXPECT_EQ(readAll(rcLocal()), std::string("#!/bin/sh\n# Put your custom commands here\n") + kBoot + "\nexit 0\n");
  EXPECT_EQ(fs::status(rcLocal()).permissions(), inodeBefore);
  EXPECT_TRUE(a.IsRegister().value());
  ASSERT_FALSE(a.Unregister());
  EXPECT_EQ(readAll(rcLocal()), "#!/bin/sh\n# Put your custom commands here\nexit 0\n");
  EXPECT_FALSE(a.IsRegister().value());
  // Nothing left beside it, and no tool was run.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "etc"), fs::directory_iterator()), 1);
  EXPECT_TRUE(runner->calls.empty());
}

// Without rc.local the query yields an error and not a plain "not registered", and neither
// operation creates the file as a side effect.
TEST_F(OpenWrtTree, MissingFileFailsEveryOperation) {
  auto a = make();
  EXPECT_TRUE(a.Register());
  EXPECT_TRUE(a.Unregister());
  EXPECT_FALSE(a.IsRegister().ok());
  EXPECT_FALSE(fs::exists(rcLocal()));
}

// One object goes through off, on, on, off: the first call finds nothing to remove, the second
// inserts the line, the third must not add another, and the last restores the original text.
TEST_F(OpenWrtTree, BootCheckFollowsAutoStart) {
  std::ofstream(rcLocal()) << "exit 0\n";
  auto a = make();
  SetAutoStart(a, false, false);
  EXPECT_EQ(readAll(rcLocal()), "exit 0\n");
  SetAutoStart(a, true, false);
  EXPECT_EQ(readAll(rcLocal()), std::string(kBoot) + "\nexit 0\n");
  SetAutoStart(a, true, true);
  EXPECT_EQ(readAll(rcLocal()), std::string(kBoot) + "\nexit 0\n") << "registered once";
  SetAutoStart(a, false, false);
  EXPECT_EQ(readAll(rcLocal()), "exit 0\n");
}

// Builds the form that talks to the supervisor program. Callers keep their own pointer to the
// runner, through which they set replies and read the recorded calls.
AutostartLinux serviceForm(std::shared_ptr<ScriptedRunner> runner) {
  Deps d;
  d.openWrt = false;
  d.servicePath = kSvc;
  d.runner = std::move(runner);
  return AutostartLinux(d);
}

// Registered means installed, not running: status output 1 and 2 both give true.
TEST(ServiceForm, IsRegisterReadsTheStatusRun) {
  struct Case {
    std::string name;
    host::CommandResult reply;
    bool ok;
    bool want;
  };
  auto notInstalled = Reply("", 1);
  // The phrase arrives on stderr inside a longer log line, with the same exit status 1 as the
  // "other failure" row. The text alone separates "not installed", a valid false, from an error.
  notInstalled.stderrLines = {"2024-05-01 08:30:00 [fatal] [main.cpp:80 main] - Orvel客户端服务 服务控制失败: "
                              "获取服务状态失败: the service is not installed"};
  for (const auto& c : std::vector<Case>{
           {"running", Reply("1"), true, true},
           {"stopped", Reply("2"), true, true},
           {"not installed on stderr", notInstalled, true, false},
           {"other failure", Reply("", 1), false, false},
       }) {
    SCOPED_TRACE(c.name);
    auto runner = std::make_shared<ScriptedRunner>();
    runner->replies[std::string(kSvc) + " status"] = c.reply;
    auto r = serviceForm(runner).IsRegister();
    // Has to stop the test on a mismatch, because the value is read next and exists only in a
    // successful result.
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r.value(), c.want);
    }
  }
}

// A status query that fails outright is treated like a missing service and leads to an install;
// only a service reported as present is left alone.
TEST(ServiceForm, BootCheckInstallsAMissingServiceWhateverAutoStartSays) {
  struct Case {
    std::string name;
    host::CommandResult status;
    bool autoStart;
    std::vector<std::string> calls;
  };
  auto notInstalled = Reply("the service is not installed", 1);
  for (const auto& c : std::vector<Case>{
           {"missing, autostart on", notInstalled, true, {" status", " install"}},
           {"missing, autostart off", notInstalled, false, {" status", " install"}},
           {"status fails", Reply("", 1), true, {" status", " install"}},
           {"installed", Reply("1"), true, {" status"}},
       }) {
    SCOPED_TRACE(c.name);
    auto runner = std::make_shared<ScriptedRunner>();
    runner->replies[std::string(kSvc) + " status"] = c.status;
    // Scripted for every row, so the installed row proves by its recorded calls that no install
    // was attempted.
    runner->replies[std::string(kSvc) + " install"] = Reply("");
    auto a = serviceForm(runner);
    SetAutoStart(a, c.autoStart, true);
    std::vector<std::string> want;
    for (const auto& w : c.calls) {
      want.push_back(kSvc + w);
    }
    EXPECT_EQ(runner->calls, want);
  }
}

// The service takes precedence when both flags are set; gui shows only when the service is off.
TEST(Status, CurrentMode) {
  EXPECT_EQ(MakeStatus(true, true).currentMode, "service");
  EXPECT_EQ(MakeStatus(false, true).currentMode, "gui");
  EXPECT_EQ(MakeStatus(false, false).currentMode, "none");
}

// The routes against a scripted supervisor program that keeps an "installed" flag the way the
// real one keeps the service definition.
class InstallationRunner : public ScriptedRunner {
 public:
  // Prepares the reply from the flag just before the base class records and answers the call.
  // Installing twice or uninstalling nothing exits with 1, so callers have to keep the right
  // order. An overridden action leaves the flag alone.
  host::CommandResult Run(const host::CommandSpec& spec) override {
    std::string action = spec.argv.size() > 1 ? spec.argv[1] : "";
    std::string key = spec.argv[0] + " " + action;
    if (spec.argv[0] == kSvc && !overridden.count(action)) {
      if (action == "install") {
        replies[key] = installed ? Reply("", 1) : Reply("");
        installed = true;
      } else if (action == "uninstall") {
        replies[key] = installed ? Reply("") : Reply("", 1);
        installed = false;
      } else if (action == "status") {
        replies[key] = installed ? Reply("1") : Reply("the service is not installed", 1);
      }
    }
    return ScriptedRunner::Run(spec);
  }
  bool installed = false;
  std::set<std::string> overridden;  // actions answered from replies as they stand
};

class Routes : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir / "orvelLogin.json") << config::kDefaultLoginConf;
    ASSERT_FALSE(config::LoadConf(dir / "orvelLogin.json"));
    // Each request gets a new object over the same runner, so the installed flag carries over from
    // one route call to the next.
    api::SetAutostartFactory([this] { return serviceForm(runner); });
  }
  void TearDown() override {
    // The factory captures this fixture and must be dropped before the fixture is destroyed. The
    // loaded configuration also outlives a test unless it is reset.
    api::SetAutostartFactory(nullptr);
    config::ResetForTest();
  }
  nlohmann::json call(api::Reply (*fn)()) { return nlohmann::json::parse(fn().body); }
  nlohmann::json set(const std::string& mode) {
    api::Request req;
    // An empty mode leaves the parameter out of the request altogether, which is how the
    // missing-parameter reply is reached.
    if (!mode.empty()) {
      req.params.emplace("mode", mode);
    }
    return nlohmann::json::parse(api::SetAutostart(req).body);
  }
  bool installed() const { return runner->installed; }

  TempDir dir;
  std::shared_ptr<InstallationRunner> runner = std::make_shared<InstallationRunner>();
};

// The toggle acts on the installation state: the first call finds nothing and installs, the second
// finds the service and uninstalls it. The autoStart key keeps its value throughout.
TEST_F(Routes, BootTogglesTwice) {
  auto first = call(api::BootApi);
  EXPECT_EQ(first["code"], 0);
  EXPECT_EQ(first["message"], "开启开机自启动!");
  auto second = call(api::BootApi);
  EXPECT_EQ(second["message"], "关闭开机启动!");
  EXPECT_FALSE(installed());
  EXPECT_EQ(config::GetString("autoStart"), "true") << "keys untouched";
}

TEST_F(Routes, BootFailureHasItsFixedText) {
  // Status is still answered from the flag, which is false, so the toggle chooses to install and
  // meets the scripted failure.
  runner->overridden = {"install"};
  runner->replies[std::string(kSvc) + " install"] = Reply("", 1);
  auto r = call(api::BootApi);
  EXPECT_EQ(r["code"], 500);
  EXPECT_EQ(r["message"], "无法设置开机启动-请联系管理员进行适配!");
}

TEST_F(Routes, GuiModeUninstallsAndReportsNone) {
  set("service");
  ASSERT_TRUE(installed());
  auto r = set("gui");
  EXPECT_EQ(r["code"], 0);
  EXPECT_EQ(r["message"], "已设置GUI模式开机自启动");
  EXPECT_FALSE(installed());
  EXPECT_EQ(config::GetString("autoStart"), "true");
  EXPECT_EQ(config::GetString("serviceRun"), "false");
  auto body = api::GetAutostartStatus().body;
  // Compared as text rather than as parsed JSON, which also pins the order of the keys.
  EXPECT_EQ(body,
            R"({"code":0,"data":{"serviceEnabled":false,"guiEnabled":false,"currentMode":"none"},"message":"获取自启动状态成功"})");
}

// The scripted program refuses an install over an existing one, so the second request can succeed
// only by uninstalling first.
TEST_F(Routes, ServiceTwiceLeavesOneInstallation) {
  EXPECT_EQ(set("service")["message"], "已设置服务模式开机自启动");
  EXPECT_EQ(set("service")["message"], "已设置服务模式开机自启动");
  EXPECT_TRUE(installed());
  int installs = 0;
  for (const auto& c : runner->calls) {
    installs += c == std::string(kSvc) + " install";
  }
  EXPECT_EQ(installs, 2) << "the second install follows an uninstall";
  EXPECT_EQ(config::GetString("serviceRun"), "true");
  auto status = nlohmann::json::parse(api::GetAutostartStatus().body);
  EXPECT_EQ(status["data"]["currentMode"], "service");
}

// Mode none succeeds here although nothing is installed, unlike the disable route. It comes last,
// so the autoStart check after the loop sees its effect.
TEST_F(Routes, ModeValidationAndNone) {
  struct Case {
    std::string mode;
    int code;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{{"", 500, "缺少mode参数"},
                                         {"desktop", 500, "无效的模式参数，支持的模式: service, gui, none"},
                                         {"none", 0, "已关闭开机自启动"}}) {
    SCOPED_TRACE(c.mode);
    auto r = set(c.mode);
    EXPECT_EQ(r["code"], c.code);
    EXPECT_EQ(r["message"], c.message);
  }
  EXPECT_EQ(config::GetString("autoStart"), "false");
}

TEST_F(Routes, DisableCollectsFailures) {
  auto ok = call(api::DisableAutostart);
  // Nothing installed: the uninstall fails and is reported.
  EXPECT_EQ(ok["code"], 500);
  // The text after the prefix names the part that failed and carries the exit status of the
  // scripted uninstall.
  EXPECT_EQ(ok["message"], "关闭开机自启动时出现以下错误: 服务模式: exit status 1");
  set("service");
  auto r = call(api::DisableAutostart);
  EXPECT_EQ(r["code"], 0);
  EXPECT_EQ(r["message"], "已成功关闭开机自启动");
  EXPECT_EQ(config::GetString("autoStart"), "false");
  EXPECT_EQ(config::GetString("serviceRun"), "false");
}

// The refusal comes before any work: no supervisor call is recorded and the configuration file
// stays byte for byte the same. The boot route's text differs from the others by its final
// exclamation mark.
TEST_F(Routes, DockerRefusesEveryRouteAndTouchesNothing) {
  ScopedEnv docker("DOCKER", std::string("true"));
  std::string before = readAll(dir / "orvelLogin.json");
  EXPECT_EQ(call(api::GetAutostartStatus)["message"], "Docker环境不支持开机启动");
  EXPECT_EQ(set("service")["message"], "Docker环境不支持开机启动");
  EXPECT_EQ(call(api::DisableAutostart)["message"], "Docker环境不支持开机启动");
  EXPECT_EQ(call(api::BootApi)["message"], "Docker环境不支持开机启动!");
  EXPECT_TRUE(runner->calls.empty());
  EXPECT_EQ(readAll(dir / "orvelLogin.json"), before);
}

TEST_F(Routes, MissingServiceProgramReportsNotEnabled) {
  // Status is now taken from the replies, which hold no entry for it. The route must still answer
  // with code 0 and show the service as not enabled.
  runner->overridden = {"status"};
  auto r = nlohmann::json::parse(api::GetAutostartStatus().body);
  EXPECT_EQ(r["code"], 0);
  EXPECT_EQ(r["data"]["serviceEnabled"], false);
}

}  // namespace
}  // namespace orvel::autostart
