// The relays of forward rules count into their rule's metrics on loopback: bytes both ways,
// accepted connections and sessions, refusals by limit, and totals that survive the rebuild of
// the rules at a reconnection.
#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <thread>

#include "forward/forward.h"
#include "loopback.h"
#include "metrics/metrics.h"

namespace orvel::forward {
namespace {

using namespace std::chrono_literals;
using ::orvel::testing::WaitUntil;

struct Totals {
  std::uint64_t in, out, accepted, refused;
  std::int64_t active;
};
Totals totals(const metrics::ForwardCounters& c) {
  return {c.bytesIn.Value(), c.bytesOut.Value(), c.accepted.Value(), c.refusedByLimit.Value(), c.active.Value()};
}

// One exchange through the relay: 5 bytes out, the target's 7-byte answer back, then close.
void exchange(int port) {
  int fd = testing::tcpConnect("127.0.0.1", port);
  ASSERT_GE(fd, 0) << "relay not listening";
  ASSERT_EQ(::write(fd, "hello", 5), 5);
  auto [data, eof] = testing::readAll(fd, 2s);
  EXPECT_EQ(data, "goodbye");
  ::close(fd);
}

TEST(ForwardMetricsTest, RuleTotalsGrowAcrossRebuiltRelays) {
  const int targetPort = testing::freePort();
  testing::TcpServer target("127.0.0.1", targetPort, [](int fd) {
    char buf[5];
    std::size_t got = 0;
    while (got < sizeof buf) {
      ssize_t n = ::read(fd, buf + got, sizeof buf - got);
      if (n <= 0) {
        return;
      }
      got += static_cast<std::size_t>(n);
    }
    (void)::write(fd, "goodbye", 7);
    ::shutdown(fd, SHUT_WR);
  });
  ASSERT_TRUE(target.ok());
  const std::string port = std::to_string(testing::freePort());
  auto cell = metrics::ForwardRule("rebuilt web", "tcp");
  const Totals before = totals(*cell);

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_FALSE(AddForwardServer("127.0.0.1", std::to_string(targetPort), port, "rebuilt web", "tcp"));
    exchange(std::stoi(port));
    // A TCP connection's bytes count when it ends.
    ASSERT_TRUE(WaitUntil([&] { return totals(*cell).active == before.active; }, 5s));
    ASSERT_TRUE(WaitUntil([&] { return totals(*cell).out - before.out == 7u * static_cast<unsigned>(round); }, 5s));
    auto now = totals(*cell);
    EXPECT_EQ(now.in - before.in, 5u * static_cast<unsigned>(round));
    EXPECT_EQ(now.accepted - before.accepted, static_cast<unsigned>(round));
    EXPECT_EQ(now.refused, before.refused);
    // What a relay counts for its rule is what it reports itself.
    auto rules = ForwardServers();
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0]->ReverseProxyList.at(0)->GetTrafficIn(), 5);
    EXPECT_EQ(rules[0]->ReverseProxyList.at(0)->GetTrafficOut(), 7);
    StopAllForwardServer();  // as a reconnection does
  }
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
  rule->Options.SingleProxyMaxTCPConnections = 1;
  ASSERT_FALSE(rule->InitProxyList());
  auto cell = metrics::ForwardRule("limited", "tcp");
  const Totals before = totals(*cell);
  rule->StartAllProxys();

  int first = testing::tcpConnect("127.0.0.1", port);
  ASSERT_GE(first, 0);
  ASSERT_TRUE(WaitUntil([&] { return totals(*cell).accepted - before.accepted == 1; }, 5s));
  int second = testing::tcpConnect("127.0.0.1", port);
  ASSERT_GE(second, 0);
  auto [data, eof] = testing::readAll(second, 2s);
  EXPECT_TRUE(eof) << "the second connection is closed by the limit";
  auto now = totals(*cell);
  EXPECT_EQ(now.refused - before.refused, 1u);
  EXPECT_EQ(now.accepted - before.accepted, 1u);
  EXPECT_EQ(now.active - before.active, 1);
  ::close(second);
  ::close(first);
  rule->StopAllProxys();
  EXPECT_TRUE(WaitUntil([&] { return totals(*cell).active == before.active; }, 5s));
}

// A UDP target on 127.0.0.1:port answering each datagram with itself.
class UdpEcho {
 public:
  explicit UdpEcho(int port) {
    socklen_t len = 0;
    auto ss = testing::makeAddr("127.0.0.1", port, len);
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0;
    thread_ = std::thread([this] {
      char buf[2048];
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) {
          continue;
        }
        sockaddr_storage from{};
        socklen_t fl = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n > 0) {
          ::sendto(fd_, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
        }
      }
    });
  }
  ~UdpEcho() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A client socket sending to the relay; answers within the limit, or "".
std::string udpAsk(int fd, int port, const std::string& text) {
  socklen_t len = 0;
  auto ss = testing::makeAddr("127.0.0.1", port, len);
  ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 1000) <= 0) {
    return "";
  }
  char buf[2048];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

TEST(ForwardMetricsTest, UdpSessionsBytesAndRefusals) {
  const int targetPort = testing::freePort();
  UdpEcho echo(targetPort);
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

  int a = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int b = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(udpAsk(a, port, "ping"), "ping");
  EXPECT_EQ(udpAsk(a, port, "again"), "again");
  EXPECT_EQ(udpAsk(b, port, "refused"), "") << "one session is the relay's limit";
  // A reply counts once it has left, which may be just after the client read it.
  ASSERT_TRUE(WaitUntil([&] { return totals(*cell).out - before.out == 9u; }, 5s));
  auto now = totals(*cell);
  EXPECT_EQ(now.in - before.in, 9u);
  EXPECT_EQ(now.out - before.out, 9u);
  EXPECT_EQ(now.accepted - before.accepted, 1u);
  EXPECT_EQ(now.refused - before.refused, 1u);
  EXPECT_EQ(now.active - before.active, 1);
  ::close(a);
  ::close(b);
  rule->StopAllProxys();
  EXPECT_TRUE(WaitUntil([&] { return totals(*cell).active == before.active; }, 5s));
}

}  // namespace
}  // namespace orvel::forward
