// The TCP relay's two legs send at once: a request written in parts must not wait on the
// relay for an acknowledgement (Nagle against the peer's delayed ACK costs ~40 ms a time).
#include <netinet/tcp.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "forward/tcp_proxy.h"
#include "loopback.h"

namespace orvel::forward {
namespace {

using namespace std::chrono_literals;
using testing::CapturedLog;
using testing::TcpServer;

int portOf(const sockaddr_storage& ss) {
  return ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6&>(ss).sin6_port)
                                  : ntohs(reinterpret_cast<const sockaddr_in&>(ss).sin_port);
}

struct Leg {
  int localPort = 0;
  int peerPort = 0;
  bool noDelay = false;
};

// Every connected TCP socket of this process (the relay runs in it).
std::vector<Leg> tcpSockets() {
  std::vector<Leg> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = 0;
    try {
      fd = std::stoi(e.path().filename().string());
    } catch (...) {
      continue;
    }
    int type = 0;
    socklen_t tl = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tl) != 0 || type != SOCK_STREAM) {
      continue;
    }
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) {
      continue;  // listening or not connected
    }
    int nd = 0;
    socklen_t nl = sizeof nd;
    ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nd, &nl);
    out.push_back({portOf(local), portOf(peer), nd != 0});
  }
  return out;
}

TEST(TcpRelayLegs, BothLegsSendWithoutWaitingForAcknowledgements) {
  const int targetPort = testing::freePort();
  // Answers "ok" for every 200 bytes received.
  TcpServer target("127.0.0.1", targetPort, [](int fd) {
    std::size_t pending = 0;
    char buf[512];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) {
        return;
      }
      for (pending += static_cast<std::size_t>(n); pending >= 200; pending -= 200) {
        (void)::write(fd, "ok", 2);
      }
    }
  });
  ASSERT_TRUE(target.ok());
  CapturedLog log("tcp-legs");
  const int port = testing::freePort();
  auto p = CreateProxy(log.logger, "tcp", "127.0.0.1", {"127.0.0.1"}, port, targetPort, {});
  ASSERT_TRUE(p.ok());
  auto relay = *p;
  relay->StartProxy();

  int client = testing::tcpConnect("127.0.0.1", port);
  ASSERT_GE(client, 0);
  // A request in two writes, as many clients send headers and body.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(::write(client, std::string(100, 'a').data(), 100), 100);
    ASSERT_EQ(::write(client, std::string(100, 'b').data(), 100), 100);
    char reply[2];
    pollfd pf{client, POLLIN, 0};
    ASSERT_GT(::poll(&pf, 1, 5000), 0) << "no answer through the relay";
    ASSERT_EQ(::read(client, reply, 2), 2);
  }

  // The relay's legs: accepted from the client (local port = the relay's port) and dialled
  // to the target (peer port = the target's port).
  int legs = 0;
  for (const auto& s : tcpSockets()) {
    if (s.localPort == port || s.peerPort == targetPort) {
      SCOPED_TRACE("leg " + std::to_string(s.localPort) + " -> " + std::to_string(s.peerPort));
      EXPECT_TRUE(s.noDelay);
      ++legs;
    }
  }
  EXPECT_EQ(legs, 2);
  ::close(client);
  relay->StopProxy();
}

}  // namespace
}  // namespace orvel::forward
