// The parts of routing and the OpenWrt set-up that decide without running anything.
#include <gtest/gtest.h>

#include "host/openwrt.h"
#include "host/routing.h"

namespace orvel::host {
namespace {

// Fails the test for any command: the cases below must be decided before one runs.
class NoCommands : public CommandRunner {
 public:
  CommandResult Run(const CommandSpec& spec) override {
    // ADD_FAILURE records the failure and goes on, so the caller still needs a result; the error
    // set below tells it that the command did not work.
    ADD_FAILURE() << "ran " << joinWords(spec.argv);
    CommandResult r;
    r.error = Error("not allowed");
    return r;
  }
};

// os is set here so that the Linux rules apply whatever machine runs the tests.
RoutingEnv noCommands() {
  RoutingEnv env;
  env.runner = std::make_shared<NoCommands>();
  env.os = OSType::Linux;
  return env;
}

TEST(RoutingParse, CalculateSubnetMask) {
  struct Case {
    std::string cidr, network, mask, err;
  };
  std::vector<Case> cases = {
      {"192.168.50.7/24", "192.168.50.0", "255.255.255.0", ""},
      {"192.168.50.0/24", "192.168.50.0", "255.255.255.0", ""},
      {"10.1.2.3/8", "10.0.0.0", "255.0.0.0", ""},
      {"172.16.200.1/20", "172.16.192.0", "255.255.240.0", ""},
      {"0.0.0.0/0", "0.0.0.0", "0.0.0.0", ""},
      {"1.2.3.4/32", "1.2.3.4", "255.255.255.255", ""},
      {"192.168.50.0", "", "", "ParseCIDR failed: invalid CIDR address: 192.168.50.0"},
      {"192.168.50.0/33", "", "", "ParseCIDR failed: invalid CIDR address: 192.168.50.0/33"},
      {"1.2.3.0/24;touch /tmp/x", "", "", "ParseCIDR failed: invalid CIDR address: 1.2.3.0/24;touch /tmp/x"},
      {"fd00::/64", "", "", "ParseCIDR failed: invalid CIDR address: fd00::/64"},
      {"", "", "", "ParseCIDR failed: invalid CIDR address: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cidr);
    auto got = calculateSubnetMask(c.cidr);
    if (!c.err.empty()) {
      EXPECT_EQ(got.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->network, c.network);
    EXPECT_EQ(got->mask, c.mask);
  }
}

TEST(RoutingParse, FirewallSourceNetwork) {
  struct Case {
    std::string ip, want;  // want "" = refused
  };
  std::vector<Case> cases = {
      {"10.26.3.7", "10.26.3.0/24"}, {"10.77.0.2", "10.77.0.0/24"}, {"", ""},          {"10", ""},
      {"abc", ""},                   {"10.26.3.7;x", ""},            {"fe80::1", ""}, {"10.26.3.7/24", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    auto got = firewallSourceNetwork(c.ip);
    EXPECT_EQ(got.value_or(""), c.want);
    // value_or("") alone could not tell a refusal from a success with empty text.
    EXPECT_EQ(got.ok(), !c.want.empty());
  }
}

TEST(RoutingParse, InterfaceNames) {
  struct Case {
    std::string name;
    bool ok;
  };
  // In iptables arguments a trailing "+" is a wildcard, "!" negates, and a leading "-" reads as an
  // option, so such names must fail. Linux allows 15 characters in a name, which makes the 16 of
  // "0123456789abcdef" one too many.
  std::vector<Case> cases = {{"eth0", true},          {"br-lan", true},  {"enp0s31f6", true}, {"wlan0.1", true},
                             {"", false},             {"-j", false},     {"eth0 x", false},  {"a/b", false},
                             {"eth0:1", false},       {".", false},      {"..", false},      {"0123456789abcdef", false},
                             {std::string("e\n"), false}, {"+", false},  {"eth+", false},   {"!eth0", false},
                             {"eth0!", false},        {"a+b", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsValidInterfaceName(c.name), c.ok);
  }
}

TEST(RoutingParse, OnlyInterfacesThatExistAreUsable) {
  struct Case {
    std::string name, wantErr;  // "" = usable
  };
  // lo exists in every network namespace; the others cannot exist or cannot be named alone.
  std::vector<Case> cases = {
      {"lo", ""},
      {"nosuchif0", "no such interface \"nosuchif0\""},
      {"+", "invalid interface name \"+\""},
      {"lo+", "invalid interface name \"lo+\""},
      {"!lo", "invalid interface name \"!lo\""},
      {"", "invalid interface name \"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A usable name gives an error object with an empty message, which matches the empty wantErr.
    EXPECT_EQ(UsableInterface(c.name).message(), c.wantErr);
  }
}

TEST(RoutingParse, SubnetsThatWouldCarryTheCoreItselfAreRefused) {
  const std::vector<std::string> supernode = {"203.0.113.7", "198.51.100.20"};
  struct Case {
    std::string subnet, want;  // want "" = routed
  };
  std::vector<Case> cases = {
      {"192.168.50.0/24", ""},
      {"203.0.113.0/24", "网络互联的网段包含超级节点地址203.0.113.7，不添加路由:203.0.113.0/24"},
      {"198.51.100.20/32", "网络互联的网段包含超级节点地址198.51.100.20，不添加路由:198.51.100.20/32"},
      {"198.0.0.0/8", "网络互联的网段包含超级节点地址198.51.100.20，不添加路由:198.0.0.0/8"},
      {"128.0.0.0/1", "网络互联的网段包含超级节点地址203.0.113.7，不添加路由:128.0.0.0/1"},
      {"203.0.113.8/30", ""},  // its neighbour only
      {"198.51.100.21/32", ""},
      {"0.0.0.0/1", ""},  // more general than a LAN, but not holding the supernode: allowed
      {"0.0.0.0/0", "网络互联的网段覆盖全部地址，不添加路由:0.0.0.0/0"},
      {"10.0.0.0/0", "网络互联的网段覆盖全部地址，不添加路由:10.0.0.0/0"},
      {"not a subnet", ""},  // left to the validation that reports it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subnet);
    auto got = RouteRefusal(c.subnet, supernode);
    EXPECT_EQ(got, c.want) << "got " << got << ", want " << c.want;
  }
  // Without a known supernode only the catch-all is refused.
  EXPECT_EQ(RouteRefusal("203.0.113.0/24", {}), "");
  EXPECT_NE(RouteRefusal("0.0.0.0/0", {}), "");
}

TEST(RoutingParse, NothingRunsForValuesThatCannotBeUsed) {
  auto env = noCommands();
  CleanupCommandMap cleanup;
  EXPECT_EQ(addLinuxRoute("abc", "OrvelNet", env).message(), "无效的IP地址: abc");
  EXPECT_EQ(addLinuxRoute("fe80::1", "OrvelNet", env).message(), "不是有效的IPv4地址: fe80::1");
  EXPECT_EQ(addLinuxRoute("10.26.3.7", "Orvel Net", env).message(), "invalid interface name \"Orvel Net\"");
  EXPECT_EQ(NetworkSharingByNetworkCardName("eth0 -j DROP", cleanup, env).message(),
            "invalid interface name \"eth0 -j DROP\"");
  // The name comes back although the machine need not have an eth7.
  EXPECT_EQ(GetInterfaceName("eth7", env).value_or(""), "eth7");
  // No configuration yet: nothing to close.
  EXPECT_FALSE(CloseRouting(nullptr, cleanup, env));
  // An empty name list shares nothing.
  RoutingConfig cfg;
  // RouteMode is on, so it is the empty list and not the switch that leaves nothing to share.
  cfg.RouteMode = true;
  EXPECT_FALSE(NetworkSharing(cfg, cleanup, env));
  EXPECT_TRUE(cleanup.empty());
  // Wildcards, negations and names of no interface here are skipped; the others go on.
  cfg.RouteModeByNetworkCardName = {"+", "eth+", "!eth0", "nosuchif0", "eth0 -j DROP"};
  // Names that are errors when given singly, as below, must not fail a whole list. The empty
  // cleanup map shows that nothing was set up that would need undoing.
  EXPECT_FALSE(NetworkSharing(cfg, cleanup, env));
  EXPECT_TRUE(cleanup.empty());
  EXPECT_EQ(NetworkSharingByNetworkCardName("+", cleanup, env).message(), "invalid interface name \"+\"");
  EXPECT_EQ(NetworkSharingByNetworkCardName("nosuchif0", cleanup, env).message(),
            "no such interface \"nosuchif0\"");
}

TEST(RoutingParse, UciShowSections) {
  // Sections come from the @type[index] form; the named section lanrule, the stray text and the
  // index x give none, which leaves defaults 0, zone 0, zone 1 and forwarding 12. Several quoted
  // values are joined with a space. 'it'\''s' is shell quoting for it's: close, escaped quote,
  // reopen; the C++ literal doubles the backslash.
  std::vector<std::string> lines = {
      "firewall.@defaults[0]=defaults",
      "firewall.@defaults[0].input='ACCEPT'",
      "firewall.@zone[0]=zone",
      "firewall.@zone[0].name='lan'",
      "firewall.@zone[0].network='lan' 'lan6'",
      "firewall.lanrule=rule",
      "firewall.lanrule.name='x'",
      "firewall.@zone[1]=zone",
      "firewall.@zone[1].name='it'\\''s'",
      "firewall.@forwarding[12]=forwarding",
      "firewall.@forwarding[12].dest='OrvelNet'",
      "garbage",
      "firewall.@zone[x].name='bad'",
  };
  auto got = parseUciShow(lines);
  // The checks below index up to 3, so a wrong count must end the test.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].type, "defaults");
  EXPECT_EQ(got[1].type, "zone");
  EXPECT_EQ(got[1].index, 0);
  EXPECT_EQ(got[1].options.at("name"), "lan");
  EXPECT_EQ(got[1].options.at("network"), "lan lan6");
  EXPECT_EQ(got[2].index, 1);
  EXPECT_EQ(got[2].options.at("name"), "it's");
  EXPECT_EQ(got[3].type, "forwarding");
  // index is the number in the brackets, not the place in the result, where this section sits at
  // 3.
  EXPECT_EQ(got[3].index, 12);
  EXPECT_EQ(got[3].options.at("dest"), "OrvelNet");
}

}  // namespace
}  // namespace orvel::host
