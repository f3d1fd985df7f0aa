#include <gtest/gtest.h>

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

}  // namespace
}  // namespace orvel::forward
