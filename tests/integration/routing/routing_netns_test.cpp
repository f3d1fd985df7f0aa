// Routing, network sharing and the inbound firewall rule against the real iptables, ip and
// sysctl in a network namespace made for each test.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

#include "host/routing.h"
#include "support/netns.h"

namespace orvel::host {
namespace {

using orvel::testing::CountLines;
using orvel::testing::InNetns;
using orvel::testing::kFreshNetns;
using orvel::testing::IptablesDump;
using orvel::testing::MakeHostNetwork;
using orvel::testing::Must;
using orvel::testing::RecordingRunner;
using orvel::testing::Routes;
using orvel::testing::Sh;

// Puts one runner behind both env.runner and env.net.runner, so a RecordingRunner passed in sees
// the commands of either path and its counts are complete.
RoutingEnv envWith(std::shared_ptr<CommandRunner> runner, OSType os = OSType::Linux) {
  RoutingEnv env;
  env.runner = std::move(runner);
  // Copies from env.runner because the parameter was moved from on the line above and is now
  // empty.
  env.net.runner = env.runner;
  env.os = os;
  return env;
}

// The rules one connection of the lab configuration adds, as iptables-save prints them.
const std::vector<std::string> kConnectionRules = {
    "-A POSTROUTING -o lan0 -j MASQUERADE",
    "-A POSTROUTING -o lan2 -j MASQUERADE",
    "-A POSTROUTING -o OrvelNet -j MASQUERADE",
    "-A FORWARD -i lan0 -o OrvelNet -m state --state RELATED,ESTABLISHED -j ACCEPT",
    "-A FORWARD -i OrvelNet -o lan0 -j ACCEPT",
    "-A FORWARD -i lan2 -o OrvelNet -m state --state RELATED,ESTABLISHED -j ACCEPT",
    "-A FORWARD -i OrvelNet -o lan2 -j ACCEPT",
    "-A INPUT -s 10.77.0.0/24 -j ACCEPT",
};

RoutingConfig labConfig() {
  RoutingConfig c;
  c.RouteMode = true;
  // The empty name stands for the local LAN and gives the lan0 rules. Two names at three rules
  // each make six of the eight in kConnectionRules; the OrvelNet masquerade and the INPUT rule are
  // the other two.
  c.RouteModeByNetworkCardName = {"", "lan2"};
  // The second subnet is lan2's own: skipped with a warning.
  c.RouterConfig = {{"10.77.0.3", "192.168.50.0/24"}, {"10.77.0.4", "192.168.88.0/24"}};
  c.NetworkingIp = "10.77.0.2";
  return c;
}

// What the state machine does when a connection begins and when the core reports success.
void connect(const RoutingConfig& cfg, CleanupCommandMap& cleanup, const RoutingEnv& env) {
  // After a connection that was never closed, cleanup still holds its undo commands, and running
  // them here is what keeps the rules from doubling. The result is dropped because a first
  // connection has nothing to remove.
  CloseRouting(&cfg, cleanup, env);  // its route removals fail while no route is there
  EXPECT_FALSE(EnableForwarding(env));
  // Deleting before adding leaves one inbound rule whether or not the previous connection was
  // closed.
  RemoveFirewallInRule(cfg.NetworkingIp, env);  // fails when the rule is not there
  EXPECT_FALSE(AddFirewallInRule(cfg.NetworkingIp, env));
  auto err = NetworkSharing(cfg, cleanup, env);
  EXPECT_FALSE(err) << err.message();
  err = EnableRouting(cfg, cleanup, env);
  EXPECT_FALSE(err) << err.message();
}

// Unlike the removals in connect, these must succeed, so call it only after a connect with the
// same cfg and cleanup. The inbound rule needs its own removal because it is not recorded in
// cleanup.
void close(const RoutingConfig& cfg, CleanupCommandMap& cleanup, const RoutingEnv& env) {
  auto err = CloseRouting(&cfg, cleanup, env);
  EXPECT_FALSE(err) << err.message();
  err = RemoveFirewallInRule(cfg.NetworkingIp, env);
  EXPECT_FALSE(err) << err.message();
}

// Even rounds close before connecting, odd rounds connect on top of a live connection; both must
// end with the same single set of rules and routes.
TEST(RoutingNetns, ReconnectionsKeepEachRuleOnceAndCloseRestoresTheHost) {
  auto why = InNetns(kFreshNetns, [] {
    auto net = MakeHostNetwork();
    auto rec = std::make_shared<RecordingRunner>();
    auto env = envWith(rec);
    auto rulesBefore = IptablesDump();
    auto routesBefore = Routes();
    auto cfg = labConfig();
    CleanupCommandMap cleanup;

    connect(cfg, cleanup, env);
    // One MASQUERADE and two FORWARD rules per shared interface, filed under the resolved name
    // lan0 and not under the empty name of the configuration. In all 3 + 3 + 2 = 8 undo commands
    // cover seven rules and one route.
    EXPECT_EQ(cleanup["lan0"].size(), 3u);
    EXPECT_EQ(cleanup["lan2"].size(), 3u);
    EXPECT_EQ(cleanup["OrvelNet"].size(), 2u);  // its masquerade rule and the one route
    EXPECT_EQ(Sh({"sysctl", "-n", "net.ipv4.ip_forward"}).Output(), "1");

    for (int round = 0; round < 10; ++round) {
      SCOPED_TRACE("reconnection " + std::to_string(round));
      if (round % 2 == 0) {
        close(cfg, cleanup, env);  // manual close, then open
      }
      // In odd rounds cleanup still describes the previous connection, which connect has to undo
      // first.
      connect(cfg, cleanup, env);
      if (round == 3) {
        // Success work twice in one connection adds nothing more.
        EXPECT_FALSE(NetworkSharing(cfg, cleanup, env));
      }
      auto rules = IptablesDump();
      for (const auto& r : kConnectionRules) {
        // Exactly one: 0 would mean the reconnection lost the rule, 2 that it added the rule again
        // without removing the old one.
        EXPECT_EQ(CountLines(rules, r), 1) << r << " in\n" << rules;
      }
      auto routes = Routes();
      EXPECT_EQ(CountLines(routes, "192.168.50.0/24 via 10.77.0.3 dev OrvelNet src 192.168.77.2"), 1) << routes;
      EXPECT_EQ(routes.find("via 10.77.0.4"), std::string::npos) << routes;
    }

    close(cfg, cleanup, env);
    // An entry left behind would hand stale undo commands to the next connection.
    EXPECT_TRUE(cleanup.empty());
    // Whole dumps are compared, so a leftover rule that kConnectionRules does not list fails too.
    EXPECT_EQ(IptablesDump(), rulesBefore);
    EXPECT_EQ(Routes(), routesBefore);
  });
  // GTEST_SKIP returns from the function it stands in, so it is called here in the test body and
  // not inside the lambda.
  if (!why.empty()) {
    GTEST_SKIP() << why;
  }
}

// Two of the eight rules are put in by hand first. The connection must neither add them again nor
// record them for removal, since close would then delete rules that belong to the host.
TEST(RoutingNetns, RulesTheHostAlreadyHadStayAfterClose) {
  auto why = InNetns(kFreshNetns, [] {
    auto net = MakeHostNetwork();
    Must({"iptables", "-A", "FORWARD", "-i", "OrvelNet", "-o", "lan2", "-j", "ACCEPT"});
    Must({"iptables", "-t", "nat", "-A", "POSTROUTING", "-o", "OrvelNet", "-j", "MASQUERADE"});
    auto env = envWith(std::make_shared<RecordingRunner>());
    // Taken after the two rules above, so they are part of the state that close has to give back.
    auto rulesBefore = IptablesDump();
    auto cfg = labConfig();
    CleanupCommandMap cleanup;
    connect(cfg, cleanup, env);
    auto rules = IptablesDump();
    for (const auto& r : kConnectionRules) {
      // For the two rules set by hand, a count of 1 shows that the existing rule was accepted in
      // place of a new one.
      EXPECT_EQ(CountLines(rules, r), 1) << r;
    }
    close(cfg, cleanup, env);
    EXPECT_EQ(IptablesDump(), rulesBefore);
  });
  if (!why.empty()) {
    GTEST_SKIP() << why;
  }
}

TEST(RoutingNetns, FailedRouteListStillLeavesNothingAfterClose) {
  auto why = InNetns(kFreshNetns, [] {
    auto net = MakeHostNetwork();
    auto rec = std::make_shared<RecordingRunner>();
    auto env = envWith(rec);
    auto rulesBefore = IptablesDump();
    auto routesBefore = Routes();
    RoutingConfig cfg;
    // The middle entry has no gateway. Entries are handled in order, so the first is routed, the
    // second ends the run with an error and the third is never reached.
    cfg.RouterConfig = {{"10.77.0.3", "192.168.50.0/24"}, {"", "192.168.51.0/24"}, {"10.77.0.5", "192.168.52.0/24"}};
    CleanupCommandMap cleanup;
    auto err = EnableRouting(cfg, cleanup, env);
    EXPECT_EQ(err.message(), "Via or Subnet is empty");
    auto routes = Routes();
    EXPECT_NE(routes.find("192.168.50.0/24 via 10.77.0.3"), std::string::npos) << routes;
    EXPECT_EQ(routes.find("192.168.52.0/24"), std::string::npos) << routes;

    // Closing meets the same bad entry and reports it, but only after the recorded undo commands
    // have run, so the error does not leave the first route in place.
    err = CloseRouting(&cfg, cleanup, env);
    EXPECT_EQ(err.message(), "Via or Subnet is empty");  // the recorded route went first
    EXPECT_EQ(Routes(), routesBefore);
    EXPECT_EQ(IptablesDump(), rulesBefore);
  });
  if (!why.empty()) {
    GTEST_SKIP() << why;
  }
}

TEST(RoutingNetns, ValuesThatAreNoAddressOrNameRunNothing) {
  // RouteMode in cfg also picks the function under test: true runs NetworkSharing, false runs
  // EnableRouting. An empty wantErr means the call must succeed.
  struct Case {
    std::string name;
    RoutingConfig cfg;
    std::string wantErr;
  };
  // The configurations are filled by position: RouteMode, interface names, route entries, virtual
  // address. Reordering the fields of RoutingConfig would break these lines.
  std::vector<Case> cases = {
      {"subnet with shell text",
       {false, {}, {{"10.77.0.3", "1.2.3.0/24;touch /tmp/x"}}, "10.77.0.2"},
       "ip route add 1.2.3.0/24;touch /tmp/x via 10.77.0.3 dev OrvelNet src 192.168.77.2 error:invalid subnet "
       "\"1.2.3.0/24;touch /tmp/x\""},
      {"via that is an option",
       {false, {}, {{"-6", "192.168.50.0/24"}}, "10.77.0.2"},
       "ip route add 192.168.50.0/24 via -6 dev OrvelNet src 192.168.77.2 error:invalid via address \"-6\""},
      // Names that are no interface are skipped (logged), not an error of the whole run.
      {"interface name with a blank", {true, {"eth0 -j DROP"}, {}, "10.77.0.2"}, ""},
      {"interface name that is an option", {true, {"-F"}, {}, "10.77.0.2"}, ""},
  };
  auto why = InNetns(kFreshNetns, [&] {
    auto net = MakeHostNetwork();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto rec = std::make_shared<RecordingRunner>();
      auto env = envWith(rec);
      CleanupCommandMap cleanup;
      auto err = c.cfg.RouteMode ? NetworkSharing(c.cfg, cleanup, env) : EnableRouting(c.cfg, cleanup, env);
      EXPECT_EQ(err.message(), c.wantErr);
      EXPECT_EQ(rec->Count("ip route add"), 0);
      for (const auto& call : rec->Calls()) {
        // The only append allowed is the OrvelNet masquerade, which EnableRouting sets up before
        // it looks at the entries. Any other call with -A means that a bad value reached iptables.
        EXPECT_EQ(call.find("-o OrvelNet -j MASQUERADE") == std::string::npos && call.find(" -A ") != std::string::npos,
                  false)
            << "ran " << call;
      }
      // With no configuration only the recorded commands are undone. The cases share one
      // namespace, so each has to clear its rules before the next.
      CloseRouting(nullptr, cleanup, env);
    }
    // A virtual address that is not IPv4 forms no inbound rule.
    auto rec = std::make_shared<RecordingRunner>();
    // A new recorder, so the counts below leave out the calls made for the cases above.
    auto env = envWith(rec);
    for (std::string ip : {"", "10", "abc", "10.77.0.2;x", "fe80::1"}) {
      SCOPED_TRACE(ip);
      auto err = AddFirewallInRule(ip, env);
      EXPECT_TRUE(err);
      // Removal must refuse the same values as adding; the counts below show that no delete
      // command was even tried.
      EXPECT_TRUE(RemoveFirewallInRule(ip, env));
    }
    EXPECT_EQ(rec->Count("iptables -A"), 0);
    EXPECT_EQ(rec->Count("iptables -D"), 0);
    EXPECT_EQ(IptablesDump().find("-A INPUT"), std::string::npos);
  });
  if (!why.empty()) {
    GTEST_SKIP() << why;
  }
}

// Lines of after that before does not hold.
std::vector<std::string> addedLines(const std::string& before, const std::string& after) {
  std::istringstream in(after);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    // Compares counts and not mere presence, so a repeated rule shows: with 0 before and 2 after,
    // the line is returned twice and no longer matches a list that names it once.
    if (CountLines(after, line) > CountLines(before, line)) {
      out.push_back(line);
    }
  }
  return out;
}

TEST(RoutingNetns, SharingSkipsWildcardsAndNamesOfNoInterface) {
  auto why = InNetns(kFreshNetns, [] {
    auto net = MakeHostNetwork();
    auto env = envWith(std::make_shared<RecordingRunner>());
    auto rulesBefore = IptablesDump();
    RoutingConfig cfg;
    cfg.RouteMode = true;
    // "+" and "eth+" are iptables wildcards for every interface; "!eth0" a negation.
    cfg.RouteModeByNetworkCardName = {"+", "eth+", "!eth0", "lan9", "lan2"};
    CleanupCommandMap cleanup;
    auto err = NetworkSharing(cfg, cleanup, env);
    // Names that are skipped do not make the call fail; lan2 at the end of the list is still
    // shared.
    EXPECT_FALSE(err) << err.message();
    auto added = addedLines(rulesBefore, IptablesDump());
    std::vector<std::string> want = {
        "-A FORWARD -i lan2 -o OrvelNet -m state --state RELATED,ESTABLISHED -j ACCEPT",
        "-A FORWARD -i OrvelNet -o lan2 -j ACCEPT",
        "-A POSTROUTING -o lan2 -j MASQUERADE",
    };
    // Both lists are sorted because the order in which the tables are dumped is not under test.
    std::sort(added.begin(), added.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(added, want) << "every rule added:\n" << IptablesDump();
    // Only lan2 has an entry; a skipped name leaves nothing to undo.
    EXPECT_EQ(cleanup.size(), 1u);
    EXPECT_FALSE(CloseRouting(nullptr, cleanup, env));
    EXPECT_EQ(IptablesDump(), rulesBefore);
  });
  if (!why.empty()) {
    GTEST_SKIP() << why;
  }
}

TEST(RoutingNetns, NeitherTheCatchAllNorASubnetHoldingTheSupernodeIsRouted) {
  auto why = InNetns(kFreshNetns, [] {
    auto net = MakeHostNetwork();
    auto rec = std::make_shared<RecordingRunner>();
    auto env = envWith(rec);
    auto routesBefore = Routes();
    RoutingConfig cfg;
    cfg.RouterConfig = {{"10.77.0.3", "0.0.0.0/0"},
                        {"10.77.0.3", "203.0.113.0/24"},
                        {"10.77.0.4", "192.168.50.0/24"},
                        {"10.77.0.5", "128.0.0.0/1"}};
    cfg.SupernodeIPs = {"203.0.113.7"};
    CleanupCommandMap cleanup;
    auto err = EnableRouting(cfg, cleanup, env);
    EXPECT_FALSE(err) << err.message();
    auto routes = Routes();
    EXPECT_EQ(CountLines(routes, "192.168.50.0/24 via 10.77.0.4 dev OrvelNet src 192.168.77.2"), 1) << routes;
    EXPECT_EQ(routes.find("via 10.77.0.3"), std::string::npos) << routes;
    EXPECT_EQ(routes.find("128.0.0.0/1"), std::string::npos) << routes;
    // Refused entries are dropped before a command is run, not added and taken back.
    EXPECT_EQ(rec->Count("ip route add"), 1);
    // The core still reaches its supernode through the LAN.
    auto path = Sh({"ip", "route", "get", "203.0.113.7"}).Output();
    EXPECT_NE(path.find("dev lan0"), std::string::npos) << path;

    err = CloseRouting(&cfg, cleanup, env);
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(rec->Count("ip route del"), 1) << "a refused entry has no route to delete";
    EXPECT_EQ(Routes(), routesBefore);
  });
  if (!why.empty()) {
    GTEST_SKIP() << why;
  }
}

TEST(RoutingNetns, WithoutIptablesTheInboundRuleOnlyWarnsAndSharingFails) {
  auto why = InNetns(kFreshNetns, [] {
    auto net = MakeHostNetwork();
    // Points iptables at a path that does not exist, while ip still works; an absent route below
    // is therefore due to the failed rule.
    auto rec = std::make_shared<RecordingRunner>(std::map<std::string, std::string>{{"iptables", "/nonexistent/iptables"}});
    auto env = envWith(rec);
    EXPECT_FALSE(CheckIptables(env));
    ::testing::internal::CaptureStdout();
    auto addErr = AddFirewallInRule("10.77.0.2", env);
    // The capture ends before the checks, so their own failure messages are not swallowed.
    auto printed = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(addErr) << addErr.message();
    EXPECT_NE(printed.find("不存在 iptables 命令，无法添加防火墙规则"), std::string::npos) << printed;
    EXPECT_FALSE(RemoveFirewallInRule("10.77.0.2", env));
    EXPECT_EQ(rec->Count("iptables -A"), 0);
    EXPECT_EQ(rec->Count("iptables -D"), 0);

    RoutingConfig cfg;
    cfg.RouteMode = true;
    cfg.RouteModeByNetworkCardName = {"lan2"};
    cfg.RouterConfig = {{"10.77.0.3", "192.168.50.0/24"}};
    CleanupCommandMap cleanup;
    auto err = NetworkSharing(cfg, cleanup, env);
    // rfind with position 0 tests for a prefix; the text after it is the reason the command could
    // not be started and is left open.
    EXPECT_EQ(err.message().rfind("NetworkSharingByNetworkCardName error:iptables -t nat -A POSTROUTING -o lan2 -j "
                                  "MASQUERADE error:",
                                  0),
              0u)
        << err.message();
    err = EnableRouting(cfg, cleanup, env);
    EXPECT_EQ(err.message().rfind("iptables -t nat -A POSTROUTING -o OrvelNet -j MASQUERADE error:", 0), 0u)
        << err.message();
    // A command that failed must not be recorded, or close would try to undo a rule that was never
    // added.
    EXPECT_TRUE(cleanup.empty());
    // The masquerade rule comes before the routes, so its failure stops EnableRouting before the
    // first route.
    EXPECT_EQ(rec->Count("ip route add"), 0);
  });
  if (!why.empty()) {
    GTEST_SKIP() << why;
  }
}

TEST(RoutingNetns, SynologyWatchAddsAMissingRouteBackOnce) {
  auto why = InNetns(kFreshNetns, [] {
    auto net = MakeHostNetwork();
    auto rec = std::make_shared<RecordingRunner>();
    auto env = envWith(rec, OSType::Synology);
    ASSERT_NE(Routes().find("10.77.0.0/24 dev OrvelNet"), std::string::npos);
    // Started from this thread, so it shares the namespace.
    std::thread remover([] {
      // CheckLinuxRoute is already watching on the main thread by then, so the route disappears in
      // the middle of its window and not before it starts.
      std::this_thread::sleep_for(std::chrono::seconds(4));
      Must({"ip", "route", "del", "10.77.0.0/24", "dev", "OrvelNet"});
    });
    EXPECT_FALSE(CheckLinuxRoute("10.77.0.2", "OrvelNet", env));
    remover.join();
    // One add only, although the watch goes on looking after the route is back.
    EXPECT_EQ(rec->Count("ip route add 10.77.0.0/24 dev OrvelNet"), 1);
    EXPECT_NE(Routes().find("10.77.0.0/24 dev OrvelNet"), std::string::npos) << Routes();
    EXPECT_GE(rec->Count("ip route show"), 2);

    // A route that stays is only looked at until the window ends.
    auto rec2 = std::make_shared<RecordingRunner>();
    auto env2 = envWith(rec2, OSType::Synology);
    // Short enough to keep the test quick, yet it must leave time for the two looks expected
    // below.
    env2.watch.window = std::chrono::milliseconds(1500);
    EXPECT_FALSE(CheckLinuxRoute("10.77.0.2", "OrvelNet", env2));
    EXPECT_EQ(rec2->Count("ip route add"), 0);
    EXPECT_GE(rec2->Count("ip route show"), 2);
  });
  if (!why.empty()) {
    GTEST_SKIP() << why;
  }
}

}  // namespace
}  // namespace orvel::host
