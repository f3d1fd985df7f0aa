// The OpenWrt set-up against the stand-in uci (tools/fakeuci) and init scripts, with the
// local interface in a network namespace made for each test (LAN address 192.168.1.1).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "host/openwrt.h"
#include "support/netns.h"
#include "support/temp_dir.h"

namespace orvel::host {
namespace {

namespace fs = std::filesystem;
using orvel::testing::InNetns;
using orvel::testing::kFreshNetns;
using orvel::testing::MakeHostNetwork;
using orvel::testing::RecordingRunner;

// The route already uses the OrvelNet interface but was not added by the tests. It holds index 0,
// so added routes start at @route[1], and removal has to leave it alone.
const char* kNetwork = R"(
config interface 'loopback'
	option device 'lo'
	option proto 'static'

config interface 'lan'
	option device 'br-lan'
	option proto 'static'
	option ipaddr '192.168.1.1'

config route
	option interface 'OrvelNet'
	option target '192.168.60.0'
	option netmask '255.255.255.0'
	option gateway '10.26.3.8'
	option source '192.168.1.1'
)";

// Two zones and one forwarding exist from the start, so a new zone becomes @zone[2] and a new
// forwarding @forwarding[1].
const char* kFirewall = R"(
config defaults
	option input 'ACCEPT'

config zone
	option name 'lan'
	list network 'lan'

config zone
	option name 'wan'
	list network 'wan'

config forwarding
	option src 'lan'
	option dest 'wan'
)";

// A router: the uci store under a temporary folder, the stand-in init scripts under root.
class Router {
 public:
  Router() : env_("FAKEUCI_DIR", dir_.path()) {
    fs::create_directories(dir_ / "config");
    std::ofstream(dir_ / "config/network") << kNetwork;
    std::ofstream(dir_ / "config/firewall") << kFirewall;
    fs::create_directories(dir_ / "root/etc/init.d");
    // The init scripts are copied to where paths.root will point, so a reload runs these and not
    // the host's own.
    for (const char* s : {"network", "firewall"}) {
      fs::copy_file(std::string(ORVEL_BUILD_DIR) + "/fakeuci/init.d/" + s, dir_ / ("root/etc/init.d/" + std::string(s)));
    }
  }

  // Both runner slots share one recorder, so its counts cover the routing commands and the network
  // ones together.
  RoutingEnv Env(std::shared_ptr<RecordingRunner> rec) const {
    RoutingEnv env;
    env.runner = rec;
    env.net.runner = rec;
    env.os = OSType::OpenWRT;
    env.paths.root = dir_ / "root";
    env.paths.uciProgram = std::string(ORVEL_BUILD_DIR) + "/fakeuci/uci";
    return env;
  }

  // `uci show CONFIG` of the store, as the router would print it.
  std::string Show(const std::string& config) const {
    host::CommandSpec spec;
    spec.argv = {std::string(ORVEL_BUILD_DIR) + "/fakeuci/uci", "show", config};
    return host::SystemRunner()->Run(spec).Output() + "\n";
  }
  // Reads the stored file directly, without running uci, so staged changes do not show and the
  // call list stays as it was.
  std::string Committed(const std::string& config) const { return testing::ReadFile(dir_ / ("config/" + config)); }
  // A staged file means changes were set but not committed.
  bool Staged(const std::string& config) const { return fs::exists(dir_ / ("staged/" + config)); }
  std::string Reloads() const { return testing::ReadFile(dir_ / "reloads"); }
  std::string Calls() const { return testing::ReadFile(dir_ / "calls"); }

 private:
  // Must stay declared before env_: members are initialised in declaration order, and env_ takes
  // its value from this path.
  testing::TempDir dir_;
  testing::ScopedEnv env_;
};

// Counts plain text matches, so it serves for option lines as well as section headers. The "=" and
// the newline in a needle pin it down: "=route\n" matches "network.@route[1]=route" but no option
// of that section.
int countSections(const std::string& show, const std::string& needle) {
  int n = 0;
  for (size_t pos = show.find(needle); pos != std::string::npos; pos = show.find(needle, pos + 1)) {
    ++n;
  }
  return n;
}

// Runs fn in a fresh network namespace whose LAN address is the router's. The network object lives
// until fn returns. A non-empty reason from InNetns becomes a skip, so a machine that cannot make
// namespaces does not report a failure.
template <class F>
void inRouterNetns(F&& fn) {
  auto why = InNetns(kFreshNetns, [&] {
    auto net = MakeHostNetwork("192.168.1.1/24", "192.168.1.254");
    fn();
  });
  if (!why.empty()) {
    GTEST_SKIP() << why;
  }
}

TEST(OpenWrt, InterfaceAndZoneAreCreatedOnceAndRemovedAtClose) {
  inRouterNetns([] {
    Router router;
    auto env = router.Env(std::make_shared<RecordingRunner>());
    // Both listings are taken before any change, so the comparison after closing covers whole
    // configs and not just the sections added.
    auto networkBefore = router.Show("network");
    auto firewallBefore = router.Show("firewall");

    // This reports whether the interface is present, unlike the Add and Remove calls around it,
    // where false means no error.
    EXPECT_FALSE(CheckOpenWRTInterface(env));
    auto err = AddOpenWRTInterface(env);
    ASSERT_FALSE(err) << err.message();
    err = AddOpenWRTFirewall(env);
    ASSERT_FALSE(err) << err.message();
    EXPECT_TRUE(CheckOpenWRTInterface(env));
    EXPECT_FALSE(router.Staged("network"));
    EXPECT_FALSE(router.Staged("firewall"));
    // Each step reloads just its own service, once, and in the order of the calls.
    EXPECT_EQ(router.Reloads(), "network reload\nfirewall reload\n");

    auto network = router.Show("network");
    EXPECT_NE(network.find("network.OrvelNet=interface\nnetwork.OrvelNet.proto='none'\nnetwork.OrvelNet.device='OrvelNet'\n"),
              std::string::npos)
        << network;
    auto firewall = router.Show("firewall");
    // Index 2 follows the lan and wan zones of the sample config.
    EXPECT_NE(firewall.find("firewall.@zone[2]=zone\nfirewall.@zone[2].name='OrvelNet'\nfirewall.@zone[2].network='OrvelNet'\n"
                            "firewall.@zone[2].input='ACCEPT'\nfirewall.@zone[2].output='ACCEPT'\n"
                            "firewall.@zone[2].forward='ACCEPT'\nfirewall.@zone[2].masq='1'\n"),
              std::string::npos)
        << firewall;

    // Close: zone, forwardings and interface go, the router's own sections stay.
    ASSERT_FALSE(AddOpenWRTForwardingRules(env));
    EXPECT_FALSE(RemoveOpenWRTFirewall(env));
    EXPECT_FALSE(CleanDuplicateOpenWRTForwardingRules(env));
    EXPECT_FALSE(RemoveOpenWRTInterface(env));
    // Equal listings also show that the router's own route through OrvelNet survived the removal
    // of the interface.
    EXPECT_EQ(router.Show("network"), networkBefore);
    EXPECT_EQ(router.Show("firewall"), firewallBefore);
    EXPECT_FALSE(router.Staged("network"));
    EXPECT_FALSE(router.Staged("firewall"));

    // Nothing left to remove: both succeed without touching the store.
    auto calls = router.Calls();
    EXPECT_FALSE(RemoveOpenWRTFirewall(env));
    EXPECT_FALSE(RemoveOpenWRTInterface(env));
    // Cutting off the earlier calls leaves one lookup per removal, with no delete, commit or set
    // after it.
    EXPECT_EQ(router.Calls().substr(calls.size()), "show firewall\nshow network.OrvelNet\n");
  });
}

// The second pass must replace or keep the pair from the first. Simply adding again would give 1 +
// 2 + 2 = 5 forwarding sections instead of 3.
TEST(OpenWrt, ForwardingRulesTwiceLeaveExactlyTwoSections) {
  inRouterNetns([] {
    Router router;
    auto env = router.Env(std::make_shared<RecordingRunner>());
    for (int i = 0; i < 2; ++i) {
      auto err = AddOpenWRTForwardingRules(env);
      ASSERT_FALSE(err) << err.message();
    }
    auto firewall = router.Show("firewall");
    EXPECT_EQ(countSections(firewall, "=forwarding\n"), 3) << firewall;
    EXPECT_EQ(countSections(firewall, ".src='lan'\n"), 2) << firewall;  // lan->wan and lan->OrvelNet
    EXPECT_EQ(countSections(firewall, ".dest='OrvelNet'\n"), 1) << firewall;
    EXPECT_EQ(countSections(firewall, ".src='OrvelNet'\n"), 1) << firewall;
    EXPECT_NE(firewall.find("firewall.@forwarding[0].src='lan'\nfirewall.@forwarding[0].dest='wan'"), std::string::npos);
    auto check = CheckOpenWRTForwardingRules(env);
    // The check can fail or answer no; ok() separates the two before the value is read.
    ASSERT_TRUE(check.ok());
    EXPECT_TRUE(*check);
  });
}

// Anonymous sections are addressed by position, and deleting one shifts those after it. With
// lan->wan at 0, the added ones take 1 to 4, and 1, 3 and 4 touch OrvelNet. Deleting 1 first would
// move 3 to 2, and the next delete would hit the wrong section.
TEST(OpenWrt, DuplicatesAreDeletedHighestIndexFirst) {
  inRouterNetns([] {
    Router router;
    auto env = router.Env(std::make_shared<RecordingRunner>());
    // Interleave three sections touching OrvelNet with two that do not.
    for (auto [src, dest] : std::vector<std::pair<std::string, std::string>>{
             {"lan", "OrvelNet"}, {"guest", "wan"}, {"OrvelNet", "lan"}, {"OrvelNet", "guest"}}) {
      auto uci = env.paths.uciProgram;
      orvel::testing::Must({uci, "add", "firewall", "forwarding"});
      // Index -1 means the last section, which is the one just added.
      orvel::testing::Must({uci, "set", "firewall.@forwarding[-1].src=" + src});
      orvel::testing::Must({uci, "set", "firewall.@forwarding[-1].dest=" + dest});
    }
    // Committed first, so the cleaning starts from stored sections with nothing staged.
    orvel::testing::Must({env.paths.uciProgram, "commit", "firewall"});
    auto err = CleanDuplicateOpenWRTForwardingRules(env);
    ASSERT_FALSE(err) << err.message();
    auto calls = router.Calls();
    // One run of text, so it checks the order of the deletes and that a single commit follows them
    // all.
    EXPECT_NE(calls.find("delete firewall.@forwarding[4]\ndelete firewall.@forwarding[3]\n"
                         "delete firewall.@forwarding[1]\ncommit firewall\n"),
              std::string::npos)
        << calls;
    auto firewall = router.Show("firewall");
    EXPECT_EQ(firewall.find("OrvelNet"), std::string::npos) << firewall;
    // Five sections less three leaves lan->wan and guest->wan.
    EXPECT_EQ(countSections(firewall, "=forwarding\n"), 2) << firewall;
    EXPECT_EQ(router.Reloads(), "");  // no reload here
  });
}

TEST(OpenWrt, RouteSectionIsAddedAndRemovedExactly) {
  inRouterNetns([] {
    Router router;
    auto env = router.Env(std::make_shared<RecordingRunner>());
    auto networkBefore = router.Show("network");
    RoutingConfig cfg;
    cfg.RouterConfig = {{"10.26.3.9", "192.168.50.0/24"}, {"10.26.3.9", "not-a-subnet"}, {"10.26.3.7", "172.16.5.9/16"}};
    auto err = EnableRoutingForOpenWRT(cfg, env);
    ASSERT_FALSE(err) << err.message();
    auto network = router.Show("network");
    // The source is the LAN address that inRouterNetns gave the namespace.
    EXPECT_NE(network.find("network.@route[1]=route\nnetwork.@route[1].interface='OrvelNet'\n"
                           "network.@route[1].target='192.168.50.0'\nnetwork.@route[1].netmask='255.255.255.0'\n"
                           "network.@route[1].gateway='10.26.3.9'\nnetwork.@route[1].source='192.168.1.1'\n"),
              std::string::npos)
        << network;
    // The third entry lands at index 2, not 3, because the skipped one leaves no section behind.
    EXPECT_NE(network.find("network.@route[2].target='172.16.0.0'\nnetwork.@route[2].netmask='255.255.0.0'\n"),
              std::string::npos)
        << network;
    EXPECT_EQ(countSections(network, "=route\n"), 3);  // the router's own one, two of ours

    // Gets the same config as the enable call, including the entry that was never added, and must
    // still succeed.
    err = DisableRoutingForOpenWRT(cfg, env);
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(router.Show("network"), networkBefore);
    EXPECT_FALSE(router.Staged("network"));
  });
}

// Adding stops with an error at the first empty via and leaves earlier routes in place, while
// removal carries on past it. That way a config that was only partly applied can still be taken
// down in full.
TEST(OpenWrt, EmptyViaStopsAddButOnlySkipsDelete) {
  inRouterNetns([] {
    Router router;
    auto env = router.Env(std::make_shared<RecordingRunner>());
    auto networkBefore = router.Show("network");
    RoutingConfig cfg;
    cfg.RouterConfig = {{"10.26.3.9", "192.168.50.0/24"}, {"", "192.168.51.0/24"}, {"10.26.3.9", "192.168.52.0/24"}};
    EXPECT_EQ(EnableRoutingForOpenWRT(cfg, env).message(), "via or Subnet is empty");
    auto network = router.Show("network");
    EXPECT_NE(network.find("target='192.168.50.0'"), std::string::npos);
    // The third entry is valid, so its absence shows that adding stopped and did not merely skip
    // the second.
    EXPECT_EQ(network.find("target='192.168.52.0'"), std::string::npos);

    // Put the third one in by hand: delete goes past the empty via and removes it too.
    RoutingConfig third;
    third.RouterConfig = {cfg.RouterConfig[2]};
    ASSERT_FALSE(EnableRoutingForOpenWRT(third, env));
    // Takes out the first route, left by the failed call, and the third, added separately.
    EXPECT_FALSE(DisableRoutingForOpenWRT(cfg, env));
    EXPECT_EQ(router.Show("network"), networkBefore);
  });
}

// Shell text is tried once as the subnet and once as the gateway. Both entries are dropped without
// an error before any uci command is built.
TEST(OpenWrt, ShellTextInASubnetRunsNothing) {
  inRouterNetns([] {
    Router router;
    auto rec = std::make_shared<RecordingRunner>();
    auto env = router.Env(rec);
    auto networkBefore = router.Committed("network");
    // Removes a leftover from an earlier run, which would make the last check fail; the namespace
    // isolates the network, not /tmp.
    fs::remove("/tmp/orvel-openwrt-x");
    RoutingConfig cfg;
    cfg.RouterConfig = {{"10.26.3.9", "1.2.3.0/24;touch /tmp/orvel-openwrt-x"},
                        {"10.26.3.9'; touch /tmp/orvel-openwrt-x; '", "1.2.3.0/24"}};
    EXPECT_FALSE(EnableRoutingForOpenWRT(cfg, env));
    EXPECT_FALSE(DisableRoutingForOpenWRT(cfg, env));
    // Zero runs covers enable and disable alike, and lookups as well as changes.
    EXPECT_EQ(rec->Count(env.paths.uciProgram), 0) << router.Calls();
    EXPECT_EQ(router.Committed("network"), networkBefore);
    EXPECT_FALSE(fs::exists("/tmp/orvel-openwrt-x"));
  });
}

// Drives the general routing functions rather than the OpenWrt ones, to show that on this OS type
// they change the uci store and leave iptables and ip alone.
TEST(OpenWrt, RoutingEntryPointsHandOverAndSkipIptables) {
  inRouterNetns([] {
    Router router;
    auto rec = std::make_shared<RecordingRunner>();
    auto env = router.Env(rec);
    RoutingConfig cfg;
    cfg.RouteMode = true;  // no interface names: the forwarding rules are still added
    cfg.RouterConfig = {{"10.26.3.9", "192.168.50.0/24"}};
    cfg.NetworkingIp = "10.26.3.7";
    // The same map goes through sharing, enabling and closing, as one routing session.
    CleanupCommandMap cleanup;
    EXPECT_FALSE(AddFirewallInRule(cfg.NetworkingIp, env));
    EXPECT_FALSE(NetworkSharing(cfg, cleanup, env));
    EXPECT_FALSE(EnableRouting(cfg, cleanup, env));
    // The original forwarding plus one pair: sharing and enabling together must not add the pair
    // twice.
    EXPECT_EQ(countSections(router.Show("firewall"), "=forwarding\n"), 3);
    EXPECT_NE(router.Show("network").find("target='192.168.50.0'"), std::string::npos);
    EXPECT_FALSE(CloseRouting(&cfg, cleanup, env));
    EXPECT_EQ(router.Show("network").find("target='192.168.50.0'"), std::string::npos);
    EXPECT_FALSE(RemoveFirewallInRule(cfg.NetworkingIp, env));
    EXPECT_EQ(rec->Count("iptables"), 0);
    // The trailing space keeps the ip program apart from iptables.
    EXPECT_EQ(rec->Count("ip "), 0);
  });
}

}  // namespace
}  // namespace orvel::host
