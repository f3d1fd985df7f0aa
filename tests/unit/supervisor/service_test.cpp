// The service manager against a temporary host tree and recorded tool replies.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "scripted_runner.h"
#include "service/service.h"
#include "support/temp_dir.h"

namespace orvel::service {
namespace {

using testing::Reply;
using testing::ScriptedRunner;
using testing::TempDir;
namespace fs = std::filesystem;

// Runs the service code against a temporary root folder and scripted tool replies, from detection
// through install, status, control and uninstall to the template helpers. A test fills a Host with
// files, replies and program names; env() turns it into an Env, systemNamed picks one system from
// that, and serviceOn makes the Service. Results are then read from the files and links under the
// root and from runner->calls. The runner is shared, so replies added after a service was made
// still count, but the program names are copied when env() is called.
constexpr const char* kSelf = "/opt/orvel/lib/orvel-service_linux_amd64";

struct Host {
  TempDir dir;
  std::shared_ptr<ScriptedRunner> runner = std::make_shared<ScriptedRunner>();
  // Must be filled before env() is called; later changes do not reach an Env already made.
  std::set<std::string> onPath;

  // Creates the folders that definitions and links go into, but no files. A bare Host therefore
  // carries no sign of a particular init system and is detected as unix-systemv.
  Host() {
    for (const char* d : {"etc/systemd/system", "etc/init.d", "etc/init", "etc/rc.d", "etc/rc0.d", "etc/rc1.d",
                          "etc/rc2.d", "etc/rc3.d", "etc/rc4.d", "etc/rc5.d", "etc/rc6.d", "proc/1", "run", "sbin"}) {
      fs::create_directories(dir / d);
    }
  }
  Env env() const {
    Env e;
    e.paths.root = dir.path();
    e.runner = runner;
    auto path = onPath;
    e.lookPath = [path](const std::string& name) { return path.count(name) > 0; };
    e.selfPath = kSelf;
    // Cut to a millisecond so that restart tests do not wait.
    e.restartPause = std::chrono::milliseconds(1);
    return e.WithDefaults();
  }
  void write(const std::string& rel, const std::string& text) const {
    fs::create_directories(fs::path(dir / rel).parent_path());
    std::ofstream(dir / rel) << text;
  }
  // A missing file reads as "".
  std::string read(const std::string& rel) const {
    std::ifstream in(dir / rel);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

Config orvelConfig() {
  Config c;
  c.Name = "orvel-service";
  c.DisplayName = "Orvel客户端服务";
  c.Description = "Orvel客户端系统服务，用于管理和监控Orvel客户端主程序";
  return c;
}

// Gives null for an unknown name, which New reports as an error.
std::shared_ptr<System> systemNamed(const Env& env, const std::string& name) {
  for (const auto& s : Systems(env)) {
    if (s->String() == name) {
      return s;
    }
  }
  return nullptr;
}

// Each call builds a new Env, but the root folder and the runner stay those of h, so a test can
// inspect h afterwards.
std::unique_ptr<Service> serviceOn(const Host& h, const std::string& system, Config c = orvelConfig()) {
  auto s = New(systemNamed(h.env(), system), nullptr, c);
  EXPECT_TRUE(s.ok()) << s.error().message();
  return std::move(s).value();
}

// lstat looks at the path itself and does not follow a link. The mask drops the file type and
// keeps the permission bits together with setuid, setgid and sticky.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(Detect, FirstMatchingSystemInOrderWins) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    std::set<std::string> onPath;
    std::map<std::string, host::CommandResult> replies;
    std::string want;
  };
  // Some rows carry hints for two systems to fix the order: the systemd run folder wins although
  // procd is on the path. Other rows show that one hint is not enough: initctl must name upstart
  // in its version, systemctl needs pid 1 to be systemd, and rcS needs an inittab that runs it and
  // no service command. The name of pid 1 is compared without trailing blanks and line ends. With
  // no hint left, unix-systemv is the fallback.
  std::vector<Case> cases = {
      {"systemd run folder", {{"run/systemd/system/x", ""}}, {"procd"}, {}, "linux-systemd"},
      {"systemctl and pid 1 named systemd", {{"proc/1/comm", "systemd \r\n"}}, {"systemctl"}, {}, "linux-systemd"},
      {"systemctl without systemd as pid 1", {{"proc/1/comm", "init\n"}}, {"systemctl"}, {}, "unix-systemv"},
      {"upstart bridge", {{"sbin/upstart-udev-bridge", ""}}, {}, {}, "linux-upstart"},
      {"initctl of upstart",
       {{"sbin/initctl", ""}},
       {},
       {{"/sbin/initctl --version", Reply("initctl (upstart 1.12.1)")}},
       "linux-upstart"},
      {"initctl of something else", {{"sbin/initctl", ""}}, {}, {{"/sbin/initctl --version", Reply("initctl 2")}},
       "unix-systemv"},
      {"openrc-init on the path", {}, {"openrc-init"}, {}, "linux-openrc"},
      {"openrc inittab", {{"etc/inittab", "::sysinit:/sbin/openrc sysinit\n"}}, {}, {}, "linux-openrc"},
      {"busybox rcS",
       {{"etc/init.d/rcS", ""}, {"etc/inittab", "::sysinit:/etc/init.d/rcS\n"}},
       {},
       {},
       "linux-rcs"},
      {"rcS but a service command", {{"etc/init.d/rcS", ""}, {"etc/inittab", "::sysinit:/etc/init.d/rcS\n"}},
       {"service"}, {}, "unix-systemv"},
      {"rcS without inittab", {{"etc/init.d/rcS", ""}}, {}, {}, "unix-systemv"},
      {"procd", {}, {"procd"}, {}, "linux-procd"},
      {"nothing at all", {}, {}, {}, "unix-systemv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Host h;
    for (const auto& [rel, text] : c.files) {
      h.write(rel, text);
    }
    // Names and replies are set before h.env() below, which copies the names.
    h.onPath = c.onPath;
    h.runner->replies = c.replies;
    auto chosen = ChooseSystem(Systems(h.env()));
    ASSERT_NE(chosen, nullptr);
    EXPECT_EQ(chosen->String(), c.want);
  }
}

TEST(Interactive, ContainerCgroupCountsAsInteractive) {
  struct Case {
    std::string name;
    std::string cgroup;
    bool want;
  };
  // Only the start of the file is searched: /lxc on the second line counts, /docker on the seventh
  // does not. The parent is made to look like systemd, so true can come only from the cgroup text.
  for (const auto& c : std::vector<Case>{{"docker", "0::/docker/abc\n", true},
                                         {"lxc", "1:name=x:/\n2:cpu:/lxc/c1\n", true},
                                         {"docker past the sixth line", "1:a:/\n2:b:/\n3:c:/\n4:d:/\n5:e:/\n6:f:/\n7:g:/docker\n", false}}) {
    SCOPED_TRACE(c.name);
    Host h;
    h.write("proc/1/cgroup", c.cgroup);
    // Our parent is the test runner, never pid 1 nor named systemd here: not a container
    // means interactive too, so only the container cases are decisive without a parent file.
    h.write("proc/" + std::to_string(::getppid()) + "/stat", "42 (systemd) S 1");
    auto r = systemNamed(h.env(), "unix-systemv")->Interactive();
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r.value(), c.want);
  }
  // This host has no proc/1/cgroup, and the unreadable file gives an error instead of a guess.
  Host missing;
  EXPECT_FALSE(systemNamed(missing.env(), "unix-systemv")->Interactive().ok());
}

TEST(New, NameRequiredAndSystemNeeded) {
  Host h;
  Config c = orvelConfig();
  c.Name = "";
  // The system is valid here, so the empty name is the only thing that can be refused.
  auto s = New(systemNamed(h.env(), "unix-systemv"), nullptr, c);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "Config.Name field is required.");
  auto none = New(nullptr, nullptr, orvelConfig());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "No service system detected.");
}

TEST(Control, UnknownActionAndWrappedFailures) {
  Host h;
  auto s = serviceOn(h, "linux-systemd");
  Error err = Control(*s, "reload");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "Failed to reload Orvel客户端服务: Unknown action reload");

  // Added after the service was made and still seen through the shared runner. Exit code 5 becomes
  // the error "exit status 5", which Control wraps with the action and the display name.
  h.runner->replies["systemctl start orvel-service.service"] = Reply("", 5);
  err = Control(*s, "start");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "Failed to start Orvel客户端服务: exit status 5");
  // A Service answers String() with its display name; the name of its system comes from
  // Platform().
  EXPECT_EQ(s->String(), "Orvel客户端服务");
  EXPECT_EQ(s->Platform(), "linux-systemd");
}

TEST(Systemd, InstallWritesEnablesReloadsAndRefusesASecondTime) {
  Host h;
  // ScriptedRunner fails any command without a reply, so every command whose success Install
  // depends on needs one here.
  h.runner->replies["systemctl enable orvel-service.service"] = Reply("");
  h.runner->replies["systemctl daemon-reload"] = Reply("");
  h.runner->replies["systemctl --version"] = Reply("systemd 252 (252.38-1~deb12u1)");
  auto s = serviceOn(h, "linux-systemd");
  ASSERT_FALSE(s->Install()) << "first install";
  std::string unit = h.dir / "etc/systemd/system/orvel-service.service";
  EXPECT_EQ(modeOf(unit) & 0777, 0644u & ~static_cast<unsigned>(::umask(::umask(0))));
  EXPECT_NE(h.read("etc/systemd/system/orvel-service.service").find("ExecStart=/opt/orvel/lib/orvel-service_linux_amd64\n"),
            std::string::npos);
  std::vector<std::string> want = {"systemctl enable orvel-service.service", "systemctl daemon-reload"};
  std::vector<std::string> got;
  // The version query is left out of the comparison; the order of the remaining calls is checked,
  // enable before daemon-reload.
  for (const auto& c : h.runner->calls) {
    if (c != "systemctl --version") {
      got.push_back(c);
    }
  }
  EXPECT_EQ(got, want);
  Error again = s->Install();
  ASSERT_TRUE(again);
  EXPECT_EQ(again.message(), "Init already exists: " + unit);
}

TEST(Systemd, UninstallDisablesAndDeletesWithoutStopping) {
  Host h;
  h.write("etc/systemd/system/orvel-service.service", "[Unit]\n");
  h.runner->replies["systemctl disable orvel-service.service"] = Reply("");
  auto s = serviceOn(h, "linux-systemd");
  // An Error is true when something failed, so ASSERT_FALSE asks for success.
  ASSERT_FALSE(s->Uninstall());
  EXPECT_FALSE(fs::exists(h.dir / "etc/systemd/system/orvel-service.service"));
  // The whole call list is compared, so an added stop command would fail here.
  EXPECT_EQ(h.runner->calls, std::vector<std::string>{"systemctl disable orvel-service.service"});
}

struct StatusCase {
  std::string name;
  std::map<std::string, host::CommandResult> replies;  // {root}: where the host tree is
  // False leaves the definition file out. It has no effect where the table passes an empty
  // definition path.
  bool installed = true;
  int want;                 // status number when no error
  // When set, want is ignored, which is why those rows carry 0.
  std::string wantError;    // non-empty: the error text
};

// The temporary root is known only once a Host exists, so the tables write {root} and each case
// fills it in. Only the first mark is replaced; 6 is its length.
std::string replaceRoot(std::string cmd, const Host& h) {
  if (auto pos = cmd.find("{root}"); pos != std::string::npos) {
    cmd.replace(pos, 6, h.dir.path());
  }
  return cmd;
}

void runStatusTable(const std::string& system, const std::string& definition, const std::vector<StatusCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Host h;
    // Systemd and OpenRC pass an empty path: their answers come from the command alone, with no
    // file in place.
    if (c.installed && !definition.empty()) {
      h.write(definition, "#!/bin/sh\n");
    }
    for (const auto& [cmd, reply] : c.replies) {
      h.runner->replies[replaceRoot(cmd, h)] = reply;
    }
    auto s = serviceOn(h, system);
    auto st = s->GetStatus();
    if (!c.wantError.empty()) {
      ASSERT_FALSE(st.ok()) << "got status " << static_cast<int>(st.value());
      EXPECT_EQ(st.error().message(), c.wantError);
    } else {
      ASSERT_TRUE(st.ok()) << st.error().message();
      EXPECT_EQ(static_cast<int>(st.value()), c.want);
    }
  }
}

TEST(StatusParsing, Systemd) {
  const std::string active = "systemctl is-active orvel-service.service";
  const std::string list = "systemctl list-unit-files -t service orvel-service.service";
  // The printed word decides, not the exit code: "activating" exits with 3 and still counts as
  // running (1). "inactive" needs the second command to tell a stopped service (2) from one that
  // is not installed. With no reply at all, the runner's missing-program error comes back wrapped
  // with the tool's name.
  runStatusTable("linux-systemd", "",
                 {
                     {"active", {{active, Reply("active")}}, true, 1, ""},
                     {"activating", {{active, Reply("activating", 3)}}, true, 1, ""},
                     {"failed", {{active, Reply("failed", 3)}}, true, 0, "service in failed state"},
                     {"inactive and listed",
                      {{active, Reply("inactive", 3)},
                       {list, Reply("UNIT FILE STATE PRESET\norvel-service.service enabled enabled")}},
                      true, 2, ""},
                     {"inactive and not listed",
                      {{active, Reply("inactive", 3)}, {list, Reply("0 unit files listed.", 1)}},
                      true, 0, "the service is not installed"},
                     {"unknown answer", {{active, Reply("unknown", 4)}}, true, 0, "the service is not installed"},
                     {"systemctl missing", {}, true, 0,
                      "\"systemctl\" failed: exec: \"systemctl\": executable file not found in $PATH"},
                 });
}

TEST(StatusParsing, Upstart) {
  const std::string cmd = "initctl status orvel-service";
  // Text that is neither running nor waiting means not installed, even though the command also
  // failed with exit 1.
  runStatusTable("linux-upstart", "etc/init/orvel-service.conf",
                 {
                     {"running", {{cmd, Reply("orvel-service start/running, process 812")}}, true, 1, ""},
                     {"waiting", {{cmd, Reply("orvel-service stop/waiting")}}, true, 2, ""},
                     {"other text", {{cmd, Reply("initctl: Unknown job: orvel-service", 1)}}, true, 0,
                      "the service is not installed"},
                     {"no job file", {}, false, 0, "the service is not installed"},
                 });
}

TEST(StatusParsing, OpenRC) {
  const std::string cmd = "rc-service orvel-service status";
  // Here the exit code decides: 0 is running, 3 stopped and 2 not installed, while 1 hands the
  // error on unchanged. Any other code, such as 32, gives an error that joins the output and the
  // exit status.
  runStatusTable("linux-openrc", "",
                 {
                     {"started", {{cmd, Reply(" * status: started")}}, true, 1, ""},
                     {"stopped is 3", {{cmd, Reply(" * status: stopped", 3)}}, true, 2, ""},
                     {"missing is 2", {{cmd, Reply("", 2)}}, true, 0, "the service is not installed"},
                     {"1 passes the error", {{cmd, Reply("", 1)}}, true, 0, "exit status 1"},
                     {"other codes", {{cmd, Reply(" * crashed", 32)}}, true, 0,
                      "unknown error:  * crashed\n - exit status 32"},
                 });
}

TEST(StatusParsing, RCS) {
  // The script is run at its place in the host tree.
  const std::string cmd = "{root}/etc/init.d/orvel-service status";
  // A failing exit code comes before the text, so "Stopped" gives status 2 only with exit 0. In
  // the last row the command would answer "Running", but the missing script file wins.
  runStatusTable("linux-rcs", "etc/init.d/orvel-service",
                 {
                     {"running", {{cmd, Reply("Running")}}, true, 1, ""},
                     {"stopped exits 1", {{cmd, Reply("Stopped", 1)}}, true, 0, "exit status 1"},
                     {"stopped exits 0", {{cmd, Reply("Stopped")}}, true, 2, ""},
                     {"usage text", {{cmd, Reply("Usage: x")}}, true, 0, "the service is not installed"},
                     {"no script", {{cmd, Reply("Running")}}, false, 0, "the service is not installed"},
                 });
}

TEST(StatusParsing, Procd) {
  const std::string cmd = "{root}/etc/init.d/orvel-service status";
  // Exit 3 has two meanings, and the text separates them: "inactive" is stopped, "not found" is
  // not installed. With exit 1 even the text "running" is passed on as an error.
  runStatusTable("linux-procd", "etc/init.d/orvel-service",
                 {
                     {"running", {{cmd, Reply("running")}}, true, 1, ""},
                     {"inactive with 3", {{cmd, Reply("inactive", 3)}}, true, 2, ""},
                     {"not found with 3", {{cmd, Reply("not found", 3)}}, true, 0, "the service is not installed"},
                     {"other failure", {{cmd, Reply("running", 1)}}, true, 0, "exit status 1"},
                 });
}

TEST(StatusParsing, SystemV) {
  const std::string cmd = "service orvel-service status";
  // Exit code and text are weighed as for rcS. The command goes through service and holds no path,
  // yet the script must still exist under the root, as the last row shows.
  runStatusTable("unix-systemv", "etc/init.d/orvel-service",
                 {
                     {"running", {{cmd, Reply("Running")}}, true, 1, ""},
                     {"stopped fails with the exit error", {{cmd, Reply("Stopped", 1)}}, true, 0, "exit status 1"},
                     {"stopped without failure", {{cmd, Reply("Stopped")}}, true, 2, ""},
                     {"other text", {{cmd, Reply("orvel-service: unrecognized service")}}, true, 0,
                      "the service is not installed"},
                     {"no script", {{cmd, Reply("Running")}}, false, 0, "the service is not installed"},
                 });
}

TEST(Install, ScriptSystemsWriteModesAndLinks) {
  struct Case {
    std::string system;
    std::string file;
    mode_t mode;
    std::vector<std::string> links;
    std::vector<std::string> calls;
  };
  // S links start the service and K links stop it, in the order of their numbers. SystemV gets a
  // start link in levels 2 to 5 and a stop link in 0, 1 and 6. OpenRC is the one system here that
  // registers through a command instead of links.
  std::vector<Case> cases = {
      // Not executable, and not writable by others: the init system runs what it names as root.
      {"linux-upstart", "etc/init/orvel-service.conf", 0644, {}, {}},
      {"linux-openrc", "etc/init.d/orvel-service", 0755, {}, {"rc-update add orvel-service"}},
      {"linux-rcs", "etc/init.d/orvel-service", 0755, {"etc/rc.d/S50orvel-service"}, {}},
      {"linux-procd", "etc/init.d/orvel-service", 0755, {"etc/rc.d/S50orvel-service", "etc/rc.d/K02orvel-service"}, {}},
      {"unix-systemv", "etc/init.d/orvel-service", 0755,
       {"etc/rc2.d/S50orvel-service", "etc/rc3.d/S50orvel-service", "etc/rc4.d/S50orvel-service",
        "etc/rc5.d/S50orvel-service", "etc/rc0.d/K02orvel-service", "etc/rc1.d/K02orvel-service",
        "etc/rc6.d/K02orvel-service"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.system);
    Host h;
    h.runner->replies["rc-update add orvel-service"] = Reply("");
    h.runner->replies["/sbin/initctl --version"] = Reply("initctl (upstart 1.12.1)");
    // With no umask to help, the file has its final mode from the moment it exists.
    std::vector<mode_t> modesAtCreation;
    // Built by hand instead of through serviceOn, because the hook has to be in the Env before New
    // receives it.
    Env env = h.env();
    env.onDefinitionCreated = [&](const std::string& path) { modesAtCreation.push_back(modeOf(path)); };
    // The umask would hide a wrong creation mode: under 022 a file created with 0777 looks like
    // 0755.
    mode_t old = ::umask(0);
    auto made = New(systemNamed(env, c.system), nullptr, orvelConfig());
    ASSERT_TRUE(made.ok()) << made.error().message();
    auto s = std::move(made).value();
    Error err = s->Install();
    ::umask(old);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(modeOf(h.dir / c.file), c.mode);
    // Exactly one entry: the hook ran once, and the mode was already final at that moment.
    EXPECT_EQ(modesAtCreation, std::vector<mode_t>{c.mode});
    for (const auto& l : c.links) {
      std::error_code ec;
      // With ec a missing link gives an empty path and a readable mismatch instead of an
      // exception. The target is the full path inside the host tree.
      EXPECT_EQ(fs::read_symlink(h.dir / l, ec).string(), h.dir / c.file) << l;
    }
    std::vector<std::string> calls;
    for (const auto& call : h.runner->calls) {
      if (call != "/sbin/initctl --version") {
        calls.push_back(call);
      }
    }
    EXPECT_EQ(calls, c.calls);
    Error again = s->Install();
    ASSERT_TRUE(again);
    EXPECT_EQ(again.message(), "Init already exists: " + (h.dir / c.file));
  }
}

TEST(Install, UserServicesRefusedExceptOnSystemd) {
  struct Case {
    std::string system;
    std::string want;
  };
  // The texts differ in capitals and in the final full stop, and they are compared exactly.
  for (const auto& c : std::vector<Case>{{"linux-upstart", "User services are not supported on Upstart."},
                                         {"linux-openrc", "user services are not supported on OpenRC"},
                                         {"linux-rcs", "User services are not supported on rcS."},
                                         {"unix-systemv", "User services are not supported on SystemV."}}) {
    SCOPED_TRACE(c.system);
    Host h;
    Config cfg = orvelConfig();
    cfg.Option["UserService"] = true;
    Error err = serviceOn(h, c.system, cfg)->Install();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.want);
  }
}

TEST(Uninstall, ScriptSystems) {
  struct Case {
    std::string system;
    std::vector<std::string> calls;
    std::vector<std::string> gone;
    std::vector<std::string> kept;
  };
  for (const auto& c : std::vector<Case>{
           {"linux-openrc", {"rc-update delete orvel-service"}, {"etc/init.d/orvel-service"}, {}},
           {"linux-rcs", {}, {"etc/init.d/orvel-service", "etc/rc.d/S50orvel-service"}, {}},
           {"linux-procd", {"<root>/etc/init.d/orvel-service disable"}, {"etc/init.d/orvel-service"}, {}},
           {"unix-systemv", {}, {"etc/init.d/orvel-service"}, {"etc/rc2.d/S50orvel-service"}},
       }) {
    SCOPED_TRACE(c.system);
    Host h;
    h.runner->replies["rc-update add orvel-service"] = Reply("");
    h.runner->replies["rc-update delete orvel-service"] = Reply("");
    h.runner->replies[h.dir.path() + "/etc/init.d/orvel-service disable"] = Reply("");
    auto s = serviceOn(h, c.system);
    ASSERT_FALSE(s->Install());
    // Drops the calls made by Install so that only those of Uninstall are compared.
    h.runner->calls.clear();
    Error err = s->Uninstall();
    ASSERT_FALSE(err) << err.message();
    std::vector<std::string> want;
    for (auto w : c.calls) {
      // True only when the text begins with the mark; substr(6) then cuts it off.
      if (w.rfind("<root>", 0) == 0) {
        w = h.dir.path() + w.substr(6);
      }
      want.push_back(w);
    }
    EXPECT_EQ(h.runner->calls, want);
    for (const auto& g : c.gone) {
      // Once the script is gone, a leftover link points nowhere, and a plain exists() would follow
      // it and report false. symlink_status looks at the link itself, so a leftover is noticed.
      EXPECT_FALSE(fs::exists(fs::symlink_status(h.dir / g))) << g;
    }
    for (const auto& k : c.kept) {
      // SystemV leaves its start links behind, now without a target; is_symlink still sees them.
      EXPECT_TRUE(fs::is_symlink(h.dir / k)) << k;
    }
  }
}

TEST(Control, ScriptSystemsRestartIsStopThenStart) {
  struct Case {
    std::string system;
    std::vector<std::string> want;
  };
  // The first three systems get two commands in this order, while Upstart and systemd have a
  // restart command of their own and get just that one.
  for (const auto& c : std::vector<Case>{
           {"linux-openrc", {"rc-service orvel-service stop", "rc-service orvel-service start"}},
           {"unix-systemv", {"service orvel-service stop", "service orvel-service start"}},
           {"linux-rcs", {"<root>/etc/init.d/orvel-service stop", "<root>/etc/init.d/orvel-service start"}},
           {"linux-upstart", {"initctl restart orvel-service"}},
           {"linux-systemd", {"systemctl restart orvel-service.service"}},
       }) {
    SCOPED_TRACE(c.system);
    Host h;
    std::vector<std::string> want;
    for (auto w : c.want) {
      if (w.rfind("<root>", 0) == 0) {
        w = h.dir.path() + w.substr(6);
      }
      // Each expected command is given a success reply; a different one would fail in the runner
      // and so fail the restart.
      h.runner->replies[w] = Reply("");
      want.push_back(w);
    }
    ASSERT_FALSE(Control(*serviceOn(h, c.system), "restart"));
    EXPECT_EQ(h.runner->calls, want);
  }
}

TEST(Templates, CmdAndCmdEscape) {
  EXPECT_EQ(Cmd("a \"b\" c"), "\"a \\\"b\\\" c\"");
  EXPECT_EQ(CmdEscape("/opt/my dir/x y"), "/opt/my\\x20dir/x\\x20y");
  struct Case {
    std::string in, cmd, shq, systemdEscape, systemdQuote;
  };
  // Inside double quotes a shell still expands $ and backticks, so Cmd puts a backslash before
  // them; ShellQuote needs none. A single quote cannot stand inside single quotes, so it's becomes
  // 'it'\''s': close, escaped quote, reopen. Both systemd forms double the percent sign, but only
  // SystemdQuote doubles the dollar.
  for (const auto& c : std::vector<Case>{
           {"/opt/orvel", "\"/opt/orvel\"", "'/opt/orvel'", "/opt/orvel", "\"/opt/orvel\""},
           {"a b", "\"a b\"", "'a b'", "a\\x20b", "\"a b\""},
           {"$(x)`y`", "\"\\$(x)\\`y\\`\"", "'$(x)`y`'", "$(x)`y`", "\"$$(x)`y`\""},
           {"a\\b\"c", "\"a\\\\b\\\"c\"", "'a\\b\"c'", "a\\\\b\\\"c", "\"a\\\\b\\\"c\""},
           {"it's", "\"it's\"", "'it'\\''s'", "it\\'s", "\"it's\""},
           {"50%n", "\"50%n\"", "'50%n'", "50%%n", "\"50%%n\""},
       }) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Cmd(c.in), c.cmd);
    EXPECT_EQ(ShellQuote(c.in), c.shq);
    EXPECT_EQ(SystemdEscape(c.in), c.systemdEscape);
    EXPECT_EQ(SystemdQuote(c.in), c.systemdQuote);
  }
  TemplateData d;
  d.text["Path"] = "/a b";
  d.lists["Arguments"] = {"x", "y \"z\""};
  // A section named after a list repeats for each item, with {{.}} as the item; one named after a
  // helper passes its rendered body through that helper. So "/a b" becomes /a\x20b, and the two
  // arguments follow, each with a blank before it and in its own quotes.
  auto r = Render("{{#cmdEscape}}{{Path}}{{/cmdEscape}}{{#Arguments}} {{#cmd}}{{.}}{{/cmd}}{{/Arguments}}", d);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value(), "/a\\x20b \"x\" \"y \\\"z\\\"\"");
  // A section that is never closed is an error, not text to be copied through.
  EXPECT_FALSE(Render("{{#open}}", d).ok());
}

}  // namespace
}  // namespace orvel::service
