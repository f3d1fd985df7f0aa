#pragma once
// Shared by the UDP relay's files only (udp_proxy.cpp, udp_listener.cpp, udp_session_loop.cpp,
// udp_socket.cpp): limits, socket helpers and the relay's inner types.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "forward/udp_proxy.h"

namespace orvel::forward::udp {

inline constexpr std::size_t kQueueCapacity = 1024;
// Datagrams taken per system call or queue hand-over.
inline constexpr std::size_t kBatch = 64;
inline constexpr int kSocketBuffer = 4194304;
inline constexpr int kMaxUDPPackageSize = 65507;
inline constexpr int kDefaultUDPPackageSize = 1500;

// Read on every send and every loop round: kept inline.
inline std::int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

inline std::string errnoText(int err) { return std::strerror(err); }

std::string sockaddrText(const sockaddr* sa, socklen_t len);
// The socket's own (peer false) or connected peer's address, "<nil>" when it has none.
std::string socketName(int fd, bool peer);
void setBuffers(int fd, int bytes);

struct Resolved {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

Result<Resolved> resolveUdp(const std::string& host, int port, int family, bool passive);
// "host:port" or "[v6]:port" into host and port (0 when the port does not parse).
std::pair<std::string, int> splitTarget(const std::string& address);

}  // namespace orvel::forward::udp

namespace orvel::forward {

// A socket shared by the tasks that use it; closed when the last of them lets go, so a
// descriptor number is never reused under a task that still reads it.
struct UDPProxy::Fd {
  explicit Fd(int f) : fd(f) {}
  ~Fd() { ::close(fd); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // Wakes every task blocked on the socket.
  void Shutdown() const { ::shutdown(fd, SHUT_RDWR); }
  const int fd;
};

struct UDPProxy::Session {
  // Born fresh: the sweeper must not take it for idle before its first datagram is counted.
  explicit Session(std::shared_ptr<Fd> f) : targetConn(std::move(f)), lastTime(udp::nowNanos()) {}
  std::string remote;  // the client's address as text, so its datagrams need not format it
  void Close() {
    if (!closed.exchange(true)) {
      targetConn->Shutdown();
    }
  }
  std::shared_ptr<Fd> targetConn;
  std::atomic<std::int64_t> lastTime;     // steady clock, ns
  std::atomic<bool> closed{false};        // set when the session leaves the map or its socket closes
};

// What the session loop keeps of one session: where its replies go and, in short mode, when
// the wait for the one reply ends. Touched only by the loop thread once registered.
struct UDPProxy::Reader {
  std::string key;
  sockaddr_storage remoteAddr{};
  socklen_t remoteLen = 0;
  std::shared_ptr<Session> session;  // let go when the reader ends, so the socket closes
  std::int64_t deadline = 0;         // steady clock, ns; short mode only
  bool ended = false;
};

// A listener's buffers and the state of one batch, kept between batches.
struct UDPProxy::ListenState {
  ListenState(std::size_t queueCount, std::size_t packetSize);
  ~ListenState();
  ListenState(const ListenState&) = delete;
  ListenState& operator=(const ListenState&) = delete;
  std::vector<Buf> bufs;
  std::vector<mmsghdr> msgs;
  std::vector<iovec> iovs;
  std::vector<sockaddr_storage> froms;
  std::vector<std::vector<PacketQueue::Packet>> pending;  // per queue
  std::vector<std::string> queuedKeys;  // clients with a datagram queued in this batch
  std::vector<PacketQueue::Packet> run;  // consecutive datagrams of one session, sent directly
  std::shared_ptr<Session> runSession;
  std::uint64_t counter = 0;
};

// One epoll set over every session socket of a listening relay. Its thread starts with the
// first session and ends after the relay has stopped and every reader has ended.
struct UDPProxy::SessionLoop {
  SessionLoop() = default;
  SessionLoop(const SessionLoop&) = delete;
  SessionLoop& operator=(const SessionLoop&) = delete;
  ~SessionLoop() {
    if (epfd >= 0) {
      ::close(epfd);
    }
    if (wakefd >= 0) {
      ::close(wakefd);
    }
  }
  void Wake() const {
    std::uint64_t one = 1;
    (void)!::write(wakefd, &one, sizeof one);
  }

  std::mutex mu;  // guards below
  bool started = false;
  int epfd = -1;
  int wakefd = -1;  // registered with a null pointer
  // Registered readers by address; epoll events carry the raw pointer.
  std::unordered_map<Reader*, std::shared_ptr<Reader>> readers;
  // Short-mode readers in order of their deadline (all waits are equally long).
  std::deque<std::shared_ptr<Reader>> deadlines;
  // Readers ended during this round; loop thread only, erased at the end of the round.
  std::vector<Reader*> finished;
};

}  // namespace orvel::forward
