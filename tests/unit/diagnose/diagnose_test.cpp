// The decisions of `orvel diagnose` (date, stored configuration) and its checks of files in a
// temporary run directory and host tree.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "cli/diagnose.h"
#include "config/config.h"
#include "support/temp_dir.h"

namespace orvel::cli {
namespace {

namespace fs = std::filesystem;

// Only the fixed form ending in GMT is accepted. The result is an optional because 0 is a real
// answer, the epoch itself, and must differ from a text that cannot be read.
TEST(Diagnose, ParseHttpDate) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::optional<std::int64_t> want;
  };
  // The leap day shows the day count at work: 29 Feb 2000 is day 11016 after the epoch, and 11016
  // * 86400 plus 43200 seconds for noon gives 951825600.
  const Case cases[] = {
      {"the example of the HTTP standard", "Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"the epoch", "Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"a leap day", "Tue, 29 Feb 2000 12:00:00 GMT", 951825600},
      {"end of a year", "Fri, 31 Dec 2027 23:59:59 GMT", 1830297599},
      {"obsolete RFC 850 form", "Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt},
      {"obsolete asctime form", "Sun Nov  6 08:49:37 1994", std::nullopt},
      {"another zone", "Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"unknown month", "Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
      {"hour 24", "Sun, 06 Nov 1994 24:49:37 GMT", std::nullopt},
      {"letters in the year", "Sun, 06 Nov 19x4 08:49:37 GMT", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseHttpDate(c.text), c.want);
  }
}

// Stored text that is not JSON, or whose key holds something other than a list, counts as no need
// for routing rather than as an error.
TEST(Diagnose, RoutingNeedsOfStoredConfiguration) {
  struct Case {
    std::string_view name;
    std::string text;
    bool sharing;
  };
  const Case cases[] = {
      {"a new configuration file", std::string(config::kDefaultLoginConf), false},
      {"interfaces shared", R"({"account_number":"demo","linkSharing":["eth0"]})", true},
      {"key in another case, as the store matches it", R"({"LINKSHARING":["eth0"]})", true},
      {"not a list", R"({"linkSharing":"eth0"})", false},
      {"not JSON", "linkSharing: [eth0]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = RoutingNeedsOf(c.text);
    EXPECT_EQ(got.sharing, c.sharing);
    // Any has to equal sharing here, which also shows that the stored text does not set the other
    // need, routes.
    EXPECT_EQ(got.Any(), c.sharing);
  }
}

// Either a true routeMode or a routedSubnets above zero is enough: false with 2 still means
// routes. Missing keys, wrong types and text that is not JSON leave the needs as they were, so an
// answer from another daemon version does no harm.
TEST(Diagnose, RoutingNeedsOfTheRunningDaemonsAnswer) {
  struct Case {
    std::string_view name;
    std::string answer;
    bool routes;
  };
  const Case cases[] = {
      {"route mode", R"({"code":200,"data":{"routeMode":true,"routedSubnets":0}})", true},
      {"routed subnets", R"({"code":200,"data":{"routeMode":false,"routedSubnets":2}})", true},
      {"neither", R"({"code":200,"data":{"routeMode":false,"routedSubnets":0}})", false},
      {"an older daemon without the keys", R"({"code":200,"data":{"appVersion":"5.1.5"}})", false},
      {"keys of the wrong type", R"({"data":{"routeMode":"yes","routedSubnets":"2"}})", false},
      {"not JSON", "<html>", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // AddDaemonRoutingNeeds adds to the object it is given, so each case starts from an empty one.
    RoutingNeeds needs;
    AddDaemonRoutingNeeds(c.answer, needs);
    EXPECT_EQ(needs.routes, c.routes);
    EXPECT_EQ(needs.Any(), c.routes);
    // The daemon's answer speaks for routes only; sharing comes from the stored configuration.
    EXPECT_FALSE(needs.sharing);
  }
}

// Returns a reference into the caller's list, so that list must outlive the result.
const DiagnoseCheck& find(const std::vector<DiagnoseCheck>& checks, std::string_view name) {
  for (const auto& c : checks) {
    if (c.name == name) {
      return c;
    }
  }
  // A function that returns a value cannot use the ASSERT macros, so a missing check is recorded
  // as a failure and this static empty one keeps the reference valid.
  static DiagnoseCheck none;
  ADD_FAILURE() << "no check " << name;
  return none;
}

// A run directory and a host tree the checks look at; the cloud and the daemon are out of reach.
struct Tree {
  testing::TempDir dir;
  DiagnoseEnv env;
  // The directories exist but the core, log, service definition and tun device do not, so those
  // checks fail until a case adds the file it is about.
  Tree() {
    fs::create_directories(dir / "run/lib");
    fs::create_directories(dir / "run/res");
    fs::create_directories(dir / "host/etc/systemd/system");
    fs::create_directories(dir / "host/etc/init.d");
    env.paths.root = dir / "host";
    env.runDir = dir / "run";
    env.apiUrl = "not a url";
    env.program = dir / "run/orvel";
    env.tunDevice = dir / "no-tun";
    env.port = 1;  // nothing listens on tcpmux
    // The size matters: the space needed for an update is worked out from this 1000-byte program.
    write("run/orvel", std::string(1000, 'x'));
  }
  // The mode is set explicitly because the one given at creation depends on the umask. The default
  // has no execute bit, which the case of a core that is not executable relies on. The parent
  // directory must already exist.
  void write(const std::string& rel, const std::string& text, fs::perms mode = fs::perms(0644)) {
    std::ofstream(dir / rel) << text;
    fs::permissions(dir / rel, mode);
  }
};

// Each case changes a fresh tree, runs all the checks and looks at the one it names.
TEST(Diagnose, FileChecksNameWhatIsWrong) {
  struct Case {
    std::string_view name;
    std::function<void(Tree&)> setUp;
    std::string_view check;
    bool wantOk;
    std::string wantInDetail;  // relative to the tree; "" for none
  };
  // With sharing configured the result depends on the machine running the test, so the expected
  // value is worked out from whether iptables is executable in either usual place. With nothing to
  // route the same check passes even without the tool.
  const Case cases[] = {
      {"core missing", [](Tree&) {}, "core", false, "run/lib/linux_amd64_orvel"},
      {"core not executable", [](Tree& t) { t.write("run/lib/linux_amd64_orvel", "#!/bin/sh\n"); }, "core", false,
       "run/lib/linux_amd64_orvel"},
      {"core executable",
       [](Tree& t) { t.write("run/lib/linux_amd64_orvel", "#!/bin/sh\n", fs::perms(0755)); }, "core", true,
       "run/lib/linux_amd64_orvel"},
      {"no service definition", [](Tree&) {}, "service", false, "host/etc/systemd/system/orvel-service.service"},
      {"systemd unit", [](Tree& t) { t.write("host/etc/systemd/system/orvel-service.service", "[Unit]\n"); },
       "service", true, "host/etc/systemd/system/orvel-service.service"},
      {"System V script", [](Tree& t) { t.write("host/etc/init.d/orvel-service", "#!/bin/sh\n", fs::perms(0755)); },
       "service", true, "host/etc/init.d/orvel-service"},
      {"log missing", [](Tree&) {}, "log", false, "run/res/orvel.log"},
      {"log present", [](Tree& t) { t.write("run/res/orvel.log", "line\n"); }, "log", true, "run/res/orvel.log"},
      {"tun device missing", [](Tree&) {}, "tun", false, "no-tun"},
      {"sharing configured", [](Tree& t) { t.write("run/res/orvelLogin.json", R"({"linkSharing":["eth0"]})"); },
       "routing_tools", ::access("/usr/sbin/iptables", X_OK) == 0 || ::access("/sbin/iptables", X_OK) == 0, ""},
      {"nothing to route", [](Tree& t) { t.write("run/res/orvelLogin.json", "{}"); }, "routing_tools", true, ""},
      {"update space", [](Tree&) {}, "update_space", true, "run"},
      {"cloud address unusable", [](Tree&) {}, "cloud", false, ""},
      {"daemon not listening", [](Tree&) {}, "daemon", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t;
    c.setUp(t);
    auto checks = RunDiagnose(t.env);
    // All eight checks report even when some fail; one failure does not end the run.
    ASSERT_EQ(checks.size(), 8u);
    const auto& got = find(checks, c.check);
    EXPECT_EQ(got.ok, c.wantOk) << got.detail;
    if (!c.wantInDetail.empty()) {
      // The detail has to contain the full path, so that the user can see which file is meant.
      EXPECT_NE(got.detail.find(t.dir / c.wantInDetail), std::string::npos) << got.detail;
    }
    const std::string line = DiagnoseLine(got);
    // The mark is several bytes long in UTF-8, so the line is compared with a string at position 0
    // and not by its first character.
    EXPECT_EQ(line.rfind(c.wantOk ? "✓ " : "✗ ", 0), 0u) << line;
    // A failure says what to do; a pass has nothing to do.
    EXPECT_EQ(got.fix.empty(), c.wantOk) << got.fix;
    // This text joins the detail and the advice, and must be left out when there is no advice.
    EXPECT_EQ(line.find("；处理：") != std::string::npos, !c.wantOk) << line;
  }
}

TEST(Diagnose, DocumentHasEveryCheckInOrder) {
  Tree t;
  auto checks = RunDiagnose(t.env);
  auto doc = DiagnoseDocument(checks, t.env.runDir);
  // The document is ok only as a whole, and the bare tree has several failing checks.
  EXPECT_EQ(doc["ok"], false);
  EXPECT_EQ(doc["run_dir"], t.env.runDir);
  std::vector<std::string> names;
  for (const auto& c : doc["checks"]) {
    names.push_back(c["name"]);
    EXPECT_TRUE(c["ok"].is_boolean());
    // In the document a passing check has a null fix, where the struct has an empty string.
    EXPECT_EQ(c["fix"].is_null(), c["ok"].get<bool>());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"daemon", "core", "tun", "cloud", "service", "routing_tools",
                                             "update_space", "log"}));
  // Index 6 is update_space in the order just compared. The needed space is twice the program's
  // 1000 bytes.
  auto space = doc["checks"][6];
  EXPECT_EQ(space["needed_bytes"], 2000);
}

}  // namespace
}  // namespace orvel::cli
