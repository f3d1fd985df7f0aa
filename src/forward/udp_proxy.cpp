// The UDP relay's life: settings, start (socket, queues, tasks), the idle-session sweeper and
// stop. The data path is in udp_listener.cpp and udp_session_loop.cpp.
#include "forward/udp_proxy.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <cerrno>
#include <exception>
#include <functional>
#include <thread>

#include "forward/udp_internal.h"
#include "util/task.h"

namespace orvel::forward {
namespace {

using udp::errnoText;
using udp::kDefaultUDPPackageSize;
using udp::kMaxUDPPackageSize;
using udp::kQueueCapacity;
using udp::kSocketBuffer;
using udp::nowNanos;
using udp::resolveUdp;
using udp::setBuffers;

// How long StopProxy waits for the relay's tasks to end. They are all woken at once (closed
// queues, shut-down sockets), so this is only reached when something is badly stuck.
constexpr auto kStopWait = std::chrono::seconds(10);

}  // namespace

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
  if (n == 1) {
    // The session loop listens too (see udp_proxy.h).
    started = started && ensureSessionLoop(sessionLoop_, listen, replyCh_, relayChs_);
  } else {
    for (int i = 0; i < n && started; ++i) {
      started = startTask([self, listen, queues = relayChs_] { self->ListenHandler(listen, queues); });
    }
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
