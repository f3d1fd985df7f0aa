#include "api/gate.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "api/connection_counts.h"
#include "log/log.h"
#include "metrics/metrics.h"

namespace orvel::api {
namespace {

using Clock = std::chrono::steady_clock;

std::string peerAddress(int fd) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return "";
  }
  char host[NI_MAXHOST] = {};
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&sa), len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) {
    return "";
  }
  return host;
}

// Best effort: a short reply always fits an empty send buffer.
void sendAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) {
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string plainReply(int status, std::string_view reason, std::string_view body) {
  metrics::CountApiReply(status);  // built only to be sent
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      status, reason, body.size(), body);
}

}  // namespace


int SystemBacklog() {
  std::ifstream in("/proc/sys/net/core/somaxconn");
  int n = 0;
  if (in >> n && n > 0) {
    return n;
  }
  return SOMAXCONN;
}

int ConnectionBudget() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) {
    return 768;
  }
  auto soft = static_cast<long>(rl.rlim_cur);
  return static_cast<int>(std::clamp(soft - 256, 64L, 4096L));
}

struct ConnectionGate::Impl {
  GateLimits limits;
  InterfaceLister interfaces;
  Serve serve;
  std::unique_ptr<WorkerPool> pool;
  int epfd = -1;
  int wakeFd = -1;
  std::thread thread;

  struct Waiting {
    std::string key;     // AddressKey of the caller, for the per-address count
    std::string remote;  // as the server reports it
    Clock::time_point deadline;
    bool draining = false;  // answered already; read and drop what comes, then close
    bool idle = false;      // kept alive between requests, no byte of the next one yet
    int served = 0;         // requests answered on this connection
  };

  std::mutex mu;  // guards below
  std::unordered_map<int, Waiting> waiting;
  ConnectionCounts counts{ConnectionBounds{}};
  bool stopped = false;

  // Accept thread only.
  Clock::time_point listedAt{};
  std::optional<Result<std::vector<host::Interface>>> listed;
  std::unordered_map<std::string, Clock::time_point> refusalLogged;

  void releaseLocked(const std::string& key) { counts.Release(key); }

  void release(const std::string& key) {
    std::lock_guard lock(mu);
    releaseLocked(key);
  }

  // The host's interfaces, asked at most once a second: a flood of callers must not turn
  // into a flood of netlink dumps.
  Result<std::vector<host::Interface>> cachedInterfaces() {
    auto now = Clock::now();
    if (!listed || now - listedAt > std::chrono::seconds(1)) {
      listed.emplace(interfaces());
      listedAt = now;
    }
    return *listed;
  }

  // One line per refused address (IPv6: per /64) and 10 seconds, so a flood cannot rotate
  // the log away.
  void logRefusal(const std::string& host, const std::string& key) {
    auto now = Clock::now();
    auto it = refusalLogged.find(key);
    if (it != refusalLogged.end() && now - it->second < std::chrono::seconds(10)) {
      return;
    }
    if (refusalLogged.size() > 1024) {
      refusalLogged.clear();
    }
    refusalLogged[key] = now;
    LOG_ERROR("已拒绝外部IP[{}]访问你的控制台", host);
  }

  void accepted(int fd) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    // Replies go out in one write each; without this a reply split in two waits for the
    // caller's delayed acknowledgement.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string remote = peerAddress(fd);
    AccessDecision d = AdmitCaller(remote, [this] { return cachedInterfaces(); });
    if (!d.listError.empty()) {
      LOG_ERROR("获取本机网卡失败:{}", d.listError);
    }
    std::string key = AddressKey(d.callerHost);
    {
      std::lock_guard lock(mu);
      if (stopped || !counts.Take(key, IsLoopback(d.callerHost))) {
        ::close(fd);
        return;
      }
    }
    Waiting w{key, remote, Clock::now() + limits.headerDeadline};
    if (!d.allowed) {
      logRefusal(d.callerHost, key);
      answerAndDrain(fd, w, plainReply(403, "Forbidden", kRefusedText));
    }
    std::lock_guard lock(mu);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    ev.data.fd = fd;
    if (::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
      releaseLocked(w.key);
      ::close(fd);
      return;
    }
    waiting.emplace(fd, std::move(w));
    wakeLocked();
  }

  // Makes the loop recompute its timeout (it may sleep with none while nothing waits).
  void wakeLocked() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd, &one, sizeof one);
  }

  // Sends the reply, ends our side, and keeps reading until the caller closes or drainTime
  // passes: closing with its request unread would reset the connection and lose the reply.
  void answerAndDrain(int fd, Waiting& w, const std::string& reply) {
    sendAll(fd, reply);
    ::shutdown(fd, SHUT_WR);
    w.draining = true;
    w.deadline = Clock::now() + limits.drainTime;
  }

  void closeLocked(int fd) {
    auto it = waiting.find(fd);
    if (it == waiting.end()) {
      return;
    }
    ::epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    releaseLocked(it->second.key);
    waiting.erase(it);
  }

  // Reads and drops whatever the caller sent; closes once it has closed its side.
  void drainLocked(int fd, std::vector<char>& buf) {
    for (;;) {
      ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n > 0) {
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        return;
      }
      closeLocked(fd);  // the caller closed, or the connection failed
      return;
    }
  }

  void readable(int fd, std::vector<char>& buf) {
    std::unique_lock lock(mu);
    auto it = waiting.find(fd);
    if (it == waiting.end()) {
      return;
    }
    Waiting& w = it->second;
    if (w.draining) {
      drainLocked(fd, buf);
      return;
    }
    ssize_t n = ::recv(fd, buf.data(), limits.maxHeaderBytes + 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
      closeLocked(fd);
      return;
    }
    if (n < 0) {
      return;
    }
    if (w.idle) {  // the next request has begun: its header gets the same deadline as the first
      w.idle = false;
      w.deadline = Clock::now() + limits.headerDeadline;
    }
    std::string_view data(buf.data(), static_cast<std::size_t>(n));
    auto end = HeaderEnd(data);
    if (!end) {
      if (data.size() > limits.maxHeaderBytes) {
        answerAndDrain(fd, w, plainReply(431, "Request Header Fields Too Large", "请求头过大"));
        drainLocked(fd, buf);
      }
      return;
    }
    // Lines between the request line and the blank line.
    auto lines = static_cast<std::size_t>(std::count(data.begin(), data.begin() + static_cast<long>(*end), '\n'));
    if (lines >= 2 && lines - 2 > limits.maxHeaders) {
      answerAndDrain(fd, w, plainReply(431, "Request Header Fields Too Large", "请求头过多"));
      drainLocked(fd, buf);
      return;
    }
    std::string key = w.key;
    ::epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr);
    Waiting handed = std::move(w);
    waiting.erase(it);
    lock.unlock();
    bool queued = false;
    try {
      queued = enqueue(fd, std::move(handed));
    } catch (const std::exception& e) {  // not queued: Enqueue throws only before it keeps fn
      LOG_ERROR("API连接处理失败: {}", e.what());
    }
    if (!queued) {  // no worker could take it: close, the caller may try again
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
      release(key);
    }
  }

  // Hands a connection whose header is complete to a worker; false when it was not queued.
  bool enqueue(int fd, Waiting handed) {
    return pool->Enqueue([this, fd, handed = std::move(handed)]() mutable {
      bool keep = false;
      ++handed.served;
      try {
        keep = serve(fd, handed.remote, handed.served >= limits.maxRequests);
      } catch (const std::exception& e) {
        LOG_ERROR("请求处理失败: {}", e.what());
      }
      if (!keep) {
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
        release(handed.key);
        return;
      }
      keepAlive(fd, std::move(handed));
    });
  }

  // Takes a connection back after a reply, to wait for its next request.
  void keepAlive(int fd, Waiting w) {
    std::lock_guard lock(mu);
    w.idle = true;
    w.deadline = Clock::now() + limits.idleTimeout;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    ev.data.fd = fd;
    // Adding reports bytes that are already there, so a pipelined request is not missed.
    if (stopped || ::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
      ::close(fd);
      releaseLocked(w.key);
      return;
    }
    waiting.emplace(fd, std::move(w));
    wakeLocked();
  }

  void expire() {
    std::lock_guard lock(mu);
    auto now = Clock::now();
    std::vector<int> done;
    for (auto& [fd, w] : waiting) {
      if (now < w.deadline) {
        continue;
      }
      if (w.draining || w.idle) {  // an idle kept-alive connection just closes
        done.push_back(fd);
      } else {
        answerAndDrain(fd, w, plainReply(408, "Request Timeout", "请求超时"));
      }
    }
    for (int fd : done) {
      closeLocked(fd);
    }
  }

  // Closes a connection whose handling failed half-way, if the gate still holds it.
  void dropAfterFailure(int fd) {
    std::lock_guard lock(mu);
    closeLocked(fd);
  }

  bool isStopped() {
    std::lock_guard lock(mu);
    return stopped;
  }

  int nextTimeoutMs() {
    std::lock_guard lock(mu);
    auto now = Clock::now();
    if (waiting.empty()) {
      return -1;  // nothing to time out: sleep until a connection or a stop wakes us
    }
    auto next = now + std::chrono::seconds(1);
    for (const auto& [fd, w] : waiting) {
      next = std::min(next, w.deadline);
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
    return static_cast<int>(std::clamp<long long>(ms + 1, 0, 1000));
  }

  void loop() {
    std::vector<char> buf(std::max<std::size_t>(limits.maxHeaderBytes + 1, 64 << 10));
    epoll_event events[64];
    for (;;) {
      int n = ::epoll_wait(epfd, events, 64, nextTimeoutMs());
      if (n < 0 && errno != EINTR) {
        LOG_ERROR("API连接等待失败: {}", std::strerror(errno));
        return;
      }
      for (int i = 0; i < n; ++i) {
        if (events[i].data.fd == wakeFd) {
          std::uint64_t count = 0;
          [[maybe_unused]] auto r = ::read(wakeFd, &count, sizeof count);
          if (isStopped()) {
            return;
          }
          continue;
        }
        // One connection's failure (out of memory, say) must not end the loop: every other
        // waiting connection would hang and Stop would never return.
        try {
          readable(events[i].data.fd, buf);
        } catch (const std::exception& e) {
          LOG_ERROR("API连接处理失败: {}", e.what());
          dropAfterFailure(events[i].data.fd);
        }
      }
      try {
        expire();
      } catch (const std::exception& e) {
        LOG_ERROR("API连接处理失败: {}", e.what());
      }
    }
  }
};

ConnectionGate::ConnectionGate(GateLimits limits, InterfaceLister interfaces, Serve serve, int workers)
    : impl_(std::make_unique<Impl>()) {
  impl_->limits = limits;
  impl_->counts = ConnectionCounts({limits.perAddress, limits.perLoopback, limits.total, limits.loopbackReserve});
  impl_->interfaces = std::move(interfaces);
  impl_->serve = std::move(serve);
  impl_->pool = std::make_unique<WorkerPool>(workers, limits.workerIdle);
  impl_->epfd = ::epoll_create1(EPOLL_CLOEXEC);
  impl_->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = impl_->wakeFd;
  ::epoll_ctl(impl_->epfd, EPOLL_CTL_ADD, impl_->wakeFd, &ev);
  impl_->thread = std::thread([impl = impl_.get()] {
    ::pthread_setname_np(::pthread_self(), "api-gate");
    try {
      impl->loop();
    } catch (const std::exception& e) {
      LOG_ERROR("API连接等待失败: {}", e.what());
    }
  });
}

ConnectionGate::~ConnectionGate() {
  Stop();
  ::close(impl_->epfd);
  ::close(impl_->wakeFd);
}

void ConnectionGate::Accepted(int fd) { impl_->accepted(fd); }

void ConnectionGate::Stop() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) {
      return;
    }
    impl_->stopped = true;
  }
  std::uint64_t one = 1;
  [[maybe_unused]] auto w = ::write(impl_->wakeFd, &one, sizeof one);
  impl_->thread.join();
  {
    std::lock_guard lock(impl_->mu);
    while (!impl_->waiting.empty()) {
      impl_->closeLocked(impl_->waiting.begin()->first);
    }
  }
  impl_->pool->Shutdown();
  // Workers that finished after the sweep above handed their connections back.
  std::lock_guard lock(impl_->mu);
  while (!impl_->waiting.empty()) {
    impl_->closeLocked(impl_->waiting.begin()->first);
  }
}

}  // namespace orvel::api
