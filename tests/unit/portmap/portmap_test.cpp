// The decisions of the port mapper that need no router: reading the core's port, the daemon's
// renewal override and the NAT-PMP client's argument checks (which must fail before any packet).
#include <gtest/gtest.h>

#include "portmap/portmap.h"
#include "support/temp_dir.h"

namespace {

using orvel::portmap::NatPmpFailure;
using orvel::portmap::NatPMPClient;
using orvel::portmap::PortOfSockAddr;
using orvel::testing::ScopedEnv;
using namespace std::chrono_literals;

TEST(PortOfSockAddr, ReadsThePortAfterTheLastColon) {
  struct Case {
    std::string_view name;
    std::string_view addr;
    int want;  // -1: an error
  };
  const Case cases[] = {
      {"core's usual form", "0.0.0.0:40000", 40000},
      {"address given", "192.168.1.5:7654", 7654},
      {"bracketed IPv6", "[::]:51000", 51000},
      {"zero", "0.0.0.0:0", 0},
      {"highest", "0.0.0.0:65535", 65535},
      {"too large", "0.0.0.0:65536", -1},
      {"negative", "0.0.0.0:-1", -1},
      {"no colon", "40000", -1},
      {"empty port", "0.0.0.0:", -1},
      {"trailing text", "0.0.0.0:40000x", -1},
      {"plus sign", "0.0.0.0:+4", -1},
      {"huge", "0.0.0.0:99999999999999999999", -1},
      {"empty", "", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = PortOfSockAddr(c.addr);
    if (c.want < 0) {
      EXPECT_FALSE(got.ok()) << "got " << got.value();
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(DaemonTimings, RenewalOverrideIsBounded) {
  struct Case {
    std::string_view name;
    std::optional<std::string> value;
    std::chrono::milliseconds want;
  };
  const Case cases[] = {
      {"unset", std::nullopt, 3h},
      {"short", "5", 5s},
      {"the default itself", "10800", 3h},
      {"zero", "0", 3h},
      {"above three hours", "10801", 3h},
      {"negative", "-5", 3h},
      {"not a number", "soon", 3h},
      {"number with text", "5s", 3h},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env("ORVEL_PORTMAP_RENEWAL_SECONDS", c.value);
    auto t = orvel::portmap::DaemonTimings();
    EXPECT_EQ(t.renewal, c.want);
    EXPECT_EQ(t.poll, 1s);
  }
}

// Argument faults fail before anything is sent and are no sign that the gateway lacks NAT-PMP.
// The gateway is loopback, where nothing listens: a request that did go out would be refused.
TEST(NatPMPClient, RejectsBadArgumentsBeforeSending) {
  orvel::portmap::Timings t;
  t.natpmpAnswer = 200ms;
  NatPMPClient c("127.0.0.1", t);
  auto r = c.AddPortMapping("udp", 40000, 40000, "orvel-client", 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "timeout must not be <= 0");
  EXPECT_EQ(c.LastFailure(), NatPmpFailure::Other);

  struct Case {
    std::string_view name;
    std::string protocol;
    int port;
  };
  const Case cases[] = {{"port 0", "udp", 0}, {"port too large", "tcp", 70000}, {"unknown protocol", "sctp", 40000}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto err = c.DeletePortMapping(k.protocol, k.port, k.port);
    EXPECT_TRUE(err);
    EXPECT_EQ(c.LastFailure(), NatPmpFailure::Other);
    EXPECT_EQ(err.message().find("refused"), std::string::npos) << err.message();
  }
}

}  // namespace
