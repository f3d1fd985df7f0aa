// Every outgoing connection resolves names without the C library's name-service modules: in a
// sandbox whose nsswitch.conf names a module that does not exist (so getaddrinfo finds
// nothing, as in a static program on a host without them), the supernode look-up and the TCP
// and UDP relays still reach a target named in /etc/hosts.
#include <netdb.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "cloud/login.h"
#include "forward/tcp_proxy.h"
#include "integration/forward/loopback.h"
#include "integration/net/sandbox.h"

namespace orvel::net {
namespace {

using namespace std::chrono_literals;
using forward::testing::CapturedLog;
using forward::testing::TcpServer;
using testing::InSandbox;
using testing::Sandbox;

// One UDP datagram through a relay whose target is a name; "" when nothing came back.
std::string udpRoundTrip(int listenPort, int targetPort) {
  int echo = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(targetPort));
  if (::bind(echo, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    return "echo bind failed";
  }
  std::thread echoer([echo] {
    pollfd p{echo, POLLIN, 0};
    if (::poll(&p, 1, 20000) == 1) {
      char buf[64];
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(echo, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n > 0) {
        ::sendto(echo, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  });
  CapturedLog log("resolve-udp");
  auto p = forward::CreateProxy(log.logger, "udp", "127.0.0.1", {"echo.test"}, listenPort, targetPort, {});
  std::string out;
  if (p.ok()) {
    (*p)->StartProxy();
    int c = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    a.sin_port = htons(static_cast<std::uint16_t>(listenPort));
    ::sendto(c, "udp-ping", 8, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    pollfd pc{c, POLLIN, 0};
    if (::poll(&pc, 1, 20000) == 1) {
      char buf[64];
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      out.assign(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    ::close(c);
    (*p)->StopProxy();
  }
  echoer.join();
  ::close(echo);
  return out;
}

TEST(ResolveCallers, NamesFromTheHostsFileWithoutNameServiceModules) {
  Sandbox box;
  box.hosts = "127.0.0.1 localhost\n127.0.0.1 echo.test listen.test\n";
  box.nsswitch = "hosts: nosuchmodule\n";
  auto got = InSandbox(box, [] {
    std::string out;
    // Shows the sandbox is what it claims: the C library's resolver finds nothing here.
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo("echo.test", nullptr, nullptr, &res);
    if (rc == 0) {
      ::freeaddrinfo(res);
    }
    out += std::string("getaddrinfo ") + (rc == 0 ? "found" : "not found") + "\n";

    auto sn = cloud::SystemResolve("echo.test");
    out += "supernode " + (sn.ok() && !sn->empty() ? sn->front() : "error: " + sn.error().message()) + "\n";

    const int targetPort = forward::testing::freePort();
    const int listenPort = forward::testing::freePort();
    TcpServer echo("127.0.0.1", targetPort, [](int fd) {
      char buf[64];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        (void)::write(fd, buf, static_cast<std::size_t>(n));
      }
      ::shutdown(fd, SHUT_WR);
    });
    CapturedLog log("resolve-tcp");
    auto p = forward::CreateProxy(log.logger, "tcp", "listen.test", {"echo.test"}, listenPort, targetPort, {});
    std::string tcp = "relay not created";
    if (p.ok()) {
      (*p)->StartProxy();
      int c = forward::testing::tcpConnect("127.0.0.1", listenPort);
      tcp = c < 0 ? "cannot connect to the relay" : "";
      if (c >= 0) {
        (void)::write(c, "tcp-ping", 8);
        tcp = forward::testing::readAll(c, 20s).first;
        ::close(c);
      }
      (*p)->StopProxy();
    }
    out += "tcp " + tcp + "\n";
    out += "udp " + udpRoundTrip(forward::testing::freePort(), forward::testing::freePort()) + "\n";
    return out;
  });
  SKIP_IF_SANDBOX_MISSING(got);
  EXPECT_EQ(got,
            "getaddrinfo not found\n"
            "supernode 127.0.0.1\n"
            "tcp tcp-ping\n"
            "udp udp-ping\n");
}

}  // namespace
}  // namespace orvel::net
