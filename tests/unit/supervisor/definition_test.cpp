// The six service definitions: compared with golden files (ORVEL_UPDATE_GOLDEN=1 rewrites
// them), shell ones checked with `sh -n` (and BusyBox sh), the unit with systemd-analyze.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "host/command_runner.h"
#include "scripted_runner.h"
#include "service/service.h"
#include "support/temp_dir.h"

namespace orvel::service {
namespace {

namespace fs = std::filesystem;
using testing::Reply;
using testing::ScriptedRunner;
using testing::TempDir;

const std::string kGolden = std::string(ORVEL_SOURCE_DIR) + "/tests/unit/supervisor/golden/";

Env envFor(const std::string& self) {
  Env e;
  auto runner = std::make_shared<ScriptedRunner>();
  runner->replies["systemctl --version"] = Reply("systemd 252 (252.38-1~deb12u1)");
  runner->replies["/sbin/initctl --version"] = Reply("initctl (upstart 1.12.1)");
  e.runner = runner;
  e.lookPath = [](const std::string&) { return false; };
  e.selfPath = self;
  return e.WithDefaults();
}

Config plain() {
  Config c;
  c.Name = "orvel-service";
  c.DisplayName = "Orvel客户端服务";
  c.Description = "Orvel客户端系统服务，用于管理和监控Orvel客户端主程序";
  return c;
}

// Every optional part switched on, with blanks and quotes where they must be escaped.
Config full() {
  Config c = plain();
  c.UserName = "orvel";
  c.Arguments = {"-c", "/etc/orvel/my file.conf", "say \"hi\""};
  c.Dependencies = {"After=network-online.target", "Wants=network-online.target"};
  c.WorkingDirectory = "/opt/orvel";
  c.ChRoot = "/srv/root";
  c.EnvVars = {{"ORVEL_DEV", "true"}, {"LANG", "C.UTF-8"}};
  c.Option["LogOutput"] = true;
  c.Option["PIDFile"] = std::string("/run/orvel-service.pid");
  c.Option["ReloadSignal"] = std::string("HUP");
  c.Option["LimitNOFILE"] = std::int64_t{65536};
  c.Option["SuccessExitStatus"] = std::string("1 2 SIGKILL");
  return c;
}

std::string render(const std::string& system, const Config& c, const std::string& self) {
  for (const auto& s : Systems(envFor(self))) {
    if (s->String() == system) {
      auto r = RenderDefinition(*s, c);
      EXPECT_TRUE(r.ok()) << r.error().message();
      return r.value_or("");
    }
  }
  ADD_FAILURE() << "no system " << system;
  return "";
}

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Golden {
  std::string system;
  std::string file;
  bool shell;
};
const std::vector<Golden> kAll = {
    {"linux-systemd", "systemd.service", false}, {"linux-upstart", "upstart.conf", false},
    {"linux-openrc", "openrc.sh", true},         {"linux-rcs", "rcs.sh", true},
    {"linux-procd", "procd.sh", true},           {"unix-systemv", "sysv.sh", true},
};

TEST(Definitions, MatchGoldenFiles) {
  bool update = std::getenv("ORVEL_UPDATE_GOLDEN") != nullptr;
  for (const auto& [label, cfg] : std::vector<std::pair<std::string, Config>>{{"plain", plain()}, {"full", full()}}) {
    for (const auto& g : kAll) {
      SCOPED_TRACE(label + " " + g.system);
      std::string got = render(g.system, cfg, "/opt/orvel/lib/orvel-service_linux_amd64");
      std::string path = kGolden + label + "/" + g.file;
      if (update) {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path) << got;
        continue;
      }
      EXPECT_EQ(got, readAll(path)) << "golden " << path;
    }
  }
}

TEST(Definitions, ShellDefinitionsParse) {
  std::vector<std::string> shells = {"/bin/sh"};
  if (fs::exists("/bin/busybox")) {
    shells.push_back("/bin/busybox sh");
  }
  TempDir dir;
  for (const auto& [label, cfg] : std::vector<std::pair<std::string, Config>>{{"plain", plain()}, {"full", full()}}) {
    for (const auto& g : kAll) {
      if (!g.shell) {
        continue;
      }
      std::string file = dir / (label + "-" + g.file);
      std::ofstream(file) << render(g.system, cfg, "/opt/orvel dir/lib/orvel-service_linux_amd64");
      for (const auto& sh : shells) {
        SCOPED_TRACE(label + " " + g.system + " with " + sh);
        host::CommandSpec spec;
        std::istringstream words(sh);
        for (std::string w; words >> w;) {
          spec.argv.push_back(w);
        }
        spec.argv.push_back("-n");
        spec.argv.push_back(file);
        auto r = host::SystemRunner()->Run(spec);
        EXPECT_FALSE(r.error) << r.error.message() << "\n" << r.Output();
        for (const auto& l : r.stderrLines) {
          ADD_FAILURE() << l;
        }
      }
    }
  }
}

TEST(Definitions, SystemdUnitPassesVerify) {
  if (!fs::exists("/usr/bin/systemd-analyze")) {
    GTEST_SKIP() << "systemd-analyze is not installed (package systemd)";
  }
  TempDir dir;
  // verify wants the program to exist and be executable.
  std::string self = dir / "lib/orvel-service_linux_amd64";
  fs::create_directories(dir / "lib");
  std::ofstream(self) << "#!/bin/sh\n";
  fs::permissions(self, fs::perms::owner_all);
  for (const auto& [label, cfg] : std::vector<std::pair<std::string, Config>>{{"plain", plain()}}) {
    SCOPED_TRACE(label);
    std::string unit = dir / "orvel-service.service";
    std::ofstream(unit) << render("linux-systemd", cfg, self);
    host::CommandSpec spec;
    spec.argv = {"systemd-analyze", "verify", unit};
    spec.timeout = std::chrono::seconds(60);
    auto r = host::SystemRunner()->Run(spec);
    std::string all;
    for (const auto& l : r.stdoutLines) {
      all += l + "\n";
    }
    for (const auto& l : r.stderrLines) {
      all += l + "\n";
    }
    EXPECT_FALSE(r.error) << r.error.message() << "\n" << all;
    // Warnings about the unit itself name its file.
    EXPECT_EQ(all.find("orvel-service.service:"), std::string::npos) << all;
  }
}

}  // namespace
}  // namespace orvel::service
