#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "forward/forward.h"
#include "loopback.h"

namespace orvel::forward {
namespace {

using namespace std::chrono_literals;

TEST(ForwardRegistryTest, AddStartsRelaysAndStopAllFreesPortsForTheNextConnection) {
  const int targetPort = testing::freePort();
  testing::TcpServer target("127.0.0.1", targetPort, [](int fd) { (void)::write(fd, "hi", 2); });
  const int port = testing::freePort();
  const std::string ports = std::to_string(port);

  EXPECT_EQ(AddForwardServer("127.0.0.1", "1", "http", "bad", "tcp").message(),
            "端口格式有误!端口格式有误:parsing \"http\": invalid syntax");
  EXPECT_EQ(AddForwardServer("127.0.0.1", ports, ports, "bad", "sctp").message(), "未支持的类型:sctp");
  EXPECT_TRUE(ForwardServers().empty()) << "a rejected entry must not be registered";

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_FALSE(AddForwardServer("127.0.0.1", std::to_string(targetPort), ports, "web", "tcp"));
    ASSERT_EQ(ForwardServers().size(), 1u);
    int fd = testing::tcpConnect("127.0.0.1", port);
    ASSERT_GE(fd, 0) << "relay not listening";
    auto [data, eof] = testing::readAll(fd, 500ms);
    EXPECT_EQ(data, "hi");
    ::close(fd);
    StopAllForwardServer();
    EXPECT_TRUE(ForwardServers().empty());
    EXPECT_LT(testing::tcpConnect("127.0.0.1", port), 0);
  }
  ASSERT_TRUE(::orvel::testing::WaitUntil([] { return GlobalTCPConnections() == 0; }, 3s));
}

TEST(ForwardRegistryTest, BusyPortStillCountsAsAdded) {
  const int port = testing::freePort();
  testing::TcpServer squatter("127.0.0.1", port, nullptr);
  const int other = testing::freePort();
  // Empty listen address: dual-stack, and the squatter holds 127.0.0.1:port.
  EXPECT_FALSE(AddForwardServer("127.0.0.1", "80", std::to_string(port), "busy", "tcp4"));
  EXPECT_FALSE(AddForwardServer("127.0.0.1", "80", std::to_string(other), "ok", "udp"));
  EXPECT_EQ(ForwardServers().size(), 2u);
  StopAllForwardServer();
}

// True when nothing listens on port: a plain bind (no SO_REUSEADDR) of it succeeds.
bool portFree(int port) {
  socklen_t len = 0;
  auto ss = testing::makeAddr("127.0.0.1", port, len);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  ::close(fd);
  return ok;
}

TEST(ForwardRegistryTest, StopRacingAddLeavesNoRelayListening) {
  // Many ports per rule make the start of one rule long enough for a stop to land inside it.
  std::set<int> ports;
  while (ports.size() < 40) {
    ports.insert(testing::freePort());
  }
  std::string list;
  for (int p : ports) {
    list += (list.empty() ? "" : ",") + std::to_string(p);
  }
  for (int round = 0; round < 150; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::atomic<int> ready{0};
    auto together = [&ready] {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
    };
    std::thread adder([&] {
      together();
      EXPECT_FALSE(AddForwardServer("127.0.0.1", list, list, "race", "tcp4"));
    });
    std::thread stopper([&] {
      together();
      // Sweeps the stop across the add, from before its registration to after its last start.
      std::this_thread::sleep_for(std::chrono::microseconds((round * 53) % 3000));
      StopAllForwardServer();
    });
    adder.join();
    stopper.join();
    // Whatever the order, the rule is either stopped or still registered: one more stop must
    // leave every port free.
    StopAllForwardServer();
    ASSERT_TRUE(ForwardServers().empty());
    int listening = 0;
    for (int p : ports) {
      listening += portFree(p) ? 0 : 1;
    }
    ASSERT_EQ(listening, 0) << "relays left listening that no registry knows";
  }
}

}  // namespace
}  // namespace orvel::forward
