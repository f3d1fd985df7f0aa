#pragma once
// Small blocking loopback peers for the relay scenarios: TCP and UDP clients and servers
// that the tests start and stop themselves.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "forward/logs_buffer.h"
#include "forward/rule_logger.h"

#include "support/wait.h"

namespace orvel::forward::testing {

inline sockaddr_storage makeAddr(const std::string& ip, int port, socklen_t& len) {
  sockaddr_storage ss{};
  if (ip.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
    len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
    len = sizeof(sockaddr_in);
  }
  return ss;
}

// A port that was free a moment ago on ip (TCP and UDP both checked).
inline int freePort(const std::string& ip = "127.0.0.1") {
  for (int attempt = 0; attempt < 50; ++attempt) {
    socklen_t len = 0;
    auto ss = makeAddr(ip, 0, len);
    int t = ::socket(ss.ss_family, SOCK_STREAM, 0);
    ::bind(t, reinterpret_cast<sockaddr*>(&ss), len);
    sockaddr_storage got{};
    socklen_t gl = sizeof got;
    ::getsockname(t, reinterpret_cast<sockaddr*>(&got), &gl);
    int port = ntohs(reinterpret_cast<sockaddr_in*>(&got)->sin_port);
    int u = ::socket(ss.ss_family, SOCK_DGRAM, 0);
    auto us = makeAddr(ip, port, len);
    bool ok = ::bind(u, reinterpret_cast<sockaddr*>(&us), len) == 0;
    ::close(u);
    ::close(t);
    if (ok) {
      return port;
    }
  }
  return 0;
}

inline void raiseFdLimit() {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
}

inline int tcpConnect(const std::string& ip, int port) {
  socklen_t len = 0;
  auto ss = makeAddr(ip, port, len);
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until EOF or timeout; returns the bytes, and whether EOF was seen.
inline std::pair<std::string, bool> readAll(int fd, std::chrono::milliseconds timeout) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      return {out, false};
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) {
      return {out, false};
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) {
      return {out, true};
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// A TCP server on ip:port running handler(fd) in a thread per connection, holding every
// connection until stopped.
class TcpServer {
 public:
  TcpServer(const std::string& ip, int port, std::function<void(int)> handler) : handler_(std::move(handler)) {
    socklen_t len = 0;
    auto ss = makeAddr(ip, port, len);
    fd_ = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0 && ::listen(fd_, 4096) == 0;
    thread_ = std::thread([this] { loop(); });
  }
  ~TcpServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    std::lock_guard lock(mu_);
    for (int c : conns_) {
      ::shutdown(c, SHUT_RDWR);
    }
    for (auto& t : workers_) {
      t.join();
    }
    for (int c : conns_) {
      ::close(c);
    }
  }
  bool ok() const { return ok_; }
  int accepted() const { return accepted_.load(); }

 private:
  void loop() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stop_) {
          return;
        }
        continue;
      }
      accepted_++;
      std::lock_guard lock(mu_);
      conns_.push_back(c);
      if (handler_) {
        workers_.emplace_back([this, c] { handler_(c); });
      }
    }
  }
  std::function<void(int)> handler_;
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
};

// A TcpServer handler that reads a request of `size` bytes, answers `reply` and ends its side
// of the connection (it answers nothing when the peer closes first).
inline std::function<void(int)> answerAfter(std::size_t size, std::string reply) {
  return [size, reply = std::move(reply)](int fd) {
    std::string buf(size, '\0');
    std::size_t got = 0;
    while (got < size) {
      ssize_t n = ::read(fd, buf.data() + got, size - got);
      if (n <= 0) {
        return;
      }
      got += static_cast<std::size_t>(n);
    }
    (void)::write(fd, reply.data(), reply.size());
    ::shutdown(fd, SHUT_WR);
  };
}

struct UdpPeerOptions {
  // The answer to a datagram; none: the peer never reads, so whoever waits on it waits for ever.
  std::function<std::string(const std::string&)> reply;
  int replies = 1;         // answers to each datagram, 20 ms apart
  int receiveBuffer = 0;   // SO_RCVBUFFORCE when set, for bursts from many clients at once
};

// A UDP peer bound to ip:port, answering from one thread of its own.
class UdpPeer {
 public:
  UdpPeer(const std::string& ip, int port, UdpPeerOptions options = {}) : options_(std::move(options)) {
    socklen_t len = 0;
    auto ss = makeAddr(ip, port, len);
    fd_ = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (options_.receiveBuffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &options_.receiveBuffer, sizeof options_.receiveBuffer);
    }
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0;
    if (options_.reply) {
      thread_ = std::thread([this] { loop(); });
    }
  }
  ~UdpPeer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) {
      thread_.join();
    }
    ::close(fd_);
  }
  bool ok() const { return ok_; }
  // Datagrams answered so far.
  int received() const { return received_.load(); }

 private:
  void loop() {
    char buf[2048];
    while (!stop_) {
      sockaddr_storage from{};
      socklen_t fl = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (stop_ || n < 0) {
        continue;
      }
      received_++;
      std::string reply = options_.reply(std::string(buf, static_cast<std::size_t>(n)));
      for (int i = 0; i < options_.replies; ++i) {
        ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
        if (options_.replies > 1) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      }
    }
  }
  UdpPeerOptions options_;
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> received_{0};
  std::thread thread_;
};

// Sends text from clientFd to 127.0.0.1:port; the answer within wait, or "".
inline std::string udpAsk(int clientFd, int port, const std::string& text, std::chrono::milliseconds wait) {
  socklen_t len = 0;
  auto ss = makeAddr("127.0.0.1", port, len);
  ::sendto(clientFd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
  pollfd p{clientFd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) {
    return "";
  }
  char buf[2048];
  ssize_t n = ::recv(clientFd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

// A rule-style logger writing into a fresh buffer, so tests can read the relay's log lines.
struct CapturedLog {
  explicit CapturedLog(const std::string& name) {
    buffer = CreateLogbuffer(name, 10000);
    buffer->ClearLog();
    logger = std::make_shared<RuleLogger>(log::Level::Info);
    logger->SetOutput(buffer);
  }
  bool contains(const std::string& text) const {
    for (const auto& item : buffer->Items()) {
      if (item.Content.find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
  int count(const std::string& text) const {
    int n = 0;
    for (const auto& item : buffer->Items()) {
      n += item.Content.find(text) != std::string::npos;
    }
    return n;
  }
  std::shared_ptr<LogsBuffer> buffer;
  std::shared_ptr<RuleLogger> logger;
};

}  // namespace orvel::forward::testing
