/*
 * Runs whole TCP relays inside the test process: a client socket connects to a relay built by
 * CreateProxy, the relay dials a loopback TcpServer, and the tests compare the bytes, log lines
 * and counters that result. Relays accept, count and end connections asynchronously to the client,
 * so a test polls a connection count with WaitUntil before it relies on totals that depend on it.
 * GlobalTCPConnections covers the whole process, so its exact comparisons hold only if relays from
 * earlier tests have let go of their connections.
 */
#include <gtest/gtest.h>

#include "forward/tcp_proxy.h"
#include "loopback.h"

namespace orvel::forward {
namespace {

using namespace std::chrono_literals;
using testing::CapturedLog;
using testing::TcpServer;

// Builds the relay without starting it, so a test can inspect it or call StartProxy more than
// once. The order of targets matters, since connections are handed out in that order. With default
// options the limit is 256 connections per relay.
std::shared_ptr<Proxy> makeTcp(const CapturedLog& log, const std::string& listenIP, int listenPort,
                               std::vector<std::string> targets, int targetPort, RelayRuleOptions options = {}) {
  auto p = CreateProxy(log.logger, "tcp", listenIP, std::move(targets), listenPort, targetPort, options);
  EXPECT_TRUE(p.ok());
  return *p;
}

// A write may take only part of the data, so the sent prefix is dropped and the rest tried again.
// A failed ASSERT_GT leaves only this helper; the calling test runs on.
void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    ASSERT_GT(n, 0);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

TEST(TcpRelayTest, RotatesOverTargetsAndCountsTrafficPerDirection) {
  const int targetPort = testing::freePort();
  // Each target answers its own name, twice as long as the 10-byte request.
  std::vector<std::unique_ptr<TcpServer>> targets;
  // The relay takes one port for all its targets, so the three servers share targetPort and differ
  // only in loopback address.
  for (std::string ip : {"127.0.0.1", "127.0.0.2", "127.0.0.3"}) {
    std::string reply = ip;
    // Pads the 9-character address with 11 '#' to 20 bytes. The fixed size makes the traffic sum
    // exact, and the first '#' marks where the name ends.
    reply.resize(20, '#');
    targets.push_back(std::make_unique<TcpServer>(ip, targetPort, testing::answerAfter(10, reply)));
    ASSERT_TRUE(targets.back()->ok()) << ip;
  }
  CapturedLog log("tcp-rotation");
  const int port = testing::freePort();
  auto relay = makeTcp(log, "127.0.0.1", port, {"127.0.0.1", "127.0.0.2", "127.0.0.3"}, targetPort);
  relay->StartProxy();

  // Four connections over three targets: the last one shows the rotation wrapping back to the
  // first.
  const char* want[] = {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.1"};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    int fd = testing::tcpConnect("127.0.0.1", port);
    ASSERT_GE(fd, 0);
    writeAll(fd, "0123456789");
    auto [reply, eof] = testing::readAll(fd, 3s);
    ::close(fd);
    EXPECT_TRUE(eof);
    ASSERT_EQ(reply.size(), 20u);
    EXPECT_EQ(reply.substr(0, reply.find('#')), want[i]) << "got " << reply << ", want " << want[i];
  }
  ASSERT_TRUE(::orvel::testing::WaitUntil([&] { return relay->GetCurrentConnections() == 0; }, 3s));
  // Four connections of 10 request bytes give 40 in, and four 20-byte replies give 80 out.
  EXPECT_EQ(relay->GetTrafficIn(), 40);
  EXPECT_EQ(relay->GetTrafficOut(), 80);
  EXPECT_TRUE(log.contains("新连接[127.0.0.1:"));
  EXPECT_TRUE(log.contains(" 断开连接"));
  relay->StopProxy();
}

TEST(TcpRelayTest, CountsOnlyWhenConnectionEnds) {
  const int targetPort = testing::freePort();
  TcpServer target("127.0.0.1", targetPort, [](int fd) {
    char buf[64];
    while (::read(fd, buf, sizeof buf) > 0) {
      (void)::write(fd, "01234567890123456789", 20);
    }
  });
  CapturedLog log("tcp-traffic");
  const int port = testing::freePort();
  auto relay = makeTcp(log, "127.0.0.1", port, {"127.0.0.1"}, targetPort);
  relay->StartProxy();
  int fd = testing::tcpConnect("127.0.0.1", port);
  ASSERT_GE(fd, 0);
  writeAll(fd, "abcdefghij");
  char buf[20];
  std::size_t got = 0;
  while (got < 20) {
    ssize_t n = ::read(fd, buf + got, sizeof buf - got);
    ASSERT_GT(n, 0);
    got += static_cast<std::size_t>(n);
  }
  // The full reply has already come back, so bytes have crossed in both directions and a zero here
  // shows that totals are not updated live.
  EXPECT_EQ(relay->GetTrafficIn(), 0) << "counted before the connection ended";
  EXPECT_EQ(relay->GetCurrentConnections(), 1);
  ::close(fd);
  // TcpServer keeps its accepted socket open after the handler returns, so the relay has to end
  // the connection on the client's close alone.
  ASSERT_TRUE(::orvel::testing::WaitUntil([&] { return relay->GetCurrentConnections() == 0; }, 3s));
  EXPECT_EQ(relay->GetTrafficIn(), 10);
  EXPECT_EQ(relay->GetTrafficOut(), 20);
  relay->StopProxy();
}

TEST(TcpRelayTest, StopClosesEveryConnectionAndFreesThePort) {
  const int targetPort = testing::freePort();
  TcpServer target("127.0.0.1", targetPort, nullptr);  // holds connections silently
  CapturedLog log("tcp-stop");
  const int port = testing::freePort();
  auto relay = makeTcp(log, "127.0.0.1", port, {"127.0.0.1"}, targetPort);
  relay->StartProxy();
  // Starting a running relay must change nothing, hence the single "is started" line expected
  // next.
  relay->StartProxy();
  EXPECT_EQ(log.count("is started"), 1);
  EXPECT_TRUE(log.contains("proxy tcp@127.0.0.1:" + std::to_string(port) + " ===> [127.0.0.1]:" +
                           std::to_string(targetPort) + " is started"));

  std::vector<int> clients;
  for (int i = 0; i < 20; ++i) {
    clients.push_back(testing::tcpConnect("127.0.0.1", port));
    ASSERT_GE(clients.back(), 0);
  }
  // A connect succeeds as soon as the kernel queues it, perhaps before the relay accepts it, so
  // the count needs time to reach 20.
  ASSERT_TRUE(::orvel::testing::WaitUntil([&] { return relay->GetCurrentConnections() == 20; }, 3s))
      << "got " << relay->GetCurrentConnections() << ", want 20";
  EXPECT_EQ(GlobalTCPConnections(), 20);
  relay->StopProxy();
  for (int fd : clients) {
    // The target neither writes nor closes, so an end of stream here comes from the stop.
    auto [data, eof] = testing::readAll(fd, 3s);
    EXPECT_TRUE(eof) << "client left open after stop";
    ::close(fd);
  }
  ASSERT_TRUE(::orvel::testing::WaitUntil([&] { return relay->GetCurrentConnections() == 0; }, 3s));
  EXPECT_EQ(GlobalTCPConnections(), 0);
  EXPECT_TRUE(log.contains("[端口转发][关闭]["));
  EXPECT_LT(testing::tcpConnect("127.0.0.1", port), 0) << "still listening after stop";

  // A stopped relay can listen again.
  relay->StartProxy();
  int again = testing::tcpConnect("127.0.0.1", port);
  EXPECT_GE(again, 0);
  ::close(again);
  relay->StopProxy();
}

TEST(TcpRelayTest, ListensOnIPv6AndReportsBusyPort) {
  const int targetPort = testing::freePort();
  TcpServer target("127.0.0.1", targetPort, [](int fd) { (void)::write(fd, "v6ok", 4); });
  CapturedLog log("tcp-v6");
  // The port is probed on ::1 because that is where the relay listens; the target stays on IPv4,
  // so the connection crosses address families.
  const int port = testing::freePort("::1");
  auto relay = makeTcp(log, "::1", port, {"127.0.0.1"}, targetPort);
  auto* common = dynamic_cast<TCPUDPProxyCommonConf*>(relay.get());
  ASSERT_NE(common, nullptr);
  // The listen address puts brackets around an IPv6 host, while the key below leaves them out.
  EXPECT_EQ(common->GetListentAddress(), "[::1]:" + std::to_string(port));
  EXPECT_EQ(relay->GetKey(), "tcp@::1:" + std::to_string(port));
  relay->StartProxy();
  int fd = testing::tcpConnect("::1", port);
  ASSERT_GE(fd, 0);
  // The handler never ends its side, so readAll waits out the full 500 ms and eof is not checked.
  auto [data, eof] = testing::readAll(fd, 500ms);
  EXPECT_EQ(data, "v6ok");
  ::close(fd);

  // A second relay on the same address and port reports the clash through the log, and stopping it
  // must still work.
  auto second = makeTcp(log, "::1", port, {"127.0.0.1"}, targetPort);
  second->StartProxy();
  EXPECT_TRUE(log.contains("监听IP端口[[::1]:" + std::to_string(port) + "]已被占用,proxy["));
  second->StopProxy();
  relay->StopProxy();
}

TEST(TcpRelayTest, UnreachableTargetClosesClient) {
  CapturedLog log("tcp-unreachable");
  const int port = testing::freePort();
  // Nothing listens on deadPort, so the relay's dial fails after the client has already been
  // accepted.
  const int deadPort = testing::freePort();
  auto relay = makeTcp(log, "127.0.0.1", port, {"127.0.0.1"}, deadPort);
  relay->StartProxy();
  int fd = testing::tcpConnect("127.0.0.1", port);
  ASSERT_GE(fd, 0);
  auto [data, eof] = testing::readAll(fd, 3s);
  EXPECT_TRUE(eof);
  ::close(fd);
  EXPECT_TRUE(::orvel::testing::WaitUntil([&] { return relay->GetCurrentConnections() == 0; }, 3s));
  relay->StopProxy();
}

// 256 per relay by default, 1024 over the process; refusals are logged and the counts return
// to zero after stop.
TEST(TcpRelayTest, RefusesBeyondPerRelayAndGlobalLimits) {
  // Each relayed connection uses four descriptors in this process: client, the relay's two legs
  // and the target's end. At 1024 connections that is 4096.
  testing::raiseFdLimit();
  const int targetPort = testing::freePort();
  TcpServer target("127.0.0.1", targetPort, nullptr);
  CapturedLog log("tcp-limits");
  std::vector<std::shared_ptr<Proxy>> relays;
  std::vector<int> ports;
  for (int i = 0; i < 5; ++i) {
    ports.push_back(testing::freePort());
    relays.push_back(makeTcp(log, "127.0.0.1", ports.back(), {"127.0.0.1"}, targetPort));
    relays.back()->StartProxy();
  }
  std::vector<int> clients;
  auto openOn = [&](int relay, int n) {
    for (int i = 0; i < n; ++i) {
      int fd = testing::tcpConnect("127.0.0.1", ports[static_cast<std::size_t>(relay)]);
      ASSERT_GE(fd, 0);
      clients.push_back(fd);
    }
  };
  openOn(0, 256);
  // All 256 places must be taken first, so that the next client is surely the one refused.
  ASSERT_TRUE(::orvel::testing::WaitUntil([&] { return relays[0]->GetCurrentConnections() == 256; }, 10s));
  openOn(0, 1);  // the 257th on this relay
  auto [data, eof] = testing::readAll(clients.back(), 3s);
  EXPECT_TRUE(eof) << "257th connection was not closed";
  EXPECT_TRUE(log.contains("超出最大连接数限制,不再接受新连接:超出单端口TCP最大连接数[256]限制"));
  EXPECT_EQ(relays[0]->GetCurrentConnections(), 256);

  for (int r = 1; r < 4; ++r) {
    openOn(r, 256);
  }
  ASSERT_TRUE(::orvel::testing::WaitUntil([&] { return GlobalTCPConnections() == 1024; }, 20s))
      << "got " << GlobalTCPConnections() << ", want 1024";
  // Four relays with 256 each make 1024. The fifth is empty, so only the process-wide limit can
  // refuse this client.
  openOn(4, 1);  // the 1025th in the process
  auto [data2, eof2] = testing::readAll(clients.back(), 3s);
  EXPECT_TRUE(eof2) << "1025th connection was not closed";
  EXPECT_TRUE(log.contains("超出TCP最大总连接数[1024]限制"));
  EXPECT_EQ(relays[4]->GetCurrentConnections(), 0);

  for (auto& r : relays) {
    r->StopProxy();
  }
  ASSERT_TRUE(::orvel::testing::WaitUntil([&] { return GlobalTCPConnections() == 0; }, 20s))
      << "got " << GlobalTCPConnections() << " after stop, want 0";
  for (auto& r : relays) {
    EXPECT_EQ(r->GetCurrentConnections(), 0);
  }
  for (int fd : clients) {
    ::close(fd);
  }
}

TEST(TcpRelayTest, RelaysLargeTransferBothWaysByteExact) {
  const int targetPort = testing::freePort();
  TcpServer target("127.0.0.1", targetPort, [](int fd) {
    std::vector<char> buf(65536);
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n <= 0) {
        ::shutdown(fd, SHUT_WR);
        return;
      }
      // Writes out the whole block before reading again, since a write may be partial and a lost
      // tail would break the byte comparison.
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::write(fd, buf.data() + off, static_cast<std::size_t>(n - off));
        if (w <= 0) {
          return;
        }
        off += w;
      }
    }
  });
  CapturedLog log("tcp-bulk");
  const int port = testing::freePort();
  auto relay = makeTcp(log, "127.0.0.1", port, {"127.0.0.1"}, targetPort);
  relay->StartProxy();
  int fd = testing::tcpConnect("127.0.0.1", port);
  ASSERT_GE(fd, 0);
  std::string payload(8 << 20, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) {
    // The first term repeats every 256 bytes; the second changes every 512, so neighbouring blocks
    // differ. Byte 0 is 0 and byte 512 is 1.
    payload[i] = static_cast<char>((i * 131) ^ (i >> 9));
  }
  std::string echoed;
  // Reads while the main thread writes. Otherwise the echo would fill the socket buffers, the
  // target would stop reading, and writeAll would block for ever on 8 MiB.
  std::thread reader([&] {
    std::vector<char> buf(1 << 16);
    while (echoed.size() < payload.size()) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n <= 0) {
        return;
      }
      echoed.append(buf.data(), static_cast<std::size_t>(n));
    }
  });
  writeAll(fd, payload);
  reader.join();
  ::close(fd);
  EXPECT_EQ(echoed.size(), payload.size());
  // Compared as a bool so that a failure does not print two 8 MiB strings.
  EXPECT_TRUE(echoed == payload) << "echoed bytes differ";
  ASSERT_TRUE(::orvel::testing::WaitUntil([&] { return relay->GetCurrentConnections() == 0; }, 3s));
  EXPECT_EQ(relay->GetTrafficIn(), static_cast<std::int64_t>(payload.size()));
  EXPECT_EQ(relay->GetTrafficOut(), static_cast<std::int64_t>(payload.size()));
  relay->StopProxy();
}

}  // namespace
}  // namespace orvel::forward
