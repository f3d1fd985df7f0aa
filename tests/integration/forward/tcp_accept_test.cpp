// The TCP relay's connection limit holds exactly when many clients arrive together, the
// refused ones are each told so, and stopping frees the port for the next relay.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "forward/tcp_proxy.h"
#include "loopback.h"

namespace orvel::forward {
namespace {

using namespace std::chrono_literals;
using testing::CapturedLog;
using testing::TcpServer;

TEST(TcpRelayAccept, LimitHoldsWhenClientsArriveTogether) {
  testing::raiseFdLimit();
  const int targetPort = testing::freePort();
  TcpServer target("127.0.0.1", targetPort, nullptr);  // holds every connection
  ASSERT_TRUE(target.ok());
  CapturedLog log("tcp-accept");
  RelayRuleOptions options;
  options.SingleProxyMaxTCPConnections = 8;
  const int port = testing::freePort();
  auto p = CreateProxy(log.logger, "tcp", "127.0.0.1", {"127.0.0.1"}, port, targetPort, options);
  ASSERT_TRUE(p.ok());
  auto relay = std::static_pointer_cast<TCPProxy>(*p);

  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    relay->StartProxy();
    ASSERT_TRUE(relay->Listening());
    std::atomic<std::int64_t> most{0};
    std::atomic<bool> watching{true};
    std::thread watcher([&] {
      while (watching.load()) {
        auto n = relay->GetCurrentConnections();
        auto seen = most.load();
        while (n > seen && !most.compare_exchange_weak(seen, n)) {
        }
        std::this_thread::yield();
      }
    });
    std::vector<int> clients(64, -1);
    std::vector<std::thread> openers;
    for (int t = 0; t < 8; ++t) {
      openers.emplace_back([&, t] {
        for (int i = t; i < 64; i += 8) {
          clients[static_cast<std::size_t>(i)] = testing::tcpConnect("127.0.0.1", port);
        }
      });
    }
    for (auto& t : openers) {
      t.join();
    }
    // Every client is either relayed or closed by the relay.
    ASSERT_TRUE(::orvel::testing::WaitUntil(
        [&] { return log.count("超出单端口TCP最大连接数[8]限制") >= 56 * (round + 1); }, 20s))
        << log.count("超出单端口TCP最大连接数[8]限制") << " refusals";
    watching = false;
    watcher.join();
    EXPECT_LE(most.load(), 8);
    EXPECT_EQ(relay->GetCurrentConnections(), 8);
    relay->StopProxy();
    ASSERT_TRUE(::orvel::testing::WaitUntil([&] { return relay->GetCurrentConnections() == 0; }, 10s));
    for (int fd : clients) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
  }
  EXPECT_EQ(log.count("超出单端口TCP最大连接数[8]限制"), 5 * 56);

  // Every duplicate of the listening socket is closed: the port can be bound again.
  socklen_t len = 0;
  auto ss = testing::makeAddr("127.0.0.1", port, len);
  int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;  // past the relay's closed connections (TIME_WAIT); a listener still refuses
  ::setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  EXPECT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&ss), len), 0) << std::strerror(errno);
  EXPECT_EQ(::listen(probe, 1), 0) << std::strerror(errno);
  ::close(probe);
}

}  // namespace
}  // namespace orvel::forward
