/*
 * Drives real UDP relays over loopback and checks what a client sees next to what the relay
 * counts. makeUdp builds a relay, echo peers stand in as targets, and a client socket sends to the
 * listening port and reads back text prefixed with the address of the target that answered. The
 * echo must be bound and StartProxy called before the first send, since a lost datagram is not
 * sent again. Counters and log lines that may trail the replies are polled with a deadline.
 * Covered are size and mode settings, session expiry, the session limit, short mode and
 * performance mode.
 */
#include <gtest/gtest.h>

#include "forward/udp_proxy.h"
#include "loopback.h"

namespace orvel::forward {
namespace {

using namespace std::chrono_literals;
using testing::CapturedLog;

// A UDP peer on ip:port that answers every datagram with `replies` datagrams of
// "<ip>|<request>".
struct UdpEcho : testing::UdpPeer {
  // The lambda copies ip because the peer calls it long after the constructor argument, often a
  // temporary made from a literal, is gone.
  UdpEcho(const std::string& ip, int port, int replies = 1)
      : UdpPeer(ip, port, {[ip](const std::string& request) { return ip + "|" + request; }, replies}) {}
};

// Owns one socket for its whole life, so all sends of one client come from the same address and
// port. Copying would leave two objects closing the same descriptor.
class UdpClient {
 public:
  UdpClient() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    socklen_t len = 0;
    // Port 0 lets the kernel pick a free port.
    auto ss = testing::makeAddr("127.0.0.1", 0, len);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len);
  }
  ~UdpClient() { ::close(fd_); }
  void send(int port, const std::string& data) {
    socklen_t len = 0;
    auto ss = testing::makeAddr("127.0.0.1", port, len);
    ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
  }
  // The next datagram and where it came from; empty on timeout.
  std::pair<std::string, int> recv(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    // Poll gives 0 on timeout and -1 on error; both end as an empty string with port 0. A
    // zero-length datagram also reads as an empty string, so tests send non-empty text.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) {
      return {};
    }
    char buf[2048];
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n < 0) {
      return {};
    }
    return {std::string(buf, static_cast<std::size_t>(n)), ntohs(from.sin_port)};
  }

 private:
  int fd_ = -1;
};

// The unchecked cast at the end relies on the type passed being "udp". EXPECT is used because
// ASSERT cannot return from a non-void function.
std::shared_ptr<UDPProxy> makeUdp(const CapturedLog& log, int listenPort, std::vector<std::string> targets,
                                  int targetPort, RelayRuleOptions options = {}, RelayTimings timings = {}) {
  auto p = CreateProxy(log.logger, "udp", "127.0.0.1", std::move(targets), listenPort, targetPort, options, timings);
  EXPECT_TRUE(p.ok());
  return std::static_pointer_cast<UDPProxy>(*p);
}

// StartProxy is not called here, so ports 1, 2, 53 and 54 are plain rule values.
TEST(UdpRelayTest, PacketSizeBoundsAndSessionLimitDefault) {
  CapturedLog log("udp-sizes");
  struct Case {
    int size;
    int want;
  };
  // Zero and negative sizes fall back to 1500, while 70000 is cut to 65507, the largest IPv4 UDP
  // payload: 65535 less 20 bytes of IP header and 8 of UDP header.
  for (const auto& c : {Case{0, 1500}, Case{-3, 1500}, Case{70000, 65507}, Case{512, 512}}) {
    SCOPED_TRACE(c.size);
    RelayRuleOptions o;
    o.UDPPackageSize = c.size;
    EXPECT_EQ(makeUdp(log, 1, {"127.0.0.1"}, 2, o)->GetUDPPacketSize(), c.want);
  }
  EXPECT_EQ(makeUdp(log, 1, {"127.0.0.1"}, 2)->GetSessionLimit(), 256);
  EXPECT_TRUE(makeUdp(log, 1, {"127.0.0.1"}, 53)->ReadFromTargetOnce());
  EXPECT_FALSE(makeUdp(log, 1, {"127.0.0.1"}, 54)->ReadFromTargetOnce());
}

TEST(UdpRelayTest, RelaysRepliesFromListeningSocketAndExpiresIdleSessions) {
  const int targetPort = testing::freePort();
  UdpEcho a("127.0.0.1", targetPort);
  // Both targets share a port and differ in address, so the reply prefix tells which one was
  // chosen.
  UdpEcho b("127.0.0.2", targetPort);
  ASSERT_TRUE(a.ok() && b.ok());
  CapturedLog log("udp-expiry");
  RelayTimings t;
  // The sweep interval is small against the idle time, so expiry should be noticed soon after 300
  // ms.
  t.udpSessionIdle = 300ms;
  t.udpSweepInterval = 20ms;
  t.udpReadWait = 50ms;
  const int port = testing::freePort();
  auto relay = makeUdp(log, port, {"127.0.0.1", "127.0.0.2"}, targetPort, {}, t);
  relay->StartProxy();

  UdpClient client;
  client.send(port, "ping1");
  auto [r1, from1] = client.recv(2s);
  EXPECT_EQ(r1, "127.0.0.1|ping1");
  EXPECT_EQ(from1, port) << "reply must come from the listening socket";
  client.send(port, "ping2");
  EXPECT_EQ(client.recv(2s).first, "127.0.0.1|ping2") << "same session, same target";
  EXPECT_EQ(relay->GetCurrentConnections(), 1);
  EXPECT_EQ(relay->SessionCount(), 1u);

  // The clock starts only once the reply has reached the client, slightly after the relay handled
  // it; the lower bound of 280 ms leaves room for that.
  auto silentSince = std::chrono::steady_clock::now();
  ASSERT_TRUE(::orvel::testing::WaitUntil([&] { return relay->SessionCount() == 0 && relay->GetCurrentConnections() == 0; }, 3s));
  auto idle = std::chrono::steady_clock::now() - silentSince;
  EXPECT_GE(idle, 280ms) << "session ended too early";
  EXPECT_LT(idle, 1500ms) << "session outlived its idle time";
  EXPECT_TRUE(::orvel::testing::WaitUntil([&] { return log.contains("关闭连接["); }, 1s));

  client.send(port, "ping3");
  EXPECT_EQ(client.recv(2s).first, "127.0.0.2|ping3") << "a new session takes the next target";
  // Three requests of 5 bytes make 15 in. Each reply adds the 9-character address and a bar, 15
  // bytes, so three make 45 out.
  EXPECT_EQ(relay->GetTrafficIn(), 15);
  EXPECT_TRUE(::orvel::testing::WaitUntil([&] { return relay->GetTrafficOut() == 45; }, 1s))
      << "got " << relay->GetTrafficOut() << ", want 45";

  relay->StopProxy();
  ASSERT_TRUE(::orvel::testing::WaitUntil([&] { return relay->GetCurrentConnections() == 0; }, 3s));
  EXPECT_EQ(GlobalUDPSessions(), 0);
  client.send(port, "after-stop");
  EXPECT_EQ(client.recv(300ms).first, "") << "stopped relay still answers";
}

TEST(UdpRelayTest, SessionLimitRefusesThirdClientUntilOneEnds) {
  const int targetPort = testing::freePort();
  UdpEcho echo("127.0.0.1", targetPort);
  CapturedLog log("udp-limit");
  RelayRuleOptions o;
  o.SingleProxyMaxUDPReadTargetDataTaskCount = 2;
  RelayTimings t;
  t.udpSessionIdle = 400ms;
  t.udpSweepInterval = 20ms;
  t.udpReadWait = 50ms;
  const int port = testing::freePort();
  auto relay = makeUdp(log, port, {"127.0.0.1"}, targetPort, o, t);
  relay->StartProxy();
  UdpClient c1, c2, c3;
  c1.send(port, "one");
  EXPECT_EQ(c1.recv(2s).first, "127.0.0.1|one");
  c2.send(port, "two");
  EXPECT_EQ(c2.recv(2s).first, "127.0.0.1|two");
  c3.send(port, "three");
  // This wait stays below the 400 ms idle time, so the first two sessions should still hold their
  // places.
  EXPECT_EQ(c3.recv(300ms).first, "") << "third client got through a limit of 2";
  EXPECT_TRUE(log.contains("转发中止：超出单端口UDP读取目标地址数据协程数限制[2]"));
  // A count of 2 shows that the third datagram never reached the target, rather than its reply
  // being lost.
  EXPECT_EQ(echo.received(), 2);

  ASSERT_TRUE(::orvel::testing::WaitUntil([&] { return relay->GetCurrentConnections() == 0; }, 3s));
  c3.send(port, "three");
  EXPECT_EQ(c3.recv(2s).first, "127.0.0.1|three") << "refused after the sessions ended";
  relay->StopProxy();
  ASSERT_TRUE(::orvel::testing::WaitUntil([&] { return relay->GetCurrentConnections() == 0; }, 3s));
}

// Short mode: one target socket per datagram, the first reply only. Port 53 turns it on by
// itself; binding 53 needs a free privileged port, so the same path is also driven through
// the UDPShortMode option on an ordinary port.
void expectFirstReplyOnly(int targetPort, const RelayRuleOptions& options, const char* name) {
  SCOPED_TRACE(name);
  // Two queries produce four replies, of which two must come back.
  UdpEcho echo("127.0.0.1", targetPort, /*replies=*/2);
  ASSERT_TRUE(echo.ok());
  CapturedLog log(std::string("udp-short-") + name);
  const int port = testing::freePort();
  auto relay = makeUdp(log, port, {"127.0.0.1"}, targetPort, options);
  ASSERT_TRUE(relay->ReadFromTargetOnce());
  relay->StartProxy();
  UdpClient client;
  client.send(port, "q1");
  client.send(port, "q2");
  // Replies may arrive in either order, and a plain set would hide a duplicate first reply.
  std::multiset<std::string> got;
  // The loop ends at the first silent wait, so the last 500 ms give an unwanted second reply time
  // to show up.
  for (auto r = client.recv(1s); !r.first.empty(); r = client.recv(500ms)) {
    got.insert(r.first);
  }
  EXPECT_EQ(got, (std::multiset<std::string>{"127.0.0.1|q1", "127.0.0.1|q2"}))
      << "each query must get exactly its first reply";
  EXPECT_EQ(echo.received(), 2);
  EXPECT_EQ(relay->SessionCount(), 0u) << "short mode stores no session";
  EXPECT_TRUE(::orvel::testing::WaitUntil([&] { return log.count("关闭连接[") == 2; }, 2s))
      << "got " << log.count("关闭连接[") << " closed target sockets, want 2 (one per datagram)";
  // Waiting before StopProxy proves that the target sockets end by themselves.
  ASSERT_TRUE(::orvel::testing::WaitUntil([&] { return relay->GetCurrentConnections() == 0; }, 2s));
  relay->StopProxy();
}

TEST(UdpRelayTest, ShortModePassesBackFirstReplyOnly) {
  RelayRuleOptions o;
  o.UDPShortMode = true;
  expectFirstReplyOnly(testing::freePort(), o, "option");
}

TEST(UdpRelayTest, TargetPort53UsesShortMode) {
  {
    // The probe lives in its own block and is closed before the echo peer binds the same port.
    int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
    socklen_t len = 0;
    auto ss = testing::makeAddr("127.0.0.1", 53, len);
    bool free = ::bind(probe, reinterpret_cast<sockaddr*>(&ss), len) == 0;
    ::close(probe);
    if (!free) {
      GTEST_SKIP() << "127.0.0.1:53 is taken or needs privileges; the option test covers the path";
    }
  }
  // Default options leave the port number as the only thing that can turn short mode on.
  expectFirstReplyOnly(53, {}, "port53");
}

TEST(UdpRelayTest, PerformanceModeRelaysManyClients) {
  const int targetPort = testing::freePort();
  UdpEcho echo("127.0.0.1", targetPort);
  CapturedLog log("udp-perf");
  RelayRuleOptions o;
  o.UDPProxyPerformanceMode = true;
  const int port = testing::freePort();
  auto relay = makeUdp(log, port, {"127.0.0.1"}, targetPort, o);
  relay->StartProxy();
  // Held by pointer because a growing vector of plain UdpClient objects would copy them, and
  // destroying the old ones would close descriptors still in use.
  std::vector<std::unique_ptr<UdpClient>> clients;
  for (int i = 0; i < 8; ++i) {
    clients.push_back(std::make_unique<UdpClient>());
    clients.back()->send(port, "c" + std::to_string(i));
  }
  // Reading starts after all eight have sent, so the sessions overlap; the number in each text
  // shows that no client got another's reply.
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(clients[static_cast<std::size_t>(i)]->recv(2s).first, "127.0.0.1|c" + std::to_string(i));
  }
  EXPECT_EQ(relay->GetCurrentConnections(), 8);
  relay->StopProxy();
  ASSERT_TRUE(::orvel::testing::WaitUntil([&] { return relay->GetCurrentConnections() == 0; }, 3s));
  EXPECT_EQ(relay->SessionCount(), 0u);
}

}  // namespace
}  // namespace orvel::forward
