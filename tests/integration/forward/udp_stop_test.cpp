// A stopped UDP relay leaves nothing behind: no session, no reader, no socket, no count; and
// a failing session start never takes the relay down. Own binary: the process-wide session
// count must not see other tests' relays.
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "forward/udp_proxy.h"
#include "host/command_runner.h"
#include "loopback.h"

namespace orvel::forward {
namespace {

// ThreadSanitizer cannot start threads in a child forked from a threaded process.
#ifdef __SANITIZE_THREAD__
constexpr bool kForkedThreadsWork = false;
#else
constexpr bool kForkedThreadsWork = true;
#endif

using namespace std::chrono_literals;
using testing::CapturedLog;

// A bound UDP socket that never reads or answers: session readers wait on it for ever.
struct SilentTarget : testing::UdpPeer {
  explicit SilentTarget(int port) : UdpPeer("127.0.0.1", port) {}
};

int openSockets() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec);
    n += !ec && target.string().rfind("socket:", 0) == 0;
  }
  return n;
}

// Sends one datagram from a fresh client socket, so each one needs a new session.
void sendFromNewClient(int port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  socklen_t len = 0;
  auto ss = testing::makeAddr("127.0.0.1", port, len);
  ::sendto(fd, "hello", 5, 0, reinterpret_cast<sockaddr*>(&ss), len);
  ::close(fd);
}

std::shared_ptr<UDPProxy> makeRelay(const CapturedLog& log, int listenPort, int targetPort,
                                    bool performanceMode = false) {
  RelayRuleOptions options;
  options.SingleProxyMaxUDPReadTargetDataTaskCount = 1000;
  options.UDPProxyPerformanceMode = performanceMode;
  auto p = CreateProxy(log.logger, "udp", "127.0.0.1", {"127.0.0.1"}, listenPort, targetPort, options);
  EXPECT_TRUE(p.ok());
  return std::static_pointer_cast<UDPProxy>(*p);
}

TEST(UdpRelayStop, StopWhileClientsArriveLeavesNothingAndThePortFree) {
  CapturedLog log("udp-stop");
  const int listenPort = testing::freePort();
  const int targetPort = testing::freePort();
  ASSERT_GT(listenPort, 0);
  SilentTarget target(targetPort);
  ASSERT_TRUE(target.ok());
  const int socketsBefore = openSockets();

  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto relay = makeRelay(log, listenPort, targetPort);
    relay->StartProxy();
    ASSERT_TRUE(relay->Listening());
    std::atomic<bool> sending{true};
    std::vector<std::thread> senders;
    for (int i = 0; i < 4; ++i) {
      senders.emplace_back([&] {
        while (sending.load()) {
          sendFromNewClient(listenPort);
        }
      });
    }
    // Stop once sessions are being made, while more clients keep arriving.
    ASSERT_TRUE(orvel::testing::WaitUntil([&] { return relay->GetCurrentConnections() >= 20; }));
    relay->StopProxy();
    EXPECT_EQ(GlobalUDPSessions(), 0);
    EXPECT_EQ(relay->GetCurrentConnections(), 0);
    EXPECT_EQ(relay->SessionCount(), 0u);
    sending = false;
    for (auto& t : senders) {
      t.join();
    }
    // Nothing of the stopped relay wakes up later either.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(GlobalUDPSessions(), 0);
    EXPECT_EQ(relay->SessionCount(), 0u);
  }
  EXPECT_EQ(openSockets(), socketsBefore);

  // The port is free again for a new relay, which starts from a clean count.
  auto next = makeRelay(log, listenPort, targetPort);
  next->StartProxy();
  EXPECT_TRUE(next->Listening());
  EXPECT_FALSE(log.contains("已被占用"));
  EXPECT_EQ(GlobalUDPSessions(), 0);
  next->StopProxy();
}

TEST(UdpRelayStop, StoppedRelayListensAgainWhenStarted) {
  CapturedLog log("udp-restart");
  const int listenPort = testing::freePort();
  const int targetPort = testing::freePort();
  SilentTarget target(targetPort);
  auto relay = makeRelay(log, listenPort, targetPort);
  relay->StartProxy();
  relay->StopProxy();
  relay->StartProxy();
  ASSERT_TRUE(relay->Listening());
  sendFromNewClient(listenPort);
  EXPECT_TRUE(orvel::testing::WaitUntil([&] { return relay->SessionCount() == 1; }));
  relay->StopProxy();
  EXPECT_EQ(GlobalUDPSessions(), 0);
}

// From here on no new thread can start in this process.
bool refuseNewThreads() {
  sock_filter prog[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),  // glibc then tries clone
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog fprog{static_cast<unsigned short>(sizeof prog / sizeof prog[0]), prog};
  // For every thread of the process, the relay's running ones included.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &fprog) == 0;
}

TEST(UdpRelayStop, FailedReaderStartKeepsTheForwarderServing) {
  if (!kForkedThreadsWork) {
    GTEST_SKIP() << "the relay runs in a forked child, which ThreadSanitizer does not support";
  }
  // With one listener the session loop listens too and so runs from the start; with a
  // listener per processor (performance mode) it starts with the first session, which is
  // where a process that can start no more threads must refuse each session on its own.
  if (std::thread::hardware_concurrency() < 2) {
    GTEST_SKIP() << "performance mode has a single listener on one processor";
  }
  // In a child process: the thread limit it sets must not reach the test runner.
  const int listenPort = testing::freePort();
  const int targetPort = testing::freePort();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    CapturedLog log("udp-nothread");
    SilentTarget target(targetPort);
    auto relay = makeRelay(log, listenPort, targetPort, /*performanceMode=*/true);
    relay->StartProxy();
    if (!relay->Listening() || !refuseNewThreads()) {
      ::_exit(10);
    }
    // Every client's session fails to start its reader; each must be refused on its own,
    // with the forwarder still taking the next one.
    for (int i = 0; i < 3; ++i) {
      sendFromNewClient(listenPort);
      if (!orvel::testing::WaitUntil([&] { return log.count("无法启动任务") == i + 1; }, 20s)) {
        for (const auto& item : log.buffer->Items()) {
          std::fprintf(stderr, "%s\n", item.Content.c_str());
        }
        ::_exit(20 + i);
      }
    }
    bool clean = relay->SessionCount() == 0 && relay->GetCurrentConnections() == 0 && GlobalUDPSessions() == 0;
    ::_exit(clean ? 0 : 30);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no relay or no filter, 2x: the n-th client was never refused, 30: a "
                                       "session or count was left";
}

TEST(UdpRelayStop, SessionWhoseFirstSendFailedIsNotKept) {
  if (!kForkedThreadsWork) {
    GTEST_SKIP() << "the relay runs in a forked child, which ThreadSanitizer does not support";
  }
  if (::geteuid() != 0 || ::access("/usr/sbin/iptables", X_OK) != 0) {
    GTEST_SKIP() << "needs root and iptables for a network namespace of its own";
  }
  const int listenPort = 20001;
  const int targetPort = 20002;
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A namespace of this child alone: it goes away with the child.
    if (::unshare(CLONE_NEWNET) != 0 || orvel::command::Run(nullptr, "ip", {"link", "set", "lo", "up"})) {
      ::_exit(10);
    }
    const std::vector<std::string> rule = {"OUTPUT", "-p", "udp", "--dport", std::to_string(targetPort), "-j", "DROP"};
    auto iptables = [&](const std::string& op) {
      std::vector<std::string> args = {op};
      args.insert(args.end(), rule.begin(), rule.end());
      return !orvel::command::Run(nullptr, "iptables", args);
    };
    if (!iptables("-A")) {
      ::_exit(11);
    }
    CapturedLog log("udp-firstsend");
    // Answers every datagram with "re:" and the datagram.
    testing::UdpPeer target("127.0.0.1", targetPort, {[](const std::string& datagram) { return "re:" + datagram; }});
    auto relay = makeRelay(log, listenPort, targetPort);
    relay->StartProxy();
    int client = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (!target.ok() || !relay->Listening() || client < 0) {
      ::_exit(12);
    }
    // The firewall refuses the first send towards the target.
    testing::udpAsk(client, listenPort, "one", 3s);
    if (!orvel::testing::WaitUntil([&] { return log.contains("转发数据到目标端口出错"); })) {
      ::_exit(13);
    }
    if (!orvel::testing::WaitUntil([&] { return relay->SessionCount() == 0; }, 3s)) {
      ::_exit(14);  // the failed session stayed
    }
    // Once the way is open the same client is served again, through a new session.
    if (!iptables("-D")) {
      ::_exit(15);
    }
    std::string reply = testing::udpAsk(client, listenPort, "two", 3s);
    bool served = reply == "re:two" && relay->SessionCount() == 1;
    relay->StopProxy();
    ::close(client);
    ::_exit(served ? 0 : 16);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1x: set-up failed, 13: no send failure, 14: the failed session stayed, "
                                       "16: the client was not served afterwards";
}

}  // namespace
}  // namespace orvel::forward
