// The mapper against a real router: Debian's miniupnpd in a namespace of its own, the mapper
// running in a client namespace whose gateway (its address's ".1") is the router's LAN side.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <mutex>
#include <optional>

#include "log/log.h"
#include "portmap/portmap.h"
#include "support/router.h"
#include "support/upnp_rogue.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

using orvel::portmap::Mapper;
using orvel::portmap::MapperOptions;
using orvel::testing::InNetns;
using orvel::testing::Occurrences;
using orvel::testing::ReadFile;
using orvel::testing::Router;
using orvel::testing::Sh;
using orvel::testing::WaitUntil;
using namespace std::chrono_literals;

constexpr const char* kClient = "10.213.7.2";
constexpr const char* kVirtual = "10.26.3.7";  // the core's virtual address on OrvelNet


class PortmapRouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "needs root for network namespaces";
    }
    client_ = "orvel-pmc-" + std::to_string(::getpid()) + "-" + std::to_string(n_++);
    ASSERT_FALSE(Sh({"ip", "netns", "add", client_}).error);
    // The core's interface comes first in the host's address list, as it does on many hosts
    // (and a docker bridge or another VPN may): UPnP must name the address the router sees.
    for (const auto& s : std::vector<std::vector<std::string>>{
             {"ip", "-n", client_, "link", "set", "lo", "up"},
             {"ip", "-n", client_, "tuntap", "add", "dev", "OrvelNet", "mode", "tap"},
             {"ip", "-n", client_, "addr", "add", std::string(kVirtual) + "/24", "dev", "OrvelNet"},
             {"ip", "-n", client_, "link", "set", "OrvelNet", "up"},
             {"ip", "-n", client_, "link", "add", "c0", "type", "veth", "peer", "name", "r0"},
             {"ip", "-n", client_, "addr", "add", std::string(kClient) + "/24", "dev", "c0"},
             {"ip", "-n", client_, "link", "set", "c0", "up"}}) {
      ASSERT_FALSE(Sh(s).error) << s[3];
    }
    std::string why;
    router_ = Router::Create(client_, "r0", "10.213.7.1/24", why);
    if (!router_) {
      GTEST_SKIP() << why;
    }
    // Needed by SSDP multicast and by the gateway lookup (the route probe).
    ASSERT_FALSE(Sh({"ip", "-n", client_, "route", "add", "default", "via", "10.213.7.1"}).error);
    orvel::testing::WatchSsdp(client_);
    orvel::log::Options o;
    o.filePath = dir_ / "portmap.log";
    o.threshold = orvel::log::Level::Debug;
    orvel::log::Configure(o);
    timings_.natpmpAnswer = 3s;
    timings_.discovery = 1s;
    timings_.exitGrace = 10s;
  }

  void TearDown() override {
    orvel::log::Configure({});
    router_.reset();
    if (!client_.empty()) {
      Sh({"ip", "netns", "del", client_});
    }
  }

  std::string log() const { return ReadFile(dir_ / "portmap.log"); }

  // Runs fn in the client namespace with a fresh mapper; the mapper drains before it goes.
  template <class F>
  void withMapper(F&& fn) {
    auto why = InNetns(client_, [&] {
      Mapper m(MapperOptions{timings_, {}});
      fn(m);
    });
    ASSERT_EQ(why, "");
  }

  static int n_;
  orvel::testing::TempDir dir_;
  std::string client_;
  std::unique_ptr<Router> router_;
  orvel::portmap::Timings timings_;
};
int PortmapRouterTest::n_ = 0;

TEST_F(PortmapRouterTest, AddMapsUdpAndTcpOnTheSamePortAndDeleteRemovesThem) {
  ASSERT_TRUE(router_->Start()) << router_->Log();
  withMapper([&](Mapper& m) {
    m.AddPortMapping(40000);
    for (const char* proto : {"UDP", "TCP"}) {
      SCOPED_TRACE(proto);
      EXPECT_TRUE(router_->Mapped(proto, 40000, kClient)) << router_->Leases() << log();
      EXPECT_EQ(router_->Description(proto, 40000, kClient), "orvel-client") << router_->Leases();
    }
    // Read back the way a user would, from the LAN.
    auto listing = Sh({"ip", "netns", "exec", client_, "upnpc", "-l"}).Output();
    EXPECT_NE(listing.find("UDP 40000->10.213.7.2:40000 "), std::string::npos) << listing;
    EXPECT_NE(listing.find("TCP 40000->10.213.7.2:40000 "), std::string::npos) << listing;
    EXPECT_NE(router_->NatChain().find("10.213.7.2:40000"), std::string::npos) << router_->NatChain();
    EXPECT_EQ(router_->Leases().find(kVirtual), std::string::npos) << router_->Leases();
    auto text = log();
    for (const char* line : {"网络 | NAT-PMP | UDP端口映射成功 | 本地端口: 40000", "网络 | NAT-PMP | TCP端口映射成功 | 本地端口: 40000",
                             "网络 | UPnP | UDP端口映射成功 | 本地端口: 40000", "网络 | UPnP | TCP端口映射成功 | 本地端口: 40000",
                             "External IP address: 100.128.0.1", "Port mapping added: 40000"}) {
      EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }

    // A delete of port 0 means nothing was mapped: it must not reach the router (a NAT-PMP
    // request for internal port 0 removes every mapping of the host).
    int before = m.OperationsStarted();
    m.DeletePortMapping(0);
    EXPECT_EQ(m.OperationsStarted(), before);
    EXPECT_TRUE(router_->Mapped("UDP", 40000, kClient)) << router_->Leases();

    m.DeletePortMapping(40000);
    EXPECT_FALSE(router_->Mapped("UDP", 40000, kClient)) << router_->Leases();
    EXPECT_FALSE(router_->Mapped("TCP", 40000, kClient)) << router_->Leases();
    EXPECT_EQ(router_->NatChain().find("10.213.7.2:40000"), std::string::npos) << router_->NatChain();
    EXPECT_TRUE(m.NatPmpEnabled());
    EXPECT_TRUE(m.UpnpEnabled());
  });
}

// Only a gateway that refuses NAT-PMP or does not answer it stops NAT-PMP for the process;
// the TCP request and every later NAT-PMP request are then skipped. UPnP goes on.
TEST_F(PortmapRouterTest, RefusedOrUnansweredNatPmpStopsNatPmpOnly) {
  struct Case {
    std::string name;
    bool natpmpOn;
    bool drop;
  };
  for (const Case& c : {Case{"refused", false, false}, Case{"no answer", true, true}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(router_->Start(Router::Options{c.natpmpOn})) << router_->Log();
    if (c.drop) {
      router_->DropNatPmp();
    }
    orvel::testing::WriteFile(dir_ / "portmap.log", "");
    withMapper([&](Mapper& m) {
      m.AddPortMapping(40010);
      EXPECT_FALSE(m.NatPmpEnabled());
      EXPECT_TRUE(m.UpnpEnabled());
      auto text = log();
      EXPECT_EQ(Occurrences(text, "网络 | NAT-PMP | UDP端口映射失败"), 1) << text;
      EXPECT_EQ(Occurrences(text, "网络 | NAT-PMP | 服务不可用，停止尝试"), 1) << text;
      EXPECT_EQ(Occurrences(text, "网络 | NAT-PMP | TCP端口映射"), 0) << text;
      EXPECT_TRUE(router_->Mapped("UDP", 40010, kClient)) << router_->Leases();
      EXPECT_TRUE(router_->Mapped("TCP", 40010, kClient)) << router_->Leases();
      m.DeletePortMapping(40010);
      text = log();
      EXPECT_EQ(Occurrences(text, "网络 | NAT-PMP |"), 2) << text;  // the UDP failure and the stop, nothing since
      EXPECT_FALSE(router_->Mapped("UDP", 40010, kClient)) << router_->Leases();
    });
  }
}

// A NAT-PMP failure of another kind (here a router without a usable WAN address, which answers
// "network failure") leaves NAT-PMP on. The same router reports an empty external address over
// UPnP, which is a failure too.
TEST_F(PortmapRouterTest, OtherNatPmpFailuresKeepNatPmp) {
  orvel::testing::RouterOptions o;
  o.wan = "10.213.8.1/24";
  ASSERT_TRUE(router_->Start(o)) << router_->Log();
  withMapper([&](Mapper& m) {
    m.AddPortMapping(40040);
    auto text = log();
    EXPECT_NE(text.find("网络 | NAT-PMP | UDP端口映射失败"), std::string::npos) << text << router_->Log();
    EXPECT_NE(text.find("网络 | NAT-PMP | TCP端口映射失败"), std::string::npos) << text;
    EXPECT_TRUE(m.NatPmpEnabled()) << text;
    EXPECT_EQ(Occurrences(text, "Error adding port mapping: could not get external IP address: empty address"), 2) << text;
    EXPECT_EQ(Occurrences(text, "Port mapping added"), 0) << text;
    EXPECT_TRUE(m.UpnpEnabled());
    m.DeletePortMapping(40040);
    EXPECT_NE(log().find("网络 | NAT-PMP | 删除TCP端口映射"), std::string::npos) << log();
  });
}

// A LAN without any UPnP device: the first operation finds none and stops UPnP; later adds and
// deletes make no SSDP search at all.
TEST_F(PortmapRouterTest, NoUpnpDeviceStopsSearching) {
  // No miniupnpd: the router namespace answers NAT-PMP with port unreachable and SSDP not at all.
  withMapper([&](Mapper& m) {
    m.AddPortMapping(40020);
    EXPECT_FALSE(m.UpnpEnabled());
    EXPECT_FALSE(m.NatPmpEnabled());
    auto text = log();
    EXPECT_NE(text.find("网络 | UPnP | 服务发现失败: error discovering UPnP device: no suitable UPnP devices found"),
              std::string::npos)
        << text;
    EXPECT_EQ(Occurrences(text, "网络 | UPnP | 服务不可用，停止尝试"), 1) << text;
    int searches = orvel::testing::SsdpSearches(client_);
    EXPECT_GT(searches, 0);
    m.AddPortMapping(40020);
    m.DeletePortMapping(40020);
    m.DeletePortMapping(40021);
    EXPECT_EQ(orvel::testing::SsdpSearches(client_), searches);
    EXPECT_EQ(Occurrences(log(), "网络 | UPnP | 服务不可用，停止尝试"), 1);
  });
}

// The run: maps the core's port, follows it when it moves (old port deleted, one renewal task
// left), renews on its period, and deletes on the way out.
TEST_F(PortmapRouterTest, RunFollowsThePortRenewsAndDeletesAtTheEnd) {
  ASSERT_TRUE(router_->Start()) << router_->Log();
  timings_.poll = 100ms;
  timings_.renewal = 1500ms;
  std::mutex mu;
  std::optional<std::string> sock;  // guarded by mu
  std::atomic<bool> ended{false};
  std::atomic<int> localPort{0};
  auto setSock = [&](std::optional<std::string> v) {
    std::lock_guard lock(mu);
    sock = std::move(v);
  };
  withMapper([&](Mapper& m) {
    orvel::portmap::RunHooks hooks;
    hooks.ended = [&] { return ended.load(); };
    hooks.sockAddr = [&] {
      std::lock_guard lock(mu);
      return sock;
    };
    hooks.setLocalPort = [&](int p) { localPort.store(p); };
    std::thread run([&] { m.UseUpnp(hooks); });

    // No info record yet, then an unusable one: nothing is mapped.
    std::this_thread::sleep_for(300ms);
    setSock("garbage");
    EXPECT_TRUE(WaitUntil([&] { return log().find("网络 | UPnP | 获取本地UDP端口失败") != std::string::npos; }, 10s));
    EXPECT_EQ(m.OperationsStarted(), 0);

    setSock("0.0.0.0:40030");
    EXPECT_TRUE(WaitUntil([&] { return router_->Mapped("TCP", 40030, kClient); }, 30s)) << log();
    EXPECT_EQ(localPort.load(), 40030);
    EXPECT_TRUE(WaitUntil([&] { return m.RenewalTasks() == 1; }, 10s));

    setSock("0.0.0.0:40031");
    EXPECT_TRUE(WaitUntil(
        [&] {
          return router_->Mapped("UDP", 40031, kClient) && router_->Mapped("TCP", 40031, kClient) &&
                 !router_->Mapped("UDP", 40030, kClient) && !router_->Mapped("TCP", 40030, kClient);
        },
        30s))
        << router_->Leases() << log();
    EXPECT_EQ(localPort.load(), 40031);
    EXPECT_TRUE(WaitUntil([&] { return log().find("网络 | UPnP/NAT-PMP | 停止端口映射续期 | 本地端口: 40030") != std::string::npos; },
                          10s));
    EXPECT_EQ(m.RenewalTasks(), 1);

    // The renewal adds the mapping again.
    const std::string renewal = "网络 | UPnP/NAT-PMP | 执行端口映射续期 | 本地端口: 40031";
    const std::string added = "网络 | UPnP | UDP端口映射成功 | 本地端口: 40031";
    int renewals = Occurrences(log(), renewal);
    int adds = Occurrences(log(), added);
    EXPECT_TRUE(WaitUntil([&] { return Occurrences(log(), renewal) > renewals && Occurrences(log(), added) > adds; }, 30s)) << log();
    EXPECT_EQ(Occurrences(log(), "执行端口映射续期 | 本地端口: 40030"), 0);

    ended.store(true);
    run.join();
    EXPECT_TRUE(m.Drain(30s));
    EXPECT_EQ(m.RenewalTasks(), 0);
    EXPECT_FALSE(router_->Mapped("UDP", 40031, kClient)) << router_->Leases();
    EXPECT_FALSE(router_->Mapped("TCP", 40031, kClient)) << router_->Leases();
  });
}

// At most one run: a run that has not yet seen its connection end is ended by the next one,
// and its final delete comes before the new run's add (so the same port stays mapped).
// EndRun (a close) ends the current run at once, with its delete.
TEST_F(PortmapRouterTest, NextRunTakesOverAndEndRunEndsIt) {
  ASSERT_TRUE(router_->Start()) << router_->Log();
  timings_.poll = 5s;  // only the take-over or EndRun can end these runs in time
  withMapper([&](Mapper& m) {
    orvel::portmap::RunHooks hooks;
    hooks.ended = [] { return false; };
    hooks.sockAddr = [] { return std::optional<std::string>("0.0.0.0:40050"); };
    std::atomic<bool> firstDone{false}, secondDone{false};
    std::thread first([&] {
      m.UseUpnp(hooks);
      firstDone = true;
    });
    EXPECT_TRUE(WaitUntil([&] { return router_->Description("TCP", 40050, kClient) == "orvel-client"; }, 30s)) << log();
    std::thread second([&] {
      m.UseUpnp(hooks);
      secondDone = true;
    });
    EXPECT_TRUE(WaitUntil([&] { return firstDone.load(); }, 30s));
    // The first run's delete, then the second run's add.
    EXPECT_TRUE(WaitUntil([&] { return Occurrences(log(), "网络 | UPnP | TCP端口映射成功 | 本地端口: 40050") == 2; }, 30s)) << log();
    auto text = log();
    auto deleted = text.find("网络 | UPnP | 删除TCP端口映射成功 | 本地端口: 40050");
    EXPECT_NE(deleted, std::string::npos) << text;
    EXPECT_GT(text.rfind("网络 | UPnP | TCP端口映射成功 | 本地端口: 40050"), deleted) << text;
    EXPECT_TRUE(WaitUntil([&] { return m.RenewalTasks() == 1; }, 10s));
    EXPECT_TRUE(router_->Mapped("UDP", 40050, kClient) && router_->Mapped("TCP", 40050, kClient)) << router_->Leases();
    EXPECT_FALSE(secondDone.load());

    EXPECT_EQ(m.EndRun(), 40050);
    EXPECT_TRUE(WaitUntil([&] { return secondDone.load(); }, 30s));
    EXPECT_EQ(m.EndRun(), 0);  // no run left
    EXPECT_FALSE(router_->Mapped("UDP", 40050, kClient)) << router_->Leases();
    EXPECT_FALSE(router_->Mapped("TCP", 40050, kClient)) << router_->Leases();
    EXPECT_TRUE(m.Drain(30s));
    EXPECT_EQ(m.RenewalTasks(), 0);
    first.join();
    second.join();
  });
}

// Hosts on the LAN answer the search too, and may lie: LOCATIONs and control URLs that name
// this host (its API on 7725 fully trusts loopback callers), or another host than the one that
// answered. None of them is ever contacted; the real router still gets the mapping.
TEST_F(PortmapRouterTest, RogueSearchAnswersNeverReachThisHost) {
  std::string why;
  auto rogueNs = router_->AddLanHost("10.213.7.66/24", why);
  ASSERT_NE(rogueNs, "") << why;
  ASSERT_TRUE(router_->Start()) << router_->Log();
  using orvel::testing::RogueDescription;
  orvel::testing::RogueOptions o;
  o.locations = {"http://127.0.0.1:7725/v1/close", "http://10.213.7.2:7725/v1/logout",
                 "http://10.26.3.7:7725/v1/reboot", "http://10.213.7.1:5555/rootDesc.xml",
                 "http://10.213.7.66:8080/loopback.xml", "http://10.213.7.66:8080/own.xml",
                 "http://10.213.7.66:8080/base.xml", "http://10.213.7.66:8080/router.xml"};
  o.pages = {{"/loopback.xml", RogueDescription("http://127.0.0.1:7725/open/autostart/disable")},
             {"/own.xml", RogueDescription("http://10.213.7.2:7725/open/autostart/disable")},
             {"/base.xml", RogueDescription("/open/autostart/disable", "http://127.0.0.1:7725/")},
             {"/router.xml", RogueDescription("http://10.213.7.1:5555/ctl/IPConn")}};
  orvel::testing::RogueDevice rogue(rogueNs, o);
  ASSERT_TRUE(rogue.ok()) << rogue.why();
  // This host's API: any address of the client namespace, port 7725.
  orvel::testing::RogueOptions api;
  api.httpPort = 7725;
  orvel::testing::RogueDevice sink(client_, api);
  ASSERT_TRUE(sink.ok()) << sink.why();

  withMapper([&](Mapper& m) {
    m.AddPortMapping(40060);
    m.DeletePortMapping(40060);
    m.AddPortMapping(40060);
  });
  EXPECT_GT(rogue.searches(), 0);
  EXPECT_TRUE(sink.requests().empty()) << sink.requests().front();
  // The descriptions on the rogue's own host were fetched (it answered for them); their control
  // URLs elsewhere were not used.
  auto served = rogue.requests();
  for (const char* path : {"/loopback.xml", "/own.xml", "/base.xml", "/router.xml"}) {
    EXPECT_NE(std::find(served.begin(), served.end(), std::string("GET ") + path + " HTTP/1.1"), served.end()) << path;
  }
  EXPECT_EQ(served.size(), 4u * static_cast<size_t>(rogue.searches()));  // four descriptions a search
  for (const char* proto : {"UDP", "TCP"}) {
    SCOPED_TRACE(proto);
    EXPECT_EQ(router_->Description(proto, 40060, kClient), "orvel-client") << router_->Leases() << log();
  }
  auto text = log();
  // Only the real router's service: one UPnP success per protocol and add.
  EXPECT_EQ(Occurrences(text, "Port mapping added: 40060"), 4) << text;
  EXPECT_EQ(Occurrences(text, "Error adding port mapping"), 0) << text;
}

// A description is read only up to its cap: a device that streams an endless one is cut off,
// and the others are still used.
TEST_F(PortmapRouterTest, EndlessDescriptionIsCutOffAtTheCap) {
  std::string why;
  auto rogueNs = router_->AddLanHost("10.213.7.67/24", why);
  ASSERT_NE(rogueNs, "") << why;
  ASSERT_TRUE(router_->Start()) << router_->Log();
  orvel::testing::RogueOptions o;
  o.locations = {"http://10.213.7.67:8080/huge.xml"};
  o.endlessPath = "/huge.xml";
  orvel::testing::RogueDevice rogue(rogueNs, o);
  ASSERT_TRUE(rogue.ok()) << rogue.why();
  withMapper([&](Mapper& m) { m.AddPortMapping(40065); });
  ASSERT_EQ(rogue.requests().size(), 1u);
  // 256 KiB of body plus what the kernel's buffers held when the client hung up.
  EXPECT_LT(rogue.endlessBytes(), 32LL * 1024 * 1024);
  EXPECT_EQ(router_->Description("UDP", 40065, kClient), "orvel-client") << router_->Leases() << log();
}

// Once the mapper is cancelled (the daemon is ending), no add reaches the router any more: not
// the rest of an add under way, not an add queued behind the final delete.
TEST_F(PortmapRouterTest, CancelledMapperSendsNoFurtherAdd) {
  ASSERT_TRUE(router_->Start()) << router_->Log();
  router_->WatchNatPmp();
  router_->DropNatPmp();  // the first operation waits for an answer until it is cancelled
  timings_.natpmpAnswer = 60s;
  struct Case {
    std::string name;
    bool firstIsDelete;
    bool queueAdd;
    int port;
  };
  for (const Case& c : {Case{"add queued behind the final delete", true, true, 40070},
                        Case{"add under way", false, false, 40071}}) {
    SCOPED_TRACE(c.name);
    auto before = router_->NatPmpRequests();
    withMapper([&](Mapper& m) {
      std::thread first([&] {
        if (c.firstIsDelete) {
          m.DeletePortMapping(c.port);
        } else {
          m.AddPortMapping(c.port);
        }
      });
      // The first operation holds the mapping lock once its request is on the wire.
      EXPECT_TRUE(WaitUntil([&] { return router_->NatPmpRequests().first > before.first; }, 10s));
      std::thread second;
      if (c.queueAdd) {
        second = std::thread([&] { m.AddPortMapping(c.port); });
        EXPECT_TRUE(WaitUntil([&] { return m.OperationsStarted() == 2; }, 10s));
      }
      m.Drain(0ms);
      first.join();
      if (second.joinable()) {
        second.join();
      }
    });
    EXPECT_EQ(router_->NatPmpRequests().second, before.second) << log();
    EXPECT_EQ(router_->Description("UDP", c.port, kClient), "") << router_->Leases();
  }
}

// NAT-PMP waits with poll: a daemon holding more descriptors than an fd_set has room for maps
// like any other. Nothing is ever sent to this host itself, whatever the gateway says.
TEST_F(PortmapRouterTest, NatPmpWorksAboveFdSetSizeAndNeverTargetsThisHost) {
  ASSERT_TRUE(router_->Start()) << router_->Log();
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  if (old.rlim_max < 2048) {
    GTEST_SKIP() << "descriptor hard limit below 2048";
  }
  rlimit raised = old;
  raised.rlim_cur = std::min<rlim_t>(old.rlim_max, 4096);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  std::vector<int> held;
  while (held.size() < 1100) {
    held.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  }
  withMapper([&](Mapper& m) { m.AddPortMapping(40080); });
  for (int fd : held) {
    ::close(fd);
  }
  ::setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_NE(log().find("网络 | NAT-PMP | UDP端口映射成功 | 本地端口: 40080"), std::string::npos) << log();

  // A NAT-PMP service on this host (on every address) must hear nothing.
  struct Case {
    std::string gateway;
  };
  for (const Case& c : {Case{"127.0.0.1"}, Case{kClient}, Case{kVirtual}}) {
    SCOPED_TRACE(c.gateway);
    int heard = 0;
    auto why = InNetns(client_, [&] {
      int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(5351);
      ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      orvel::portmap::NatPMPClient client(c.gateway, timings_);
      auto r = client.AddPortMapping("udp", 40081, 40081, "orvel-client", 36000);
      EXPECT_FALSE(r.ok());
      EXPECT_EQ(client.LastFailure(), orvel::portmap::NatPmpFailure::Other);
      // Datagrams to this host are queued before the send returns: whatever was sent is here.
      char buf[64];
      while (::recv(s, buf, sizeof buf, MSG_DONTWAIT) > 0) {
        ++heard;
      }
      ::close(s);
    });
    ASSERT_EQ(why, "");
    EXPECT_EQ(heard, 0);
  }
}

}  // namespace
