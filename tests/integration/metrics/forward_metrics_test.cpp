// The relays of forward rules count into their rule's metrics on loopback: bytes both ways,
// accepted connections and sessions, refusals by limit, and totals that survive the rebuild of
// the rules at a reconnection.
#include <gtest/gtest.h>

#include "forward/forward.h"
#include "loopback.h"
#include "metrics/metrics.h"

namespace orvel::forward {
namespace {

using namespace std::chrono_literals;
using ::orvel::testing::WaitUntil;

// Each test drives real traffic through a relay and checks how far the rule's counters moved. The
// counter cell is looked up by rule name and type, and a Totals snapshot is taken before any
// client connects. Later snapshots are compared with that baseline, so the checks depend on
// differences and not on starting from zero. Counters may change shortly after the client sees its
// data, so a test waits for a total to settle before reading the rest.
struct Totals {
  std::uint64_t in, out, accepted, refused;
  std::int64_t active;
};
Totals totals(const metrics::ForwardCounters& c) {
  // The five values are read one after another, not as one atomic snapshot, so they agree with
  // each other only once traffic has settled.
  return {c.bytesIn.Value(), c.bytesOut.Value(), c.accepted.Value(), c.refusedByLimit.Value(), c.active.Value()};
}

// One exchange through the relay: 5 bytes out, the target's 7-byte answer back, then close.
void exchange(int port) {
  int fd = testing::tcpConnect("127.0.0.1", port);
  // A failed ASSERT returns from this helper only; the calling test goes on to its own checks.
  ASSERT_GE(fd, 0) << "relay not listening";
  ASSERT_EQ(::write(fd, "hello", 5), 5);
  auto [data, eof] = testing::readAll(fd, 2s);
  EXPECT_EQ(data, "goodbye");
  ::close(fd);
}

TEST(ForwardMetricsTest, RuleTotalsGrowAcrossRebuiltRelays) {
  const int targetPort = testing::freePort();
  // The target answers once it has the 5 bytes of "hello", so both directions carry a known,
  // different length.
  testing::TcpServer target("127.0.0.1", targetPort, testing::answerAfter(5, "goodbye"));
  ASSERT_TRUE(target.ok());
  const std::string port = std::to_string(testing::freePort());
  auto cell = metrics::ForwardRule("rebuilt web", "tcp");
  const Totals before = totals(*cell);

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    // A true result means an error. Both rounds listen on the same port, so the second start also
    // needs the first relay to have released it.
    ASSERT_FALSE(AddForwardServer("127.0.0.1", std::to_string(targetPort), port, "rebuilt web", "tcp"));
    exchange(std::stoi(port));
    // A TCP connection's bytes count when it ends.
    ASSERT_TRUE(WaitUntil([&] { return totals(*cell).active == before.active; }, 5s));
    // The cell accumulates: 7 bytes out after round 1, 14 after round 2. The incoming side goes 5,
    // then 10.
    ASSERT_TRUE(WaitUntil([&] { return totals(*cell).out - before.out == 7u * static_cast<unsigned>(round); }, 5s));
    auto now = totals(*cell);
    EXPECT_EQ(now.in - before.in, 5u * static_cast<unsigned>(round));
    EXPECT_EQ(now.accepted - before.accepted, static_cast<unsigned>(round));
    EXPECT_EQ(now.refused, before.refused);
    // What a relay counts for its rule is what it reports itself.
    auto rules = ForwardServers();
    ASSERT_EQ(rules.size(), 1u);
    // The relay is new in each round, so its own totals are 5 and 7 both times while the rule's
    // cell keeps growing.
    EXPECT_EQ(rules[0]->ReverseProxyList.at(0)->GetTrafficIn(), 5);
    EXPECT_EQ(rules[0]->ReverseProxyList.at(0)->GetTrafficOut(), 7);
    StopAllForwardServer();  // as a reconnection does
  }
  // The trailing newline in the searched text makes the number match whole: a wanted 2 does not
  // match 20.
  auto page = metrics::Render();
  EXPECT_NE(page.find("orvel_forward_accepted_total{name=\"rebuilt web\",type=\"tcp\"} " +
                      std::to_string(before.accepted + 2) + "\n"),
            std::string::npos)
      << page;
}

TEST(ForwardMetricsTest, TcpLimitRefusalsAndLiveConnections) {
  const int targetPort = testing::freePort();
  testing::TcpServer target("127.0.0.1", targetPort, [](int) {});
  const int port = testing::freePort();
  auto rule = std::make_shared<PortForwardsRule>();
  rule->Name = "limited";
  rule->ForwardTypes = {"tcp"};
  rule->ListenPorts = std::to_string(port);
  rule->TargetAddressList = {"127.0.0.1"};
  rule->TargetPorts = std::to_string(targetPort);
  // With room for one connection, the first client fills the relay and the second must be refused.
  rule->Options.SingleProxyMaxTCPConnections = 1;
  ASSERT_FALSE(rule->InitProxyList());
  auto cell = metrics::ForwardRule("limited", "tcp");
  const Totals before = totals(*cell);
  rule->StartAllProxys();

  int first = testing::tcpConnect("127.0.0.1", port);
  ASSERT_GE(first, 0);
  // A connect can succeed while the connection still waits in the listen queue. Waiting for the
  // count ensures the first client holds the only slot before the second arrives.
  ASSERT_TRUE(WaitUntil([&] { return totals(*cell).accepted - before.accepted == 1; }, 5s));
  int second = testing::tcpConnect("127.0.0.1", port);
  ASSERT_GE(second, 0);
  auto [data, eof] = testing::readAll(second, 2s);
  EXPECT_TRUE(eof) << "the second connection is closed by the limit";
  // This is read without waiting, so a refusal has to be counted before the refused connection is
  // closed.
  auto now = totals(*cell);
  EXPECT_EQ(now.refused - before.refused, 1u);
  EXPECT_EQ(now.accepted - before.accepted, 1u);
  EXPECT_EQ(now.active - before.active, 1);
  ::close(second);
  ::close(first);
  rule->StopAllProxys();
  EXPECT_TRUE(WaitUntil([&] { return totals(*cell).active == before.active; }, 5s));
}

TEST(ForwardMetricsTest, UdpSessionsBytesAndRefusals) {
  const int targetPort = testing::freePort();
  // Answers each datagram with itself.
  testing::UdpPeer echo("127.0.0.1", targetPort, {[](const std::string& datagram) { return datagram; }});
  ASSERT_TRUE(echo.ok());
  const int port = testing::freePort();
  auto rule = std::make_shared<PortForwardsRule>();
  rule->Name = "dns-ish";
  rule->ForwardTypes = {"udp"};
  rule->ListenPorts = std::to_string(port);
  rule->TargetAddressList = {"127.0.0.1"};
  rule->TargetPorts = std::to_string(targetPort);
  rule->Options.SingleProxyMaxUDPReadTargetDataTaskCount = 1;
  ASSERT_FALSE(rule->InitProxyList());
  auto cell = metrics::ForwardRule("dns-ish", "udp");
  const Totals before = totals(*cell);
  rule->StartAllProxys();

  // Two sockets get two source ports, which makes them two clients to the relay. Both stay open
  // until the counters are checked.
  int a = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int b = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(testing::udpAsk(a, port, "ping", 1s), "ping");
  // The second datagram from the same socket joins the existing session, so accepted stays at 1
  // while the bytes reach 4 + 5 = 9.
  EXPECT_EQ(testing::udpAsk(a, port, "again", 1s), "again");
  EXPECT_EQ(testing::udpAsk(b, port, "refused", 1s), "") << "one session is the relay's limit";
  // A reply counts once it has left, which may be just after the client read it.
  ASSERT_TRUE(WaitUntil([&] { return totals(*cell).out - before.out == 9u; }, 5s));
  auto now = totals(*cell);
  // The 7 bytes of "refused" are not counted: the total is 9, not 16.
  EXPECT_EQ(now.in - before.in, 9u);
  EXPECT_EQ(now.out - before.out, 9u);
  EXPECT_EQ(now.accepted - before.accepted, 1u);
  EXPECT_EQ(now.refused - before.refused, 1u);
  // Answered datagrams do not end a UDP session; it is still active here and has to be gone after
  // the relay stops.
  EXPECT_EQ(now.active - before.active, 1);
  ::close(a);
  ::close(b);
  rule->StopAllProxys();
  EXPECT_TRUE(WaitUntil([&] { return totals(*cell).active == before.active; }, 5s));
}

}  // namespace
}  // namespace orvel::forward
