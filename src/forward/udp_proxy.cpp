#include "forward/udp_proxy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <array>
#include <exception>
#include <functional>
#include <thread>

#include "util/task.h"

namespace orvel::forward {
namespace {

constexpr std::size_t kQueueCapacity = 1024;
// Datagrams taken per system call or queue hand-over.
constexpr std::size_t kBatch = 64;
constexpr int kSocketBuffer = 4194304;
constexpr int kMaxUDPPackageSize = 65507;
constexpr int kDefaultUDPPackageSize = 1500;

std::int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string errnoText(int err) { return std::strerror(err); }

std::string sockaddrText(const sockaddr* sa, socklen_t len) {
  char host[INET6_ADDRSTRLEN] = "";
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      ::inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], host, sizeof host);
      return fmt::format("{}:{}", host, ntohs(in6->sin6_port));
    }
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(in6->sin6_port));
  }
  return "<unknown>";
}

std::string socketName(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return rc == 0 ? sockaddrText(reinterpret_cast<sockaddr*>(&ss), len) : std::string("<nil>");
}

void setBuffers(int fd, int bytes) {
  // The FORCE variants pass the system maximum when we hold the right to; plain ones are capped.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes) != 0) {
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
  }
}

struct Resolved {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

Result<Resolved> resolveUdp(const std::string& host, int port, int family, bool passive) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) {
    return Error(fmt::format("lookup {}: {}", host, ::gai_strerror(rc)));
  }
  Resolved r;
  std::memcpy(&r.addr, res->ai_addr, res->ai_addrlen);
  r.len = static_cast<socklen_t>(res->ai_addrlen);
  ::freeaddrinfo(res);
  return r;
}

std::pair<std::string, int> splitTarget(const std::string& address) {
  auto colon = address.rfind(':');
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  int port = 0;
  try {
    port = std::stoi(address.substr(colon + 1));
  } catch (...) {
    port = 0;
  }
  return {host, port};
}

// How long StopProxy waits for the relay's tasks to end. They are all woken at once (closed
// queues, shut-down sockets), so this is only reached when something is badly stuck.
constexpr auto kStopWait = std::chrono::seconds(10);

}  // namespace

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
  explicit Session(std::shared_ptr<Fd> f) : targetConn(std::move(f)), lastTime(nowNanos()) {}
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

bool PacketQueue::Push(Packet p) {
  std::unique_lock lock(mu_);
  notFull_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
  if (closed_) {
    return false;
  }
  items_.push_back(std::move(p));
  lock.unlock();
  notEmpty_.notify_one();
  return true;
}

bool PacketQueue::PushBatch(std::vector<Packet>& items) {
  std::size_t i = 0;
  while (i < items.size()) {
    std::unique_lock lock(mu_);
    notFull_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) {
      return false;
    }
    while (i < items.size() && items_.size() < capacity_) {
      items_.push_back(std::move(items[i++]));
    }
    lock.unlock();
    notEmpty_.notify_one();
  }
  items.clear();
  return true;
}

PacketQueue::Offer PacketQueue::TryPushBatch(std::vector<Packet>& items) {
  std::unique_lock lock(mu_);
  if (closed_) {
    return Offer::Closed;
  }
  Offer result = Offer::Ok;
  for (auto& p : items) {
    if (items_.size() >= capacity_) {
      result = Offer::Full;
      break;
    }
    items_.push_back(std::move(p));
  }
  lock.unlock();
  items.clear();
  notEmpty_.notify_one();
  return result;
}

bool PacketQueue::TryClaim() {
  std::lock_guard lock(mu_);
  if (closed_ || busy_ || !items_.empty()) {
    return false;
  }
  busy_ = true;
  return true;
}

void PacketQueue::Done() {
  std::lock_guard lock(mu_);
  busy_ = false;
}

bool PacketQueue::PopBatch(std::vector<Packet>& out, std::size_t max) {
  std::unique_lock lock(mu_);
  notEmpty_.wait(lock, [&] { return closed_ || !items_.empty(); });
  if (items_.empty()) {
    return false;
  }
  busy_ = true;
  while (!items_.empty() && out.size() < max) {
    out.push_back(std::move(items_.front()));
    items_.pop_front();
  }
  lock.unlock();
  notFull_.notify_all();
  return true;
}

PacketQueue::Offer PacketQueue::TryPush(Packet p) {
  std::unique_lock lock(mu_);
  if (closed_) {
    return Offer::Closed;
  }
  if (items_.size() >= capacity_) {
    return Offer::Full;
  }
  items_.push_back(std::move(p));
  lock.unlock();
  notEmpty_.notify_one();
  return Offer::Ok;
}

bool PacketQueue::Pop(Packet& out) {
  std::unique_lock lock(mu_);
  notEmpty_.wait(lock, [&] { return closed_ || !items_.empty(); });
  if (items_.empty()) {
    return false;
  }
  out = std::move(items_.front());
  items_.pop_front();
  lock.unlock();
  notFull_.notify_one();
  return true;
}

void PacketQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    items_.clear();
  }
  notEmpty_.notify_all();
  notFull_.notify_all();
}

UDPProxy::UDPProxy(std::shared_ptr<RuleLogger> logger, std::string type, std::string listenIP,
                   std::vector<std::string> targets, int listenPort, int targetPort, const RelayRuleOptions& options,
                   const RelayTimings& timings)
    : TCPUDPProxyCommonConf(std::move(logger), std::move(type), std::move(listenIP), std::move(targets),
                            listenPort, targetPort, options.SafeMode),
      Upm(options.UDPProxyPerformanceMode),
      ShortMode(options.UDPShortMode),
      // Rules from the network configuration carry no limit; 0 would refuse every session.
      SingleProxyMaxUDPReadTargetDataTaskCount(options.SingleProxyMaxUDPReadTargetDataTaskCount > 0
                                                   ? options.SingleProxyMaxUDPReadTargetDataTaskCount
                                                   : kDefaultSingleProxyMaxUDPSessions),
      timings_(timings) {
  SetUDPPacketSize(options.UDPPackageSize);
}

UDPProxy::~UDPProxy() = default;

void UDPProxy::SetUDPPacketSize(int n) {
  if (n <= 0) {
    n = kDefaultUDPPackageSize;
  } else if (n > kMaxUDPPackageSize) {
    n = kMaxUDPPackageSize;
  }
  udpPackageSize_.store(n);
}

int UDPProxy::getHandleTaskNum() const {
  if (!Upm) {
    return 1;
  }
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(n);
}

bool UDPProxy::Listening() const {
  std::lock_guard lock(listenConnMutex_);
  return listenConn_ != nullptr;
}

std::size_t UDPProxy::SessionCount() const {
  std::lock_guard lock(sessionsMutex_);
  return targetConnectSessions_.size();
}

std::shared_ptr<UDPProxy::Session> UDPProxy::findSession(const std::string& key) const {
  std::lock_guard lock(sessionsMutex_);
  auto it = targetConnectSessions_.find(key);
  return it == targetConnectSessions_.end() ? nullptr : it->second;
}

Error UDPProxy::CheckReadTargetDataTaskLimit() const {
  if (GlobalUDPSessions() >= kGlobalMaxUDPSessions) {
    return Error(fmt::format("超出端口转发全局UDP读取目标地址数据协程数限制[{}]", kGlobalMaxUDPSessions));
  }
  if (GetCurrentConnections() >= SingleProxyMaxUDPReadTargetDataTaskCount) {
    return Error(fmt::format("超出单端口UDP读取目标地址数据协程数限制[{}]", SingleProxyMaxUDPReadTargetDataTaskCount));
  }
  return {};
}

void UDPProxy::StartProxy() {
  std::lock_guard lock(listenConnMutex_);
  if (listenConn_) {
    return;
  }
  const std::string& type = GetProxyType();
  const int family = type == "udp4" ? AF_INET : type == "udp6" ? AF_INET6 : AF_UNSPEC;
  // An empty address listens on all local addresses, both families for plain "udp".
  auto resolved = resolveUdp(GetListenIP(), GetListenPort(), GetListenIP().empty() && family == AF_UNSPEC ? AF_INET6 : family,
                             GetListenIP().empty());
  if (!resolved && GetListenIP().empty()) {
    resolved = resolveUdp("", GetListenPort(), AF_INET, true);
  }
  if (!resolved) {
    log().Errorf("Cannot start proxy[{}]:{}", GetKey(), resolved.error().message());
    return;
  }
  auto* sa = reinterpret_cast<const sockaddr*>(&resolved->addr);
  int fd = ::socket(sa->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    log().Errorf("Cannot start proxy[{}]:listen {} {}: socket: {}", String(), type, GetListentAddress(),
                 errnoText(errno));
    return;
  }
  auto listen = std::make_shared<Fd>(fd);
  if (sa->sa_family == AF_INET6) {
    int only6 = type == "udp6" ? 1 : 0;
    (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only6, sizeof only6);
  }
  if (::bind(fd, sa, resolved->len) != 0) {
    int err = errno;
    if (err == EADDRINUSE) {
      log().Errorf("监听IP端口[{}]已被占用,proxy[{}]启动失败", GetListentAddress(), String());
    } else {
      log().Errorf("Cannot start proxy[{}]:listen {} {}: bind: {}", String(), type, GetListentAddress(),
                   errnoText(err));
    }
    return;
  }
  const int n = getHandleTaskNum();
  setBuffers(fd, n * kSocketBuffer);
  listenConn_ = listen;
  {
    // A relay stopped before may listen again (its earlier tasks have all ended).
    std::lock_guard sweepLock(sweepMutex_);
    isStop_.store(false);
  }
  log().Infof("[端口转发][开启][{}]", String());

  relayChs_.clear();
  for (int i = 0; i < n; ++i) {
    relayChs_.push_back(std::make_shared<PacketQueue>(kQueueCapacity));
  }
  replyCh_ = std::make_shared<PacketQueue>(kQueueCapacity);
  sessionLoop_ = std::make_shared<SessionLoop>();
  auto self = std::static_pointer_cast<UDPProxy>(shared_from_this());
  bool started = true;
  for (int i = 0; i < n && started; ++i) {
    started = startTask([self, q = relayChs_[static_cast<std::size_t>(i)], listen, reply = replyCh_,
                         loop = sessionLoop_] { self->Forwarder(q, listen, reply, loop); });
  }
  started = started && startTask([self, listen, q = replyCh_] { self->replyDataToRemotAddress(listen, q); });
  started = started && startTask([self] { self->CheckTargetUDPConnectSessions(); });
  for (int i = 0; i < n && started; ++i) {
    started = startTask([self, listen, queues = relayChs_] { self->ListenHandler(listen, queues); });
  }
  if (!started) {
    // Half a relay would take datagrams and drop them; give the port back instead.
    listen.reset();
    stopLocked();
  }
}

bool UDPProxy::startTask(std::function<void()> fn) {
  {
    std::lock_guard lock(tasksMutex_);
    ++liveTasks_;
  }
  auto self = std::static_pointer_cast<UDPProxy>(shared_from_this());
  try {
    Go([self, fn = std::move(fn)]() mutable {
      struct Ended {
        UDPProxy* proxy;
        ~Ended() { proxy->taskEnded(); }
      } ended{self.get()};
      // The task's sockets and queues are let go before it counts as ended.
      auto body = std::move(fn);
      body();
    });
    return true;
  } catch (const std::exception& e) {
    taskEnded();
    log().Errorf("[{}]无法启动任务:{}", GetKey(), e.what());
    return false;
  }
}

void UDPProxy::taskEnded() {
  {
    std::lock_guard lock(tasksMutex_);
    --liveTasks_;
  }
  tasksDone_.notify_all();
}

void UDPProxy::ListenHandler(std::shared_ptr<Fd> listen, std::vector<std::shared_ptr<PacketQueue>> queues) {
  if (queues.empty()) {
    return;
  }
  const bool shortMode = ReadFromTargetOnce();
  // With one forwarder, datagrams of a client whose session exists may leave straight from
  // here while its queue is idle; everything else goes through the queues.
  const bool direct = !shortMode && queues.size() == 1;
  // One read takes every datagram already waiting (up to kBatch), so a busy relay pays one
  // system call and one queue hand-over per batch rather than per datagram.
  const auto size = static_cast<std::size_t>(GetUDPPacketSize());
  std::vector<Buf> bufs;
  for (std::size_t i = 0; i < kBatch; ++i) {
    bufs.push_back(GetBuf(size));
  }
  std::vector<mmsghdr> msgs(kBatch);
  std::vector<iovec> iovs(kBatch);
  std::vector<sockaddr_storage> froms(kBatch);
  std::vector<std::vector<PacketQueue::Packet>> pending(queues.size());
  std::vector<std::string> queuedKeys;  // clients with a datagram queued in this batch
  std::vector<PacketQueue::Packet> run;
  std::shared_ptr<Session> runSession;
  auto flushRun = [&] {
    if (run.empty()) {
      return;
    }
    if (queues[0]->TryClaim()) {
      sendRun(runSession, run, /*dontWait=*/true);
      queues[0]->Done();
    }
    // What could not leave at once keeps its order behind the queue, and so does everything
    // after it from the same client in this batch.
    if (!run.empty()) {
      queuedKeys.push_back(run.front().key);
    }
    for (auto& p : run) {
      pending[0].push_back(std::move(p));
    }
    run.clear();
  };
  std::uint64_t counter = 0;
  while (!isStop_.load()) {
    for (std::size_t i = 0; i < kBatch; ++i) {
      iovs[i] = iovec{bufs[i].data(), bufs[i].size()};
      msgs[i] = mmsghdr{};
      msgs[i].msg_hdr.msg_name = &froms[i];
      msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int got = ::recvmmsg(listen->fd, msgs.data(), static_cast<unsigned>(kBatch), MSG_WAITFORONE, nullptr);
    if (isStop_.load() || got == 0) {
      break;  // stopped; a shut-down socket reads nothing
    }
    if (got < 0) {
      if (errno != EINTR) {
        log().Errorf(" {} ReadFromUDP error:\n{} \n", String(), errnoText(errno));
      }
      continue;
    }
    queuedKeys.clear();
    for (int k = 0; k < got; ++k) {
      auto& m = msgs[static_cast<std::size_t>(k)];
      if (m.msg_hdr.msg_flags & MSG_TRUNC) {
        // Passing on a cut datagram would corrupt it; drop it and say why.
        log().Errorf("[{}] UDP包最大长度设置过小,请重新设置", GetKey());
        continue;
      }
      const auto& from = froms[static_cast<std::size_t>(k)];
      auto* sa = reinterpret_cast<const sockaddr*>(&from);
      std::string remote = sockaddrText(sa, m.msg_hdr.msg_namelen);
      if (!SafeCheck(remote)) {
        log().Warnf("[{}]新连接 [{}]安全检查未通过", GetKey(), remote);
        continue;
      }
      std::string key(reinterpret_cast<const char*>(&from), m.msg_hdr.msg_namelen);
      std::shared_ptr<Session> session = runSession && !run.empty() && key == run.front().key ? runSession : findSession(key);
      if (!session) {
        log().Infof("[{}]新连接 [{}]安全检查通过", GetKey(), remote);
      }
      PacketQueue::Packet p;
      p.data = GetBuf(m.msg_len);
      std::memcpy(p.data.data(), bufs[static_cast<std::size_t>(k)].data(), m.msg_len);
      p.remoteAddr = from;
      p.remoteLen = m.msg_hdr.msg_namelen;
      p.key = std::move(key);
      const bool queuedBefore = std::find(queuedKeys.begin(), queuedKeys.end(), p.key) != queuedKeys.end();
      if (direct && session && !session->closed.load() && !queuedBefore) {
        if (session != runSession) {
          flushRun();
          runSession = session;
        }
        run.push_back(std::move(p));
        continue;
      }
      if (!queuedBefore) {
        queuedKeys.push_back(p.key);
      }
      pending[counter % queues.size()].push_back(std::move(p));
      ++counter;
    }
    flushRun();
    runSession.reset();
    bool open = true;
    for (std::size_t q = 0; q < queues.size(); ++q) {
      if (!pending[q].empty() && !queues[q]->PushBatch(pending[q])) {
        open = false;
      }
    }
    if (!open) {
      break;
    }
  }
  for (auto& b : bufs) {
    PutBuf(std::move(b));
  }
}

std::shared_ptr<UDPProxy::Session> UDPProxy::openSession(const std::string& target) {
  auto [host, port] = splitTarget(target);
  auto resolved = resolveUdp(host, port, AF_UNSPEC, false);
  if (!resolved) {
    log().Errorf("[{}]UDP端口转发目标地址[{}]解析出错:{}", GetKey(), target, resolved.error().message());
    return nullptr;
  }
  auto* sa = reinterpret_cast<const sockaddr*>(&resolved->addr);
  int fd = ::socket(sa->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    log().Errorf("[{}]UDP端口转发目标地址[{}]连接出错:{}", GetKey(), target, errnoText(errno));
    return nullptr;
  }
  auto conn = std::make_shared<Fd>(fd);
  if (::connect(fd, sa, resolved->len) != 0) {
    log().Errorf("[{}]UDP端口转发目标地址[{}]连接出错:{}", GetKey(), target, errnoText(errno));
    return nullptr;
  }
  setBuffers(fd, kSocketBuffer);
  return std::make_shared<Session>(conn);
}

void UDPProxy::sendRun(const std::shared_ptr<Session>& session, std::vector<PacketQueue::Packet>& run,
                       bool dontWait) {
  if (run.empty()) {
    return;
  }
  session->lastTime.store(nowNanos());
  std::vector<mmsghdr> msgs(run.size());
  std::vector<iovec> iovs(run.size());
  for (std::size_t i = 0; i < run.size(); ++i) {
    iovs[i] = iovec{run[i].data.data(), run[i].data.size()};
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  std::size_t sent = 0;
  while (sent < run.size()) {
    int n = ::sendmmsg(session->targetConn->fd, msgs.data() + sent, static_cast<unsigned>(run.size() - sent),
                       dontWait ? MSG_DONTWAIT : 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && dontWait && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;  // the caller queues the rest
    }
    if (n <= 0) {
      log().Errorf("[{}]转发数据到目标端口出错：{}", GetKey(), errnoText(errno));
      session->Close();
      sent = run.size();  // dropped
      break;
    }
    for (int k = 0; k < n; ++k) {
      ReceiveDataCallback(static_cast<std::int64_t>(run[sent + static_cast<std::size_t>(k)].data.size()));
    }
    sent += static_cast<std::size_t>(n);
  }
  for (std::size_t i = 0; i < sent; ++i) {
    PutBuf(std::move(run[i].data));
  }
  run.erase(run.begin(), run.begin() + static_cast<std::ptrdiff_t>(sent));
}

void UDPProxy::Forwarder(std::shared_ptr<PacketQueue> queue, std::shared_ptr<Fd> listen,
                         std::shared_ptr<PacketQueue> reply, std::shared_ptr<SessionLoop> loop) {
  const bool shortMode = ReadFromTargetOnce();
  std::vector<PacketQueue::Packet> batch;
  std::vector<PacketQueue::Packet> run;
  while (queue->PopBatch(batch, kBatch)) {
    // Consecutive packets for the same session leave in one sendmmsg().
    std::shared_ptr<Session> runSession;
    for (auto& p : batch) {
      std::shared_ptr<Session> session;
      if (!shortMode) {
        session = runSession && !run.empty() && p.key == run.front().key ? runSession : findSession(p.key);
        if (session && session->closed.load()) {
          session.reset();  // on its way out: a new session takes its place
        }
      }
      if (!session) {
        sendRun(runSession, run, false);
        run.clear();
        runSession.reset();
        startSession(p, shortMode, listen, reply, loop);
        continue;
      }
      if (session != runSession) {
        if (runSession) {
          sendRun(runSession, run, false);
        }
        run.clear();
        runSession = session;
      }
      run.push_back(std::move(p));
    }
    if (runSession) {
      sendRun(runSession, run, false);
    }
    run.clear();
    batch.clear();
    queue->Done();
  }
}

void UDPProxy::startSession(PacketQueue::Packet& p, bool shortMode, const std::shared_ptr<Fd>& listen,
                            const std::shared_ptr<PacketQueue>& reply, const std::shared_ptr<SessionLoop>& loop) {
  if (auto err = CheckReadTargetDataTaskLimit()) {
    log().Warnf("[{}]转发中止：{}", GetKey(), err.message());
    return;
  }
  auto session = openSession(GetTargetAddress());
  if (!session) {
    return;
  }
  std::shared_ptr<Session> replaced;
  {
    std::lock_guard lock(sessionsMutex_);
    // Checked under the map's lock: once StopProxy has emptied the map no session may join.
    if (isStop_.load()) {
      return;
    }
    if (!shortMode) {
      replaced = std::exchange(targetConnectSessions_[p.key], session);
    }
    liveSessions_.insert(session);
  }
  if (replaced && replaced != session) {
    replaced->Close();  // its reader ends and lets go of the socket
  }
  // The first datagram must be on its way before the reader starts.
  std::string key = p.key;
  auto addr = p.remoteAddr;
  auto len = p.remoteLen;
  std::vector<PacketQueue::Packet> first;
  first.push_back(std::move(p));
  sendRun(session, first, false);
  if (session->closed.load()) {
    // No reader will ever remove it: the client's next datagram must find no session.
    dropSession(key, session);
    return;
  }
  // Counted here rather than inside the reader, so a burst cannot outrun the limit.
  AddCurrentConnections(1);
  bool started = ensureSessionLoop(loop, listen, reply) && startReader(loop, key, addr, len, session);
  if (!started) {
    dropSession(key, session);
    AddCurrentConnections(-1);
  }
}

void UDPProxy::dropSession(const std::string& key, const std::shared_ptr<Session>& session) {
  {
    std::lock_guard lock(sessionsMutex_);
    if (auto it = targetConnectSessions_.find(key); it != targetConnectSessions_.end() && it->second == session) {
      targetConnectSessions_.erase(it);
    }
    liveSessions_.erase(session);
  }
  session->Close();
}

void UDPProxy::sendReplies(const Fd& listen, std::vector<PacketQueue::Packet>& batch, bool dontWait) {
  std::vector<mmsghdr> msgs(batch.size());
  std::vector<iovec> iovs(batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    iovs[i] = iovec{batch[i].data.data(), batch[i].data.size()};
    msgs[i].msg_hdr.msg_name = &batch[i].remoteAddr;
    msgs[i].msg_hdr.msg_namelen = batch[i].remoteLen;
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  std::size_t done = 0;
  while (done < batch.size()) {
    int n = ::sendmmsg(listen.fd, msgs.data() + done, static_cast<unsigned>(batch.size() - done),
                       dontWait ? MSG_DONTWAIT : 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && dontWait && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;  // the caller queues the rest
    }
    if (n <= 0 && isStop_.load()) {
      break;  // the listening socket was shut down: the rest goes nowhere either
    }
    if (n <= 0) {
      // This datagram failed; report it and go on with the rest.
      log().Errorf("[{}]转发目标端口数据到远程端口出错：{}", GetKey(), errnoText(errno));
      PutBuf(std::move(batch[done].data));
      ++done;
      continue;
    }
    for (std::size_t k = done; k < done + static_cast<std::size_t>(n); ++k) {
      SendDataCallback(static_cast<std::int64_t>(batch[k].data.size()));
      PutBuf(std::move(batch[k].data));
    }
    done += static_cast<std::size_t>(n);
  }
  batch.erase(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(done));
}

bool UDPProxy::ensureSessionLoop(const std::shared_ptr<SessionLoop>& loop, const std::shared_ptr<Fd>& listen,
                                 const std::shared_ptr<PacketQueue>& reply) {
  std::lock_guard lock(loop->mu);
  if (loop->started) {
    return true;
  }
  if (loop->epfd < 0) {
    loop->epfd = ::epoll_create1(EPOLL_CLOEXEC);
  }
  if (loop->epfd >= 0 && loop->wakefd < 0) {
    loop->wakefd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    if (loop->wakefd >= 0 && ::epoll_ctl(loop->epfd, EPOLL_CTL_ADD, loop->wakefd, &ev) != 0) {
      ::close(loop->wakefd);
      loop->wakefd = -1;
    }
  }
  if (loop->epfd < 0 || loop->wakefd < 0) {
    log().Errorf("[{}]无法启动任务:{}", GetKey(), errnoText(errno));
    return false;
  }
  auto self = std::static_pointer_cast<UDPProxy>(shared_from_this());
  // The loop gets the listening socket and the reply queue through its task only, so they are
  // let go when it ends (the port must be free once StopProxy returns).
  loop->started = startTask([self, loop, listen, reply] { self->runSessionLoop(loop, listen, reply); });
  return loop->started;
}

bool UDPProxy::startReader(const std::shared_ptr<SessionLoop>& loop, std::string key, const sockaddr_storage& remoteAddr,
                           socklen_t remoteLen, std::shared_ptr<Session> session) {
  auto reader = std::make_shared<Reader>();
  reader->key = std::move(key);
  reader->remoteAddr = remoteAddr;
  reader->remoteLen = remoteLen;
  reader->session = std::move(session);
  const bool shortMode = ReadFromTargetOnce();
  if (shortMode) {
    reader->deadline = nowNanos() + std::chrono::duration_cast<std::chrono::nanoseconds>(timings_.udpShortReadWait).count();
  }
  {
    // StopProxy waits for readers as for tasks.
    std::lock_guard lock(tasksMutex_);
    ++liveTasks_;
  }
  std::unique_lock lock(loop->mu);
  epoll_event ev{};
  ev.events = EPOLLIN;  // level-triggered: a ready socket left unread is reported again
  ev.data.ptr = reader.get();
  // Registered under the loop's lock, so the loop never sees an event or a deadline of a
  // reader it does not hold yet.
  if (::epoll_ctl(loop->epfd, EPOLL_CTL_ADD, reader->session->targetConn->fd, &ev) != 0) {
    int err = errno;
    lock.unlock();
    log().Errorf("[{}]无法启动任务:{}", GetKey(), errnoText(err));
    taskEnded();
    return false;
  }
  loop->readers.emplace(reader.get(), reader);
  if (shortMode) {
    const bool first = loop->deadlines.empty();
    loop->deadlines.push_back(reader);
    if (first) {
      loop->Wake();  // it may be waiting without a deadline
    }
  }
  return true;
}

void UDPProxy::endReader(SessionLoop& loop, Reader& reader, const std::string& errorText) {
  reader.ended = true;
  const int fd = reader.session->targetConn->fd;
  (void)::epoll_ctl(loop.epfd, EPOLL_CTL_DEL, fd, nullptr);
  const std::string peer = socketName(fd, true);
  const std::string local = socketName(fd, false);
  if (!errorText.empty()) {
    log().Errorf("[{}]targetConn ReadFromUDP error:read udp {}->{}: {}", GetKey(), local, peer, errorText);
  }
  // A reader that ends for any reason also frees its socket.
  dropSession(reader.key, reader.session);
  reader.session.reset();
  AddCurrentConnections(-1);
  log().Infof("[{}]目标地址[{}]关闭连接[{}]", GetKey(), peer, local);
  loop.finished.push_back(&reader);
  taskEnded();
}

void UDPProxy::handlerDataFromTargetAddress(SessionLoop& loop, Reader& reader, std::vector<Buf>& bufs,
                                            const Fd& listen, PacketQueue& reply) {
  const bool shortMode = ReadFromTargetOnce();
  Session& session = *reader.session;
  if (session.closed.load()) {
    endReader(loop, reader, "");
    return;
  }
  // Short mode wants exactly one reply; otherwise every reply already waiting is taken at once
  // (level-triggered: whatever is left is reported again on the next round).
  const std::size_t batchSize = shortMode ? 1 : kBatch;
  const auto size = static_cast<std::size_t>(GetUDPPacketSize());
  if (bufs.empty() || bufs.front().size() != size) {
    bufs.clear();
    for (std::size_t i = 0; i < kBatch; ++i) {
      bufs.push_back(Buf(size));
    }
  }
  std::array<mmsghdr, kBatch> msgs{};
  std::array<iovec, kBatch> iovs{};
  for (std::size_t i = 0; i < batchSize; ++i) {
    iovs[i] = iovec{bufs[i].data(), bufs[i].size()};
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  int got = ::recvmmsg(session.targetConn->fd, msgs.data(), static_cast<unsigned>(batchSize), MSG_DONTWAIT, nullptr);
  if (session.closed.load()) {
    endReader(loop, reader, "");  // woken by the close
    return;
  }
  if (got < 0) {
    int err = errno;
    if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK) {
      return;
    }
    endReader(loop, reader, errnoText(err));
    return;
  }
  std::vector<PacketQueue::Packet> replies;
  replies.reserve(static_cast<std::size_t>(got));
  for (int k = 0; k < got; ++k) {
    const auto n = msgs[static_cast<std::size_t>(k)].msg_len;
    PacketQueue::Packet p;
    p.data = GetBuf(n);
    std::memcpy(p.data.data(), bufs[static_cast<std::size_t>(k)].data(), n);
    p.remoteAddr = reader.remoteAddr;
    p.remoteLen = reader.remoteLen;
    replies.push_back(std::move(p));
  }
  // While the reply queue is idle the replies leave at once (never waiting for room);
  // otherwise, or for what the socket cannot take now, they queue behind the others.
  if (reply.TryClaim()) {
    sendReplies(listen, replies, /*dontWait=*/true);
    reply.Done();
  }
  if (!replies.empty() && reply.TryPushBatch(replies) == PacketQueue::Offer::Closed) {
    endReader(loop, reader, "");
    return;
  }
  if (shortMode) {
    endReader(loop, reader, "");
  }
}

void UDPProxy::runSessionLoop(std::shared_ptr<SessionLoop> loop, std::shared_ptr<Fd> listen,
                              std::shared_ptr<PacketQueue> reply) {
  std::array<epoll_event, kBatch> events{};
  std::vector<Buf> bufs;  // the read buffers every session shares
  std::vector<std::shared_ptr<Reader>> expired;
  for (;;) {
    int timeout = -1;
    {
      std::lock_guard lock(loop->mu);
      if (!loop->deadlines.empty()) {
        auto left = loop->deadlines.front()->deadline - nowNanos();
        timeout = left <= 0 ? 0 : static_cast<int>((left + 999999) / 1000000);
      }
    }
    if (isStop_.load()) {
      // Stopping: look again soon whether every other task has ended.
      timeout = timeout < 0 ? 10 : std::min(timeout, 10);
    }
    int n = ::epoll_wait(loop->epfd, events.data(), static_cast<int>(events.size()), timeout);
    if (n < 0 && errno != EINTR) {
      log().Errorf("[{}]epoll_wait: {}", GetKey(), errnoText(errno));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (int i = 0; i < n; ++i) {
      auto* reader = static_cast<Reader*>(events[static_cast<std::size_t>(i)].data.ptr);
      if (reader == nullptr) {
        std::uint64_t count = 0;
        (void)!::read(loop->wakefd, &count, sizeof count);
      } else if (!reader->ended) {
        handlerDataFromTargetAddress(*loop, *reader, bufs, *listen, *reply);
      }
    }
    {
      std::lock_guard lock(loop->mu);
      const auto now = nowNanos();
      while (!loop->deadlines.empty() && loop->deadlines.front()->deadline <= now) {
        expired.push_back(std::move(loop->deadlines.front()));
        loop->deadlines.pop_front();
      }
    }
    for (auto& reader : expired) {
      if (!reader->ended) {
        endReader(*loop, *reader, "i/o timeout");
      }
    }
    expired.clear();
    if (!loop->finished.empty()) {
      std::lock_guard lock(loop->mu);
      for (auto* reader : loop->finished) {
        loop->readers.erase(reader);
      }
      loop->finished.clear();
    }
    if (isStop_.load()) {
      // Readers and forwarders count as tasks: once this loop is the last one, no session is
      // left and none can be added.
      std::lock_guard lock(tasksMutex_);
      if (liveTasks_ == 1) {
        break;
      }
    }
  }
}

void UDPProxy::replyDataToRemotAddress(std::shared_ptr<Fd> listen, std::shared_ptr<PacketQueue> queue) {
  std::vector<PacketQueue::Packet> batch;
  while (queue->PopBatch(batch, kBatch)) {
    sendReplies(*listen, batch, /*dontWait=*/false);
    batch.clear();
    queue->Done();
  }
}

void UDPProxy::CheckTargetUDPConnectSessions() {
  for (;;) {
    {
      std::unique_lock lock(sweepMutex_);
      if (sweepWake_.wait_for(lock, timings_.udpSweepInterval, [&] { return isStop_.load(); })) {
        return;
      }
    }
    std::vector<std::shared_ptr<Session>> expired;
    const auto now = nowNanos();
    const auto idle = std::chrono::duration_cast<std::chrono::nanoseconds>(timings_.udpSessionIdle).count();
    {
      std::lock_guard lock(sessionsMutex_);
      // Looks at the map rather than the live count: a session whose first send failed has no
      // reader and would otherwise never leave.
      for (auto it = targetConnectSessions_.begin(); it != targetConnectSessions_.end();) {
        if (now - it->second->lastTime.load() >= idle) {
          expired.push_back(it->second);
          it = targetConnectSessions_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& s : expired) {
      s->Close();
    }
  }
}

void UDPProxy::StopProxy() {
  std::lock_guard lock(listenConnMutex_);
  stopLocked();
}

void UDPProxy::stopLocked() {
  {
    std::lock_guard sweepLock(sweepMutex_);
    isStop_.store(true);
  }
  sweepWake_.notify_all();
  if (listenConn_) {
    listenConn_->Shutdown();
    listenConn_.reset();
  }
  if (replyCh_) {
    replyCh_->Close();
  }
  for (auto& q : relayChs_) {
    q->Close();
  }
  std::vector<std::shared_ptr<Session>> sessions;
  {
    // Sessions join under this lock only while isStop_ is clear, so none can follow.
    std::lock_guard sessionsLock(sessionsMutex_);
    for (auto& [key, s] : targetConnectSessions_) {
      sessions.push_back(s);
    }
    targetConnectSessions_.clear();
    sessions.insert(sessions.end(), liveSessions_.begin(), liveSessions_.end());
    liveSessions_.clear();
  }
  for (auto& s : sessions) {
    s->Close();
  }
  sessions.clear();
  if (sessionLoop_) {
    // With no session left to wake it, the loop must still notice the stop.
    std::lock_guard loopLock(sessionLoop_->mu);
    if (sessionLoop_->started) {
      sessionLoop_->Wake();
    }
  }
  {
    // Every task is awake now; once they have ended no socket, reader or count is left, and
    // the port is free for the next relay.
    std::unique_lock tasksLock(tasksMutex_);
    if (!tasksDone_.wait_for(tasksLock, kStopWait, [&] { return liveTasks_ == 0; })) {
      log().Errorf("[{}]停止时仍有{}个任务未结束", GetKey(), liveTasks_);
    }
  }
  relayChs_.clear();
  replyCh_.reset();
  sessionLoop_.reset();
  log().Infof("[端口转发][关闭][{}]", String());
}

std::shared_ptr<UDPProxy> CreateUDPProxy(std::shared_ptr<RuleLogger> logger, std::string_view type,
                                         std::string_view listenIP, std::vector<std::string> targets,
                                         int listenPort, int targetPort, const RelayRuleOptions& options,
                                         const RelayTimings& timings) {
  return std::make_shared<UDPProxy>(std::move(logger), std::string(type), std::string(listenIP), std::move(targets),
                                    listenPort, targetPort, options, timings);
}

}  // namespace orvel::forward
