// The decisions of the port mapper that need no router: reading the core's port, the daemon's
// renewal override and the NAT-PMP client's argument checks (which must fail before any packet).
#include <gtest/gtest.h>

#include "portmap/portmap.h"
#include "portmap/upnp_net.h"
#include "support/temp_dir.h"

namespace {

using orvel::portmap::NatPmpFailure;
using orvel::portmap::NatPMPClient;
using orvel::portmap::PortOfSockAddr;
using orvel::testing::ScopedEnv;
using namespace std::chrono_literals;

// Cutting at the last colon is what makes bracketed IPv6 work: [::]:51000 has colons inside the
// address, and only the text after the final one is the port.
TEST(PortOfSockAddr, ReadsThePortAfterTheLastColon) {
  struct Case {
    std::string_view name;
    std::string_view addr;
    int want;  // -1: an error
  };
  // Port 0 is a valid reading here, which is why the table marks errors with -1. The text after
  // the colon must be digits throughout: a sign or a trailing x fails, and the twenty-digit number
  // must be refused rather than wrap into range.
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

// A usable override is a whole number of seconds from 1 up to 10800, which is three hours. Other
// text is not clamped or cut short: 10801 and 5s both fall back to the full 3h.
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
    // Has to be in place before DaemonTimings() runs and to last through it. The rows expect
    // different results within one process, so the variable must be read on each call and not
    // remembered from the first.
    ScopedEnv env("ORVEL_PORTMAP_RENEWAL_SECONDS", c.value);
    auto t = orvel::portmap::DaemonTimings();
    EXPECT_EQ(t.renewal, c.want);
    // The override touches the renewal alone; the poll interval is the same in every row.
    EXPECT_EQ(t.poll, 1s);
  }
}

// Argument faults fail before anything is sent and are no sign that the gateway lacks NAT-PMP.
// The gateway is loopback, where nothing listens: a request that did go out would be refused.
TEST(NatPMPClient, RejectsBadArgumentsBeforeSending) {
  orvel::portmap::Timings t;
  t.natpmpAnswer = 200ms;
  NatPMPClient c("127.0.0.1", t);
  // Protocol and ports are valid here, so the final 0 is the one fault and the message has to be
  // about the timeout.
  auto r = c.AddPortMapping("udp", 40000, 40000, "orvel-client", 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "timeout must not be <= 0");
  EXPECT_EQ(c.LastFailure(), NatPmpFailure::Other);

  struct Case {
    std::string_view name;
    std::string protocol;
    int port;
  };
  // Each row has a single fault, so no other check can stand in for the one it names; 70000 lies
  // above 65535, the highest port.
  const Case cases[] = {{"port 0", "udp", 0}, {"port too large", "tcp", 70000}, {"unknown protocol", "sctp", 40000}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The result is an error value that is true on failure, the reverse of the ok() that
    // AddPortMapping's result offers.
    auto err = c.DeletePortMapping(k.protocol, k.port, k.port);
    EXPECT_TRUE(err);
    EXPECT_EQ(c.LastFailure(), NatPmpFailure::Other);
    EXPECT_EQ(err.message().find("refused"), std::string::npos) << err.message();
  }
}

}  // namespace

namespace {

using orvel::host::Interface;
using orvel::portmap::DeviceUrlProblem;
using orvel::portmap::ParseHttpResponse;
using orvel::portmap::RouterAddressProblem;

// This host: loopback, a LAN on eth0, the VPN's own interface, and a second address on eth0.
const std::vector<Interface> kLocal = {
    {"lo", "127.0.0.1", "", "255.0.0.0", "127.0.0.0/8"},
    {"eth0", "192.168.1.20", "", "255.255.255.0", "192.168.1.0/24"},
    {"OrvelNet", "10.26.3.7", "", "255.255.255.0", "10.26.3.0/24"},
    {"eth0", "169.254.10.20", "", "255.255.0.0", "169.254.0.0/16"},
};

// Which device URLs a search answer may make this host fetch: only the host that answered, a
// unicast neighbour on the subnet of the interface the answer came in on.
TEST(DeviceUrlProblem, AllowsOnlyTheAnsweringNeighbour) {
  // responder is the address the search answer came from and arrivalIf the interface it came in
  // on; both are weighed against the URL's host.
  struct Case {
    std::string_view name;
    std::string_view url, responder, arrivalIf;
    // True when the returned reason is empty, meaning the URL may be fetched.
    bool ok;
  };
  const Case cases[] = {
      {"the router itself", "http://192.168.1.1:5555/rootDesc.xml", "192.168.1.1", "eth0", true},
      {"default port, no path", "http://192.168.1.254", "192.168.1.254", "eth0", true},
      {"loopback location", "http://127.0.0.1:7725/v1/close", "192.168.1.1", "eth0", false},
      {"loopback answerer", "http://127.0.0.1:7725/v1/close", "127.0.0.1", "lo", false},
      {"this host's LAN address", "http://192.168.1.20:7725/v1/logout", "192.168.1.20", "eth0", false},
      {"this host's VPN address", "http://10.26.3.7:7725/v1/close", "10.26.3.7", "OrvelNet", false},
      {"another host than the answerer", "http://192.168.1.2:5555/rootDesc.xml", "192.168.1.1", "eth0", false},
      {"off the subnet", "http://192.168.2.1:5555/rootDesc.xml", "192.168.2.1", "eth0", false},
      {"on another interface's subnet", "http://10.26.3.1:5555/rootDesc.xml", "10.26.3.1", "eth0", false},
      {"link-local", "http://169.254.1.1:5555/rootDesc.xml", "169.254.1.1", "eth0", false},
      {"subnet broadcast", "http://192.168.1.255:5555/rootDesc.xml", "192.168.1.255", "eth0", false},
      {"host name", "http://localhost:7725/v1/close", "192.168.1.1", "eth0", false},
      {"user information", "http://192.168.1.1@127.0.0.1:7725/", "192.168.1.1", "eth0", false},
      {"https", "https://192.168.1.1:5555/rootDesc.xml", "192.168.1.1", "eth0", false},
      {"header in the path", "http://192.168.1.1:5555/x\r\nHost: 127.0.0.1", "192.168.1.1", "eth0", false},
      {"port 0", "http://192.168.1.1:0/rootDesc.xml", "192.168.1.1", "eth0", false},
      {"IPv4-mapped IPv6 form", "http://[::ffff:127.0.0.1]:7725/", "192.168.1.1", "eth0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto why = DeviceUrlProblem(c.url, c.responder, c.arrivalIf, kLocal);
    EXPECT_EQ(why.empty(), c.ok) << "got \"" << why << "\"";
  }
}

// A router address comes without an arrival interface, so it is judged on its own and against the
// addresses in kLocal.
TEST(RouterAddressProblem, RefusesThisHostAndLoopback) {
  struct Case {
    std::string_view addr;
    bool ok;
  };
  const Case cases[] = {{"192.168.1.1", true},   {"127.0.0.1", false}, {"127.1.2.3", false}, {"192.168.1.20", false},
                        {"10.26.3.7", false},    {"0.0.0.0", false},   {"239.255.255.250", false},
                        {"255.255.255.255", false}, {"gateway", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(RouterAddressProblem(c.addr, kLocal).empty(), c.ok);
  }
}

// Device answers are split with their size known before the body is kept.
TEST(ParseHttpResponse, KeepsBodiesWithinTheCap) {
  struct Case {
    std::string_view name;
    std::string raw;
    // Largest body in bytes that may be kept. The limit is inclusive: ten bytes pass under a cap
    // of 10, eleven do not.
    std::size_t cap;
    std::optional<std::string> body;  // nullopt: an error
  };
  // A declared size is refused on its own account: 157286400 and the chunk size ffffffff fail
  // although only a few bytes follow. Chunks are also added up, so two of 8 bytes each fit under
  // 10 but fail together at 16. The truncated row has the opposite fault, 5 bytes where 9 were
  // announced.
  const Case cases[] = {
      {"content length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 10, "hello"},
      {"content length beyond the cap", "HTTP/1.1 200 OK\r\nContent-Length: 157286400\r\n\r\nhello", 10, std::nullopt},
      {"up to the end", "HTTP/1.0 200 OK\r\n\r\n0123456789", 10, "0123456789"},
      {"up to the end, over the cap", "HTTP/1.0 200 OK\r\n\r\n0123456789x", 10, std::nullopt},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;x=y\r\nde\r\n0\r\n\r\n", 10, "abcde"},
      {"chunked over the cap", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8\r\n01234567\r\n8\r\n01234567\r\n0\r\n\r\n",
       10, std::nullopt},
      {"chunk size beyond the cap", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffff\r\nab", 10, std::nullopt},
      {"truncated body", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhello", 10, std::nullopt},
      {"no headers end", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", 10, std::nullopt},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", 10, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseHttpResponse(c.raw, c.cap);
    // An error row asks only for a failure, not for a certain text, so messages can be reworded
    // without touching the table.
    if (!c.body) {
      EXPECT_FALSE(got.ok()) << "got body " << got->body;
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got->body, *c.body);
      EXPECT_EQ(got->status, 200);
    }
  }
}

}  // namespace
