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

// Renders the service definitions and judges them three ways: by exact text, by the parsers of sh
// and systemd, and by the words a shell makes of the program path. envFor builds an environment
// with scripted tool replies, render picks one system out of it and returns its text, and most
// tests write that text into a temporary folder. The rendering side is faked, while the shells and
// systemd-analyze are started for real through host::SystemRunner.
const std::string kGolden = std::string(ORVEL_SOURCE_DIR) + "/tests/unit/supervisor/golden/";

// The two version replies are the only commands that answer. Any other command fails in
// ScriptedRunner as a missing program, and lookPath finds nothing, so neither route lets the tools
// of the build machine change the text.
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
  // Spelled out as std::int64_t because a bare 65536 is an int, just as the text options are
  // wrapped so that they are not const char*.
  c.Option["LimitNOFILE"] = std::int64_t{65536};
  c.Option["SuccessExitStatus"] = std::string("1 2 SIGKILL");
  return c;
}

// Problems are recorded without stopping the caller: a failed rendering or an unknown system name
// marks the test as failed and gives "". The error text after << is built only on failure, so
// error() is not touched on a good result.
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

// A file that can't be opened gives "", so a missing golden file shows up as a text mismatch.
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
// The tests in this table's loops take their systems from here, so a new row also needs its file
// in both golden folders, plain and full. The last column selects what goes through sh -n; a
// systemd unit and an Upstart job are not shell scripts.
const std::vector<Golden> kAll = {
    {"linux-systemd", "systemd.service", false}, {"linux-upstart", "upstart.conf", false},
    {"linux-openrc", "openrc.sh", true},         {"linux-rcs", "rcs.sh", true},
    {"linux-procd", "procd.sh", true},           {"unix-systemv", "sysv.sh", true},
};

TEST(Definitions, MatchGoldenFiles) {
  // Being set is enough: ORVEL_UPDATE_GOLDEN=0 also rewrites the files, and in that mode no text
  // is compared.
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
      // The temporary stream is closed at the semicolon, so the text is in the file before a shell
      // opens it. The program path has a blank here, which the golden paths lack.
      std::ofstream(file) << render(g.system, cfg, "/opt/orvel dir/lib/orvel-service_linux_amd64");
      for (const auto& sh : shells) {
        SCOPED_TRACE(label + " " + g.system + " with " + sh);
        host::CommandSpec spec;
        // Splits at blanks, so "/bin/busybox sh" becomes two words and the command is /bin/busybox
        // sh -n file.
        std::istringstream words(sh);
        for (std::string w; words >> w;) {
          spec.argv.push_back(w);
        }
        spec.argv.push_back("-n");
        spec.argv.push_back(file);
        auto r = host::SystemRunner()->Run(spec);
        EXPECT_FALSE(r.error) << r.error.message() << "\n" << r.Output();
        // A shell may warn and still exit with 0, so each line on stderr counts as a failure too.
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
  // Replaces the whole mode with 0700, since a file made by ofstream has no execute bit.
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

// Install folders whose names the shell or systemd would otherwise read as code or as
// expansions. Each holds a marker command that must never run.
struct OddFolder {
  std::string name;
  std::string folder;
};
const std::vector<OddFolder> kOddFolders = {
    {"space", "my dir"},
    {"dollar", "d$(touch pwned)x"},
    {"variable", "v$HOME${HOME}x"},
    {"backtick", "b`touch pwned`x"},
    {"double quote", "q\"x\"; touch pwned; \""},
    {"single quote", "s'x'; touch pwned; '"},
    {"percent", "p%n%%x"},
    {"backslash", "bs\\x\\\\y\\"},
    {"all of them", "a b$(touch pwned)`touch pwned`\"'%\\;&|*?~#"},
};

host::CommandResult runIn(const std::string& dir, std::vector<std::string> argv) {
  host::CommandSpec spec;
  // env changes into dir before it starts the command, so a marker command that ran would leave
  // its file there, where the tests look. The words go in as separate arguments with no shell
  // between.
  spec.argv = {"env", "-C", dir};
  spec.argv.insert(spec.argv.end(), argv.begin(), argv.end());
  spec.timeout = std::chrono::seconds(20);
  return host::SystemRunner()->Run(spec);
}

// The lines of a shell definition that name the program, turned into commands that print the
// words the shell makes of them, one per line.
std::string wordPrinter(const std::string& definition) {
  // For example, the line exec "/a b/x" "-c" >> log becomes printf '%s\n' "/a b/x" "-c". The
  // quoting is copied untouched, because it is the thing under test.
  std::string out;
  std::istringstream in(definition);
  for (std::string line; std::getline(in, line);) {
    auto first = line.find_first_not_of(' ');
    std::string_view l = first == std::string::npos ? std::string_view() : std::string_view(line).substr(first);
    for (std::string_view lead : {"exec ", "test -x ", "procd_set_param command "}) {
      if (l.starts_with(lead)) {
        std::string rest(l.substr(lead.size()));
        // The Upstart job's exec line appends redirections to log files.
        if (auto redirect = rest.find(" >> "); redirect != std::string::npos) {
          rest.erase(redirect);
        }
        if (lead == "test -x ") {
          // The test line must hold " || ": erase with npos throws std::out_of_range.
          rest.erase(rest.find(" || "));
        }
        // printf repeats its format until the arguments run out, so a word that was split shows up
        // as an extra output line.
        out += "printf '%s\\n' " + rest + "\n";
      }
    }
    if (l.starts_with("command=") || l.starts_with("command_args=")) {
      out += std::string(l) + "\n";
    }
  }
  // OpenRC keeps program and arguments in two variables. The command is printed as one word, while
  // eval reads the quotes inside command_args a second time, so set receives the separate
  // arguments. This must follow the copied assignments, which give both variables their values.
  if (definition.find("\ncommand=") != std::string::npos) {
    out += "printf '%s\\n' \"$command\"\neval \"set -- $command_args\"\nprintf '%s\\n' \"$@\"\n";
  }
  return out;
}

TEST(Definitions, OddInstallFoldersStayOneWordInEveryShellDefinition) {
  const std::vector<std::string> args = {"-c", "x $(touch pwned) `touch pwned` ' \" \\ %"};
  std::vector<std::string> shells = {"/bin/sh"};
  if (fs::exists("/bin/busybox")) {
    shells.push_back("/bin/busybox");
  }
  for (const auto& odd : kOddFolders) {
    // A new folder for each name, so a marker left by one cannot be blamed on the next.
    TempDir dir;
    // This path is never created: the definitions are only parsed and the harness only prints.
    std::string self = dir / (odd.folder + "/lib/orvel-service_linux_amd64");
    Config cfg = plain();
    cfg.Arguments = args;
    for (const std::string system : {"linux-upstart", "linux-openrc", "linux-rcs", "linux-procd", "unix-systemv"}) {
      std::string definition = render(system, cfg, self);
      std::string harness = wordPrinter(definition);
      ASSERT_FALSE(harness.empty()) << system;
      std::string file = dir / "definition.sh";
      // An Upstart job as a whole is no shell script, so just its extracted lines are parsed; the
      // other systems have their full definition checked.
      std::ofstream(file) << (system == "linux-upstart" ? harness : definition);
      std::ofstream(dir / "harness.sh") << harness;
      for (const auto& sh : shells) {
        SCOPED_TRACE(odd.name + " " + system + " with " + sh);
        std::vector<std::string> shArgv = {sh};
        if (sh.ends_with("busybox")) {
          shArgv.push_back("sh");
        }
        auto parse = shArgv;
        parse.insert(parse.end(), {"-n", file});
        auto parsed = runIn(dir.path(), parse);
        EXPECT_FALSE(parsed.error) << parsed.error.message() << "\n" << definition;
        auto printed = shArgv;
        printed.push_back(dir / "harness.sh");
        auto r = runIn(dir.path(), printed);
        ASSERT_FALSE(r.error) << r.error.message() << "\n" << harness;
        // Each printing line gives exactly the program and, where the line has them, its
        // arguments: Upstart tests the program before running it; OpenRC names it with its
        // blanks written as \x20 and keeps the arguments apart.
        std::vector<std::string> runLine = {system == "linux-openrc" ? CmdEscape(self) : self};
        runLine.insert(runLine.end(), args.begin(), args.end());
        std::vector<std::string> want = runLine;
        if (system == "linux-upstart") {
          // Its test line prints the program once more, so the expected output is self, self, then
          // the two arguments.
          want.insert(want.begin(), self);
        }
        EXPECT_EQ(r.stdoutLines, want) << harness;
        EXPECT_FALSE(fs::exists(dir / "pwned")) << "a command in the folder name ran\n" << harness;
      }
    }
  }
}

TEST(Definitions, OddInstallFolderRunsTheRightProgramUnderSystemd) {
  if (!fs::exists("/usr/bin/systemd-analyze")) {
    GTEST_SKIP() << "systemd-analyze is not installed (package systemd)";
  }
  for (const auto& odd : kOddFolders) {
    SCOPED_TRACE(odd.name);
    TempDir dir;
    // verify wants the program to exist and be executable: only the exact path is found.
    std::string self = dir / (odd.folder + "/lib/orvel-service_linux_amd64");
    // Unlike in the shell test, the odd folder has to exist on disk here, because verify looks the
    // program up.
    fs::create_directories(fs::path(self).parent_path());
    std::ofstream(self) << "#!/bin/sh\n";
    fs::permissions(self, fs::perms::owner_all);
    std::string unit = dir / "orvel-service.service";
    std::string text = render("linux-systemd", plain(), self);
    std::ofstream(unit) << text;
    auto r = runIn(dir.path(), {"systemd-analyze", "verify", unit});
    std::string all = r.Output();
    for (const auto& l : r.stderrLines) {
      all += l + "\n";
    }
    // systemd refuses quotes and backslashes in a program's name, but only after reading the
    // name back exactly as the folder spells it.
    std::string refused = "Executable name contains special characters: " + self + "\n";
    if (r.error) {
      EXPECT_NE(all.find(refused), std::string::npos) << all << "\n" << text;
    } else {
      EXPECT_EQ(all.find("orvel-service.service:"), std::string::npos) << all << "\n" << text;
    }
    // Fixes which names may take the refusal branch: the four with a quote or backslash must be
    // refused, and the other five must pass. Without it, a refusal of a plain blank would go
    // unnoticed.
    EXPECT_EQ(r.error ? 1 : 0, odd.folder.find_first_of("\"'\\") != std::string::npos ? 1 : 0) << all;
    EXPECT_FALSE(fs::exists(dir / "pwned"));
  }
}

TEST(Definitions, ControlCharactersInTheProgramPathAreRefused) {
  for (const std::string self : {"/opt/x\n/lib/orvel-service_linux_amd64", "/opt/x\r/lib/orvel-service_linux_amd64",
                                 "/opt/\x7f/lib/orvel-service_linux_amd64"}) {
    for (const auto& g : kAll) {
      SCOPED_TRACE(g.system);
      // render() is not used because it records a failure on an error, and an error is the wanted
      // result here. ASSERT_FALSE leaves before error() is read from a good result.
      for (const auto& s : Systems(envFor(self))) {
        if (s->String() == g.system) {
          auto r = RenderDefinition(*s, plain());
          ASSERT_FALSE(r.ok()) << r.value();
          EXPECT_NE(r.error().message().find("control character"), std::string::npos) << r.error().message();
        }
      }
    }
  }
}

}  // namespace
}  // namespace orvel::service
