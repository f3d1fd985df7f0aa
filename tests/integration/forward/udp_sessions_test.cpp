// Many UDP sessions at once: every client is answered, the relay's threads do not grow with
// the number of sessions, and a short-mode reader still gives up on a silent target. Own
// binary: it counts the threads of its process and the process-wide session count.
#include <sys/epoll.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "forward/udp_proxy.h"
#include "loopback.h"

namespace orvel::forward {
namespace {

using namespace std::chrono_literals;
using testing::CapturedLog;

int threadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

// clients sockets connected to the relay; each sends "<tag> <i>" and waits for it to come
// back (an unanswered client sends again every 500 ms). Returns how many were answered.
int exchangeAll(const std::vector<int>& clients, const std::string& tag, std::chrono::seconds limit) {
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<bool> answered(clients.size(), false);
  for (std::size_t i = 0; i < clients.size(); ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, clients[i], &ev);
  }
  auto text = [&](std::size_t i) { return tag + " " + std::to_string(i); };
  int got = 0;
  const auto end = std::chrono::steady_clock::now() + limit;
  auto resend = std::chrono::steady_clock::now();
  epoll_event events[128];
  char buf[256];
  while (got < static_cast<int>(clients.size()) && std::chrono::steady_clock::now() < end) {
    if (std::chrono::steady_clock::now() >= resend) {
      for (std::size_t i = 0; i < clients.size(); ++i) {
        if (!answered[i]) {
          auto t = text(i);
          (void)::send(clients[i], t.data(), t.size(), MSG_DONTWAIT);
        }
      }
      resend = std::chrono::steady_clock::now() + 500ms;
    }
    int n = ::epoll_wait(ep, events, 128, 50);
    for (int k = 0; k < n; ++k) {
      auto i = static_cast<std::size_t>(events[k].data.u64);
      ssize_t r;
      while ((r = ::recv(clients[i], buf, sizeof buf, MSG_DONTWAIT)) >= 0) {
        if (!answered[i] && std::string(buf, static_cast<std::size_t>(r)) == text(i)) {
          answered[i] = true;
          ++got;
        }
      }
    }
  }
  ::close(ep);
  return got;
}

TEST(UdpRelaySessions, ThousandClientsAnsweredWithoutAThreadEach) {
  testing::raiseFdLimit();
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < 2200) {
    GTEST_SKIP() << "needs about 2100 descriptors, the limit is " << rl.rlim_cur;
  }
  constexpr int kClients = 1000;
  const int targetPort = testing::freePort();
  const int port = testing::freePort();
  ASSERT_GT(port, 0);
  // Answers every datagram with the same bytes, from one thread.
  testing::UdpPeer echo("127.0.0.1", targetPort,
                        {.reply = [](const std::string& datagram) { return datagram; }, .receiveBuffer = 4 << 20});
  ASSERT_TRUE(echo.ok());
  CapturedLog log("udp-many");
  RelayRuleOptions options;
  options.SingleProxyMaxUDPReadTargetDataTaskCount = 2000;
  auto created = CreateProxy(log.logger, "udp", "127.0.0.1", {"127.0.0.1"}, port, targetPort, options);
  ASSERT_TRUE(created.ok());
  auto relay = std::static_pointer_cast<UDPProxy>(*created);
  const int threadsBefore = threadCount();
  relay->StartProxy();
  ASSERT_TRUE(relay->Listening());

  std::vector<int> clients;
  socklen_t len = 0;
  auto to = testing::makeAddr("127.0.0.1", port, len);
  for (int i = 0; i < kClients; ++i) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), len), 0);
    clients.push_back(fd);
  }
  EXPECT_EQ(exchangeAll(clients, "first", 30s), kClients);
  EXPECT_EQ(relay->SessionCount(), static_cast<std::size_t>(kClients));
  EXPECT_EQ(relay->GetCurrentConnections(), kClients);
  EXPECT_EQ(GlobalUDPSessions(), kClients);
  // Listener, forwarder, reply task, sweeper and the session loop; nothing per session.
  const int relayThreads = threadCount() - threadsBefore;
  EXPECT_LE(relayThreads, 8) << relayThreads << " threads for " << kClients << " sessions";

  // The same clients again: their sessions carry on, none is opened anew.
  EXPECT_EQ(exchangeAll(clients, "second", 30s), kClients);
  EXPECT_EQ(relay->SessionCount(), static_cast<std::size_t>(kClients));
  EXPECT_EQ(log.count("关闭连接["), 0) << "a session ended while its client was busy";

  relay->StopProxy();
  EXPECT_EQ(relay->GetCurrentConnections(), 0);
  EXPECT_EQ(relay->SessionCount(), 0u);
  EXPECT_EQ(GlobalUDPSessions(), 0);
  EXPECT_EQ(log.count("关闭连接["), kClients);
  EXPECT_TRUE(::orvel::testing::WaitUntil([&] { return threadCount() == threadsBefore; }, 10s))
      << threadCount() - threadsBefore << " relay threads left after the stop";
  for (int fd : clients) {
    ::close(fd);
  }
}

TEST(UdpRelaySessions, ShortModeGivesUpOnASilentTarget) {
  const int targetPort = testing::freePort();
  // Bound but never answering.
  testing::UdpPeer silent("127.0.0.1", targetPort);
  ASSERT_TRUE(silent.ok());
  CapturedLog log("udp-short-silent");
  RelayRuleOptions options;
  options.UDPShortMode = true;
  RelayTimings timings;
  timings.udpShortReadWait = 200ms;
  const int port = testing::freePort();
  auto created = CreateProxy(log.logger, "udp", "127.0.0.1", {"127.0.0.1"}, port, targetPort, options, timings);
  ASSERT_TRUE(created.ok());
  auto relay = std::static_pointer_cast<UDPProxy>(*created);
  relay->StartProxy();

  int client = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  socklen_t len = 0;
  auto to = testing::makeAddr("127.0.0.1", port, len);
  const auto sent = std::chrono::steady_clock::now();
  ::sendto(client, "q", 1, 0, reinterpret_cast<sockaddr*>(&to), len);
  ASSERT_TRUE(::orvel::testing::WaitUntil([&] { return relay->GetCurrentConnections() == 1; }, 5s));
  ASSERT_TRUE(::orvel::testing::WaitUntil([&] { return relay->GetCurrentConnections() == 0; }, 5s));
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 190ms) << "gave up before its wait was over";
  EXPECT_TRUE(log.contains("targetConn ReadFromUDP error:read udp "));
  EXPECT_TRUE(log.contains(": i/o timeout"));
  EXPECT_EQ(log.count("关闭连接["), 1);
  relay->StopProxy();
  EXPECT_EQ(GlobalUDPSessions(), 0);
  ::close(client);
}

}  // namespace
}  // namespace orvel::forward
