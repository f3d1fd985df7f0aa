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
  bool keepAlive = false;
  int keepIdle = 0, keepInterval = 0, keepProbes = 0;
};

int intOption(int fd, int level, int name) {
  int v = 0;
  socklen_t l = sizeof v;
  ::getsockopt(fd, level, name, &v, &l);
  return v;
}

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
    out.push_back({portOf(local), portOf(peer), intOption(fd, IPPROTO_TCP, TCP_NODELAY) != 0,
                   intOption(fd, SOL_SOCKET, SO_KEEPALIVE) != 0, intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE),
                   intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), intOption(fd, IPPROTO_TCP, TCP_KEEPCNT)});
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

TEST(TcpRelayLegs, BothLegsProbeASilentPeerWithKeepAlive) {
  const int targetPort = testing::freePort();
  TcpServer target("127.0.0.1", targetPort, [](int fd) {
    char c;
    while (::read(fd, &c, 1) == 1) {
      (void)::write(fd, &c, 1);
    }
  });
  ASSERT_TRUE(target.ok());
  CapturedLog log("tcp-keepalive");
  const int port = testing::freePort();
  // Not the defaults, so the values are shown to come from the relay's timings.
  RelayTimings timings;
  timings.tcpKeepAliveIdle = std::chrono::seconds(45);
  timings.tcpKeepAliveInterval = std::chrono::seconds(7);
  timings.tcpKeepAliveProbes = 4;
  auto p = CreateProxy(log.logger, "tcp", "127.0.0.1", {"127.0.0.1"}, port, targetPort, {}, timings);
  ASSERT_TRUE(p.ok());
  auto relay = *p;
  relay->StartProxy();
  int client = testing::tcpConnect("127.0.0.1", port);
  ASSERT_GE(client, 0);
  ASSERT_EQ(::write(client, "x", 1), 1);
  auto [echo, eof] = testing::readAll(client, 300ms);
  ASSERT_EQ(echo, "x") << "no answer through the relay";

  int legs = 0;
  for (const auto& s : tcpSockets()) {
    if (s.localPort == port || s.peerPort == targetPort) {
      SCOPED_TRACE("leg " + std::to_string(s.localPort) + " -> " + std::to_string(s.peerPort));
      EXPECT_TRUE(s.keepAlive);
      EXPECT_EQ(s.keepIdle, 45);
      EXPECT_EQ(s.keepInterval, 7);
      EXPECT_EQ(s.keepProbes, 4);
      ++legs;
    }
  }
  EXPECT_EQ(legs, 2);
  ::close(client);
  relay->StopProxy();
}

TEST(TcpRelayLegs, ATargetThatNeverAnswersClosesTheClientAfterTheConnectBound) {
  // A listener whose accept queue is full drops every further SYN: the connect neither
  // succeeds nor fails, as with a host that has vanished.
  const int silentPort = testing::freePort();
  socklen_t len = 0;
  auto ss = testing::makeAddr("127.0.0.1", silentPort, len);
  int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&ss), len), 0);
  ASSERT_EQ(::listen(silent, 0), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 2; ++i) {
    int f = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    (void)::connect(f, reinterpret_cast<sockaddr*>(&ss), len);
    fillers.push_back(f);
  }

  CapturedLog log("tcp-connect-bound");
  const int port = testing::freePort();
  RelayTimings timings;
  timings.tcpConnectTimeout = 300ms;
  auto p = CreateProxy(log.logger, "tcp", "127.0.0.1", {"127.0.0.1"}, port, silentPort, {}, timings);
  ASSERT_TRUE(p.ok());
  auto relay = *p;
  relay->StartProxy();

  ::testing::internal::CaptureStderr();
  int client = testing::tcpConnect("127.0.0.1", port);
  ASSERT_GE(client, 0);
  // Without a bound the kernel keeps retrying the SYN for about two minutes.
  auto [data, eof] = testing::readAll(client, 10s);
  auto said = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(eof) << "the client was not closed";
  EXPECT_NE(said.find("error:dial tcp 127.0.0.1:" + std::to_string(silentPort) + ": Connection timed out"),
            std::string::npos)
      << said;
  EXPECT_TRUE(::orvel::testing::WaitUntil([&] { return relay->GetCurrentConnections() == 0; }, 5s));
  ::close(client);
  relay->StopProxy();
  for (int f : fillers) {
    ::close(f);
  }
  ::close(silent);
}

}  // namespace
}  // namespace orvel::forward
