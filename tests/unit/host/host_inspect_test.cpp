/*
 * Tests how the host is identified and how its addresses, subnets and interfaces are worked out.
 * Tests that read system files hand the code a temporary directory as its root, and tests that
 * would run ubus hand it a scripted runner, so those answers do not depend on the machine. The
 * interface and MAC tests do look at the real machine and expect a loopback interface lo with
 * 127.0.0.1. The local address tests join both: a temporary root, probe targets chosen by the
 * test, and the real interfaces.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "host/interfaces.h"
#include "host/os_type.h"

namespace orvel::host {
namespace {

namespace fs = std::filesystem;

// Holds a throwaway root directory for HostPaths and deletes it when it goes out of scope, so it
// must outlive the calls that use its Paths().
class TempTree {
 public:
  TempTree() {
    // The process id keeps test processes that run at the same time apart, and the counter does so
    // for trees within one process.
    root_ = fs::temp_directory_path() / ("orvel-host-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::create_directories(root_);
  }
  ~TempTree() { fs::remove_all(root_); }
  void Write(const std::string& path, const std::string& content) {
    // Joining an absolute path with / would discard root_ and write to the real file system;
    // relative_path turns "/bin/ubus" into "bin/ubus" first.
    fs::path p = root_ / fs::path(path).relative_path();
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of the statement, so the content is written out
    // before the tested code reads it.
    std::ofstream(p) << content;
  }
  HostPaths Paths() const {
    HostPaths paths;
    paths.root = root_.string();
    return paths;
  }

 private:
  static inline int counter_ = 0;
  fs::path root_;
};

// Answers `ubus call system board` with a scripted result and remembers what it was asked.
class ScriptedRunner : public CommandRunner {
 public:
  explicit ScriptedRunner(CommandResult result) : result_(std::move(result)) {}
  CommandResult Run(const CommandSpec& spec) override {
    std::lock_guard lock(mu_);
    calls.push_back(spec.argv);
    return result_;
  }
  std::vector<std::vector<std::string>> calls;

 private:
  std::mutex mu_;
  CommandResult result_;
};

// Builds a result with out as its single line. A non-zero exit code also sets error but keeps the
// output, which the "command failed" case needs.
CommandResult Answer(std::string out, int exitCode = 0) {
  CommandResult r;
  r.exitCode = exitCode;
  r.stdoutLines = {std::move(out)};
  if (exitCode != 0) {
    r.error = Error("exit status " + std::to_string(exitCode));
  }
  return r;
}

TEST(AnalysisOSRelease, FirstIdLineDecides) {
  struct Case {
    std::string name;
    std::string content;
    OSType want;
    bool wantError;
  };
  // The first line that starts with ID settles the result, even if it is ID_LIKE, has an unknown
  // value or lacks "=". So "ID=alpine" followed by "ID=debian" is an error, not Debian. A value
  // need not match a name exactly: "ubuntu-debian" gives Ubuntu.
  const Case cases[] = {
      {"ubuntu before ID_LIKE", "NAME=\"Ubuntu\"\nID=ubuntu\nID_LIKE=debian\n", OSType::Ubuntu, false},
      {"ID_LIKE first wins", "NAME=x\nID_LIKE=debian\nID=ubuntu\n", OSType::Debian, false},
      {"quoted linuxmint", "ID=\"linuxmint\"\n", OSType::Mint, false},
      {"istoreos", "ID=istoreos\n", OSType::OpenWRT, false},
      {"lede", "ID=\"lede\"\n", OSType::OpenWRT, false},
      {"upper-case value", "ID=Fedora\n", OSType::Fedora, false},
      {"sles", "ID=\"sles\"\n", OSType::OpenSUSE, false},
      {"centos", "ID=\"centos\"\n", OSType::CentOS, false},
      {"rhel", "ID=\"rhel\"\n", OSType::RHEL, false},
      {"arch", "ID=arch\n", OSType::ArchLinux, false},
      {"manjaro", "ID=manjaro\n", OSType::Manjaro, false},
      {"ubuntu wins over debian substring order", "ID=ubuntu-debian\n", OSType::Ubuntu, false},
      {"crlf line end", "ID=debian\r\nVERSION=12\r\n", OSType::Debian, false},
      {"unknown value stops the search", "ID=alpine\nID=debian\n", OSType::Unknown, true},
      {"no ID line", "NAME=x\nVERSION=1\n", OSType::Unknown, true},
      {"ID line without =", "IDENT\nID=debian\n", OSType::Unknown, true},
      {"empty", "", OSType::Unknown, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = AnalysisOSRelease(c.content);
    EXPECT_EQ(got.type, c.want) << "got " << String(got.type) << ", want " << String(c.want);
    EXPECT_EQ(static_cast<bool>(got.error), c.wantError) << got.error.message();
  }
}

TEST(AnalysisOSRelease, ErrorTexts) {
  EXPECT_EQ(AnalysisOSRelease("").error.message(), "/etc/os-release is empty");
  EXPECT_EQ(AnalysisOSRelease("ID=alpine\n").error.message(), "ID not found in /etc/os-release: ID=alpine\n");
}

// The first block has the files of three systems and the next ones take the winner away, which
// shows the order: /usr/syno, then /etc/pve/.version, then os-release. An unknown or missing
// os-release falls back to Linux.
TEST(GetOSType, FilesDecideInOrder) {
  {
    TempTree t;
    t.Write("/usr/syno", "");
    t.Write("/etc/pve/.version", "8");
    t.Write("/etc/os-release", "ID=debian\n");
    EXPECT_EQ(GetOSType(t.Paths()), OSType::Synology);
  }
  {
    TempTree t;
    t.Write("/etc/pve/.version", "8");
    t.Write("/etc/os-release", "ID=debian\n");
    EXPECT_EQ(GetOSType(t.Paths()), OSType::PVE);
  }
  {
    TempTree t;
    t.Write("/etc/os-release", "ID=openwrt\n");
    EXPECT_EQ(GetOSType(t.Paths()), OSType::OpenWRT);
  }
  {
    TempTree t;
    t.Write("/etc/os-release", "ID=alpine\n");
    EXPECT_EQ(GetOSType(t.Paths()), OSType::Linux);
  }
  {
    TempTree t;  // no os-release at all
    EXPECT_EQ(GetOSType(t.Paths()), OSType::Linux);
    EXPECT_FALSE(getLinuxType(t.Paths()).ok());
  }
}

TEST(OSType, DisplayTexts) {
  EXPECT_EQ(String(OSType::Windows), "Windows");
  EXPECT_EQ(String(OSType::OpenWRT), "OpenWRT");
  EXPECT_EQ(String(OSType::IOS), "iOS");
  EXPECT_EQ(String(OSType::Unknown), "Unknown");
  EXPECT_EQ(String(static_cast<OSType>(99)), "Unknown");
  EXPECT_TRUE(IsLinuxFamily(OSType::PVE));
  EXPECT_FALSE(IsLinuxFamily(OSType::OpenWRT));
  EXPECT_FALSE(IsLinuxFamily(OSType::Windows));
}

TEST(IsOpenFi, BoardAnswer) {
  struct Case {
    std::string name;
    CommandResult answer;
    bool want;
  };
  // A hostname that is a string decides alone, even when model would match; model is read when
  // hostname is missing or of another type, such as the number 5. Case is ignored. The last case
  // prints a matching hostname but exits with 1, so its output must not count.
  const Case cases[] = {
      {"text hostname decides alone", Answer(R"({"hostname":"OpenWrt","model":"OpenFi X"})"), false},
      {"hostname contains openfi", Answer(R"({"hostname":"OPENFI-router","model":"x"})"), true},
      {"no hostname, model decides", Answer(R"({"model":"OpenFi X"})"), true},
      {"hostname not a text, model decides", Answer(R"({"hostname":5,"model":"openfi"})"), true},
      {"neither", Answer(R"({"board_name":"openfi"})"), false},
      {"not an object", Answer(R"(["openfi"])"), false},
      {"not JSON", Answer("openfi"), false},
      {"command failed", Answer(R"({"hostname":"openfi"})", 1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree t;
    t.Write("/bin/ubus", "");
    auto runner = std::make_shared<ScriptedRunner>(c.answer);
    EXPECT_EQ(IsOpenFi(t.Paths(), runner), c.want);
    ASSERT_EQ(runner->calls.size(), 1u);
    EXPECT_EQ(runner->calls[0], (std::vector<std::string>{"ubus", "call", "system", "board"}));
  }
}

TEST(IsOpenFi, NoUbusNoCommand) {
  TempTree t;
  auto runner = std::make_shared<ScriptedRunner>(Answer(R"({"hostname":"openfi"})"));
  EXPECT_FALSE(IsOpenFi(t.Paths(), runner));
  EXPECT_TRUE(runner->calls.empty());
}

TEST(Subnets, CalculateNetwork) {
  struct Case {
    std::string addr, mask, want;
  };
  const Case cases[] = {
      {"10.1.2.3", "255.255.0.0", "10.1.0.0/16"},
      {"10.1.2.3", "255.0.255.0", "10.0.2.0/0"},
      {"192.168.1.23", "255.255.255.0", "192.168.1.0/24"},
      {"192.168.1.23", "255.255.255.255", "192.168.1.23/32"},
      {"192.168.1.23", "0.0.0.0", "0.0.0.0/0"},
      {"::ffff:172.16.5.4", "255.240.0.0", "172.16.0.0/12"},
      {"", "255.255.255.0", ""},
      {"10.0.0.1", "", ""},
      {"fe80::1", "255.255.255.0", "Invalid IP address"},
      {"not-an-ip", "255.255.255.0", "Invalid IP address"},
      {"10.0.0.1", "255.255.255", "Invalid subnet mask"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr + " " + c.mask);
    auto got = calculateNetwork(c.addr, c.mask);
    EXPECT_EQ(got, c.want) << "got " << got << ", want " << c.want;
  }
}

TEST(Subnets, IsSameSubnet) {
  struct Case {
    std::string a, b, mask;
    bool want;
  };
  // calculateNetwork gives "" for an empty address and a fixed text for a bad mask, so comparing
  // its results alone would make such pairs look equal. The last two cases pin them as not in the
  // same subnet.
  const Case cases[] = {
      {"192.168.1.10", "192.168.1.200", "255.255.255.0", true},
      {"192.168.1.10", "192.168.2.10", "255.255.255.0", false},
      {"192.168.1.10", "192.168.2.10", "255.255.0.0", true},
      {"::ffff:192.168.1.10", "192.168.1.7", "255.255.255.0", true},
      {"127.0.0.1", "::1", "255.255.255.0", false},
      {"192.168.1.10", "192.168.1.11", "garbage", false},
      {"", "", "255.255.255.0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " " + c.b + " " + c.mask);
    EXPECT_EQ(IsSameSubnet(c.a, c.b, c.mask), c.want);
  }
}

TEST(FormatBytes, Units) {
  struct Case {
    std::int64_t n;
    std::string want;
  };
  // The unit steps by 1024 and is chosen before rounding: 1048575 is 1023.999 KB and prints as
  // 1024.00 KB, not 1.00 MB. A negative count prints as zero. 129000 / 1024 = 125.977, hence
  // 125.98.
  const Case cases[] = {
      {0, "0.00 B"},          {-5, "0.00 B"},          {512, "512.00 B"},           {1023, "1023.00 B"},
      {1024, "1.00 KB"},      {1536, "1.50 KB"},       {1048575, "1024.00 KB"},     {1048576, "1.00 MB"},
      {1073741824, "1.00 GB"}, {3489660928, "3.25 GB"}, {258000 - 129000, "125.98 KB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    auto got = formatBytes(c.n);
    EXPECT_EQ(got, c.want) << "got " << got << ", want " << c.want;
  }
}

TEST(Interfaces, LoopbackIsListed) {
  auto list = GetInterfaces();
  ASSERT_TRUE(list.ok()) << list.error().message();
  bool found = false;
  for (const auto& i : list.value()) {
    EXPECT_FALSE(i.Addr.empty());
    EXPECT_EQ(i.Subnet, calculateNetwork(i.Addr, i.Mask));
    for (char ch : i.Mac) {
      EXPECT_FALSE(ch >= 'A' && ch <= 'F') << "MAC not lower-case: " << i.Mac;
    }
    if (i.Addr == "127.0.0.1") {
      found = true;
      EXPECT_EQ(i.Name, "lo");
      EXPECT_EQ(i.Mask, "255.0.0.0");
      EXPECT_EQ(i.Subnet, "127.0.0.0/8");
      EXPECT_EQ(i.Mac, "") << "loopback has no hardware address";
    }
  }
  EXPECT_TRUE(found) << "127.0.0.1 on lo not listed";
}

NetEnv LoopbackEnv(const HostPaths& paths) {
  NetEnv env;
  env.paths = paths;
  env.probes = {"127.0.0.1:80"};
  return env;
}

TEST(LocalAddress, ProbesChooseTheSource) {
  TempTree t;
  EXPECT_EQ(GetLocalIP(LoopbackEnv(t.Paths())), "127.0.0.1");

  NetEnv none;
  none.paths = t.Paths();
  // Neither target is a usable IPv4 address (300 exceeds 255), so no source address is found and
  // the failure climbs up: GetGateway puts its own prefix before the message of GetLocalInterface.
  none.probes = {"not-an-address:80", "300.1.1.1:80"};
  EXPECT_EQ(GetLocalIP(none), "");
  auto iface = GetLocalInterface(none);
  ASSERT_FALSE(iface.ok());
  EXPECT_EQ(iface.error().message(), "no localIP");
  auto gw = GetGateway(none);
  ASSERT_FALSE(gw.ok());
  EXPECT_EQ(gw.error().message(), "GetLocalInterface error:no localIP");
}

TEST(LocalAddress, InterfaceGatewayAndCidrOfTheLocalAddress) {
  TempTree t;
  auto env = LoopbackEnv(t.Paths());
  auto iface = GetLocalInterface(env);
  ASSERT_TRUE(iface.ok()) << iface.error().message();
  EXPECT_EQ(iface->Name, "lo");
  EXPECT_EQ(iface->Addr, "127.0.0.1");
  auto gw = GetGateway(env);
  ASSERT_TRUE(gw.ok());
  EXPECT_EQ(gw.value(), "127.0.0.1");
  // The subnet search leaves loopback out.
  auto cidr = GetLocalCIDR(env);
  ASSERT_FALSE(cidr.ok());
  EXPECT_EQ(cidr.error().message(), "no valid IP address found");
}

TEST(LocalAddress, OpenFiUsesBrLan) {
  TempTree t;
  t.Write("/bin/ubus", "");
  NetEnv env = LoopbackEnv(t.Paths());
  // Without this answer the loopback probe would lead to lo, as in the test above. "not found"
  // shows that br-lan is looked up by name instead.
  env.runner = std::make_shared<ScriptedRunner>(Answer(R"({"hostname":"OpenFi"})"));
  auto iface = GetLocalInterface(env);
  ASSERT_FALSE(iface.ok()) << "this host has no br-lan, got " << iface->Name;
  EXPECT_EQ(iface.error().message(), "not found");
  auto cidr = GetLocalCIDR(env);
  ASSERT_FALSE(cidr.ok());
  EXPECT_EQ(cidr.error().message(), "no valid IP address found");
}

TEST(Gateway, LastOctetBecomesOne) {
  EXPECT_EQ(GatewayFor("10.8.3.77").value_or(""), "10.8.3.1");
  EXPECT_EQ(GatewayFor("192.168.1.23").value_or(""), "192.168.1.1");
  EXPECT_EQ(GatewayFor("x").error().message(), "ParseIP failed");
}

TEST(MacAddress, ByAddress) {
  auto lo = GetMacAddress("127.0.0.1");
  ASSERT_TRUE(lo.ok()) << lo.error().message();
  EXPECT_EQ(lo.value(), "");
  // This address lies in a range reserved for documentation, so no interface here should hold it.
  auto missing = GetMacAddress("203.0.113.254");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "没有找到对应的网卡");
}

}  // namespace
}  // namespace orvel::host
