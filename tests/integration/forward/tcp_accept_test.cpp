// The TCP relay's connection limit holds exactly when many clients arrive together, the
// refused ones are each told so, and stopping frees the port for the next relay.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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

// Out of descriptors, a ready listener must neither spin its loop nor be forgotten: accepting
// pauses, is tried again now and then, and takes the waiting client once descriptors are free.
TEST(TcpRelayAccept, OutOfDescriptorsPausesAcceptingAndTakesTheClientLater) {
  const int targetPort = testing::freePort();
  TcpServer target("127.0.0.1", targetPort, testing::answerAfter(4, "pong"));
  ASSERT_TRUE(target.ok());
  CapturedLog log("tcp-emfile");
  const int port = testing::freePort();
  auto p = CreateProxy(log.logger, "tcp", "127.0.0.1", {"127.0.0.1"}, port, targetPort, RelayRuleOptions{});
  ASSERT_TRUE(p.ok());
  auto relay = std::static_pointer_cast<TCPProxy>(*p);
  relay->StartProxy();
  ASSERT_TRUE(relay->Listening());

  socklen_t len = 0;
  auto ss = testing::makeAddr("127.0.0.1", port, len);
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  // From here no descriptor can be opened in this process: the lowest free number is the limit.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  int lowest = ::dup(0);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  const int connected = ::connect(client, reinterpret_cast<sockaddr*>(&ss), len);
  const int connectErr = errno;
  std::this_thread::sleep_for(300ms);
  const int failures = log.count("Cannot accept connection due to error");
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_EQ(connected, 0) << std::strerror(connectErr);

  EXPECT_GE(failures, 1);
  // A retry every 10 ms on each loop, not a loop spinning on a listener that stays ready.
  EXPECT_LE(failures, 150);
  ASSERT_EQ(::write(client, "ping", 4), 4);
  auto [reply, eof] = testing::readAll(client, 10s);
  EXPECT_EQ(reply, "pong");
  ::close(client);
  relay->StopProxy();
}

}  // namespace
}  // namespace orvel::forward
