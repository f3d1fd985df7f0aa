// The daemon's host steps look the supernode up before adding routes: a subnet holding one of
// its addresses is not routed, and a lookup that does not answer holds routing up only for
// its bound. Real ip and iptables in a namespace made for each test.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "app/host_steps.h"
#include "support/netns.h"
#include "support/wait.h"

namespace orvel::app {
namespace {

using namespace std::chrono_literals;
using orvel::testing::CountLines;
using orvel::testing::InNetns;
using orvel::testing::kFreshNetns;
using orvel::testing::MakeHostNetwork;
using orvel::testing::Routes;

host::RoutingEnv nsEnv() {
  host::RoutingEnv env;
  // Commands really run and are not recorded, so these tests judge by the routes in the namespace.
  env.runner = host::SystemRunner();
  env.net.runner = env.runner;
  env.os = host::OSType::Linux;
  return env;
}

// The alliance list, when given, takes the place of the supernode address as the source of hosts
// to look up.
cloud::ClientMessage configWith(std::string supernode, std::vector<std::string> alliance = {}) {
  cloud::ClientMessage m;
  m.NetworkingIp = "10.77.0.2";
  m.SupernodeAddress = std::move(supernode);
  for (auto& a : alliance) {
    m.Alliance.push_back(cloud::NodeAlliance{std::move(a)});
  }
  auto route = [](std::string via, std::string subnet) {
    cloud::RouterConfig r;
    r.Via = std::move(via);
    r.Subnet = std::move(subnet);
    return r;
  };
  m.RouterConfig = {route("10.77.0.3", "203.0.113.0/24"), route("10.77.0.4", "192.168.50.0/24"),
                    route("10.77.0.5", "0.0.0.0/0"), route("10.77.0.6", "198.51.100.0/24")};
  return m;
}

TEST(RoutingSupernode, SubnetsHoldingAResolvedSupernodeAreNotRouted) {
  struct Case {
    std::string name;
    cloud::ClientMessage config;
    std::vector<std::string> wantRouted;  // subnets, in the order of the configuration
  };
  // sn.test answers 203.0.113.7 (and an IPv6 address); sn2.test 198.51.100.9.
  auto resolver = [](const std::string& host) -> Result<std::vector<std::string>> {
    if (host == "sn.test") {
      return std::vector<std::string>{"2001:db8::7", "203.0.113.7"};
    }
    if (host == "sn2.test") {
      return std::vector<std::string>{"198.51.100.9"};
    }
    return Error("lookup " + host + ": no such host");
  };
  std::vector<Case> cases = {
      {"name", configWith("sn.test:7654"), {"192.168.50.0/24", "198.51.100.0/24"}},
      {"address literal", configWith("198.51.100.9:7654"), {"203.0.113.0/24", "192.168.50.0/24"}},
      {"alliance instead of the supernode field",
       configWith("sn.test:7654", {"sn2.test:7654", "192.0.2.1:7654"}),
       {"203.0.113.0/24", "192.168.50.0/24"}},
      // Nothing to compare with: only the catch-all is refused, the rest is routed.
      {"name that does not resolve", configWith("nowhere.test:7654"),
       {"203.0.113.0/24", "192.168.50.0/24", "198.51.100.0/24"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own namespace, so routes of one cannot satisfy the next.
    auto why = InNetns(kFreshNetns, [&] {
      auto net = MakeHostNetwork();
      auto routesBefore = Routes();
      auto steps = NewHostSteps(nsEnv(), SupernodeLookup{resolver, 2s});
      auto err = steps->EnableRouting(c.config);
      EXPECT_FALSE(err) << err.message();
      auto routes = Routes();
      int routed = 0;
      for (const auto& r : c.config.RouterConfig) {
        bool want = std::find(c.wantRouted.begin(), c.wantRouted.end(), r.Subnet) != c.wantRouted.end();
        auto line = r.Subnet + " via " + r.Via + " dev OrvelNet src 192.168.77.2";
        // Checks refused entries as well, which must have no line at all.
        EXPECT_EQ(CountLines(routes, line), want ? 1 : 0) << line << " in\n" << routes;
        routed += CountLines(routes, line);
      }
      EXPECT_EQ(routed, static_cast<int>(c.wantRouted.size()));
      err = steps->CloseRouting(&c.config);
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(Routes(), routesBefore);
    });
    if (!why.empty()) {
      GTEST_SKIP() << why;
    }
  }
}

TEST(RoutingSupernode, ALookupThatHangsHoldsRoutingUpOnlyForItsBound) {
  // The resolver answers only when the test lets it, after routing has returned.
  struct Gate {
    std::mutex mu;  // guards below
    std::condition_variable cv;
    bool open = false;
  };
  // Shared ownership, copied into the resolver, because the lookup may still be waiting after
  // EnableRouting and even the lambda below have returned.
  auto gate = std::make_shared<Gate>();
  auto answered = std::make_shared<std::atomic<bool>>(false);
  auto hanging = [gate, answered](const std::string&) -> Result<std::vector<std::string>> {
    std::unique_lock lock(gate->mu);
    // The predicate guards against spurious wakeups, and the 60 s limit lets the lookup end even
    // if the gate is never opened.
    gate->cv.wait_for(lock, 60s, [&] { return gate->open; });
    // Set only after the wait, so false means the lookup is still held.
    answered->store(true);
    return std::vector<std::string>{"203.0.113.7"};
  };
  auto why = InNetns(kFreshNetns, [&] {
    auto net = MakeHostNetwork();
    // The bound is 200 ms against a resolver that would hold for up to 60 s.
    auto steps = NewHostSteps(nsEnv(), SupernodeLookup{hanging, 200ms});
    auto config = configWith("sn.test:7654");
    auto err = steps->EnableRouting(config);
    // Read right after EnableRouting returns: still false shows that the bound ended the wait, not
    // an answer.
    EXPECT_FALSE(answered->load()) << "routing waited for the lookup to answer";
    EXPECT_FALSE(err) << err.message();
    auto routes = Routes();
    EXPECT_EQ(CountLines(routes, "192.168.50.0/24 via 10.77.0.4 dev OrvelNet src 192.168.77.2"), 1) << routes;
    EXPECT_EQ(routes.find("via 10.77.0.5"), std::string::npos) << "the catch-all is refused regardless\n" << routes;
    EXPECT_FALSE(steps->CloseRouting(&config));
  });
  {
    std::lock_guard lock(gate->mu);
    // Changed under the mutex, so a waiter cannot check the old value and then miss the
    // notification. This also runs when the namespace part was skipped.
    gate->open = true;
  }
  gate->cv.notify_all();
  if (!why.empty()) {
    GTEST_SKIP() << why;
  }
  // Waits for the late lookup to finish, so it is not left blocked when the test ends.
  EXPECT_TRUE(orvel::testing::WaitUntil([&] { return answered->load(); }, 10s));
}

}  // namespace
}  // namespace orvel::app
