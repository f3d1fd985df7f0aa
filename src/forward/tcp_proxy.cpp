// TCPProxy itself: construction, status, the connection limits, and start and stop.
#include "forward/tcp_proxy.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <fmt/format.h>

#include <latch>
#include <mutex>

#include "forward/tcp_internal.h"

namespace orvel::forward {

// Holds a relay's limits and switches its listening socket on and off. A start opens the socket,
// then posts its registration to every relay loop and waits for them; a stop posts the removal the
// same way, and only then closes the socket and asks the live connections to close.
// listenConnMutex_ is held through a whole start or stop, so the two never overlap, and a non-null
// listenConn_ marks the relay as started.
TCPProxy::TCPProxy(std::shared_ptr<RuleLogger> logger, std::string type, std::string listenIP,
                   std::vector<std::string> targets, int listenPort, int targetPort,
                   const RelayRuleOptions& options, const RelayTimings& timings)
    : TCPUDPProxyCommonConf(std::move(logger), std::move(type), std::move(listenIP), std::move(targets),
                            listenPort, targetPort, options.SafeMode),
      timings_(timings) {
  SetMaxConnections(options.SingleProxyMaxTCPConnections);
}

TCPProxy::~TCPProxy() = default;

std::string TCPProxy::GetStatus() const {
  return fmt::format("{}\nactivity connections:[{}]", String(), GetCurrentConnections());
}

bool TCPProxy::Listening() const {
  std::lock_guard lock(const_cast<std::mutex&>(listenConnMutex_));
  return listenConn_ != nullptr;
}

// Reaching a maximum already refuses: with a maximum of 100, a count of 99 admits one more and 100
// does not. The accept step calls this under admitMutex_ and raises the count before letting go.
Error TCPProxy::CheckConnectionsLimit() const {
  if (GlobalTCPConnections() >= kGlobalMaxTCPConnections) {
    return Error(fmt::format("超出TCP最大总连接数[{}]限制", kGlobalMaxTCPConnections));
  }
  if (GetCurrentConnections() >= GetMaxConnections()) {
    return Error(fmt::format("超出单端口TCP最大连接数[{}]限制", GetMaxConnections()));
  }
  return {};
}

void TCPProxy::StartProxy() {
  std::lock_guard lock(listenConnMutex_);
  if (listenConn_) {
    log().Warnf("proxy {} is started", String());
    return;
  }
  auto l = std::make_shared<Listener>();
  if (auto ec = TcpRelayAccess::listen(*this, *l)) {
    if (ec == std::errc::address_in_use) {
      log().Errorf("监听IP端口[{}]已被占用,proxy[{}]启动失败", GetListentAddress(), String());
    } else {
      log().Errorf("Cannot start proxy[{}]:listen {} {}: {}", String(), GetProxyType(), GetListentAddress(),
                   ec.message());
    }
    return;
  }
  // Set before any loop registers, because accepting goes through l->proxy. The proxy must already
  // be owned by a shared_ptr, or shared_from_this() throws.
  l->proxy = std::static_pointer_cast<TCPProxy>(shared_from_this());
  const auto& loops = RelayLoops();
  l->loops.resize(loops.size());
  // Registered on each loop by that loop, so no loop sees the listener before it is complete.
  std::latch registered(static_cast<std::ptrdiff_t>(loops.size()));
  for (std::size_t i = 0; i < loops.size(); ++i) {
    l->loops[i].loop = loops[i];
    l->loops[i].retry = loops[i]->NoTimer();
    loops[i]->Post([l, i, &registered] {
      auto& on = l->loops[i];
      // Each connection wakes one loop, not all of them.
      on.key = on.loop->Add(l->fd, EPOLLIN | EPOLLEXCLUSIVE, l.get());
      if (on.key == 0) {
        l->proxy->log().Errorf(" Cannot accept connection due to error {}", tcp_relay::lastError().message());
      }
      // Counted down after a failed Add too, or the wait below would never end.
      registered.count_down();
    });
  }
  registered.wait();
  listenConn_ = l;
  log().Infof("[端口转发][开启][{}]", String());
}

void TCPProxy::StopProxy() {
  std::lock_guard lock(listenConnMutex_);
  if (!listenConn_) {
    log().Infof("[端口转发][关闭][{}]", String());
    return;
  }
  auto l = std::move(listenConn_);
  listenConn_.reset();
  // Set before the posts, so an accept batch already running ends at its next turn.
  l->stopped = true;
  // Each loop lets go of the listener itself and the socket closes once all have, so the
  // port is free on return and no loop accepts after it.
  std::latch released(static_cast<std::ptrdiff_t>(l->loops.size()));
  for (auto& on : l->loops) {
    on.loop->Post([l, &on, &released] {
      on.loop->CancelTimer(on.retry);
      on.retry = on.loop->NoTimer();
      // The key is 0 if this loop had paused accepting or never registered.
      if (on.key != 0) {
        on.loop->Remove(l->fd, on.key);
        on.key = 0;
      }
      released.count_down();
    });
  }
  released.wait();
  ::close(l->fd);
  l->fd = -1;
  // Breaks the ownership cycle: the proxy held the listener and the listener held the proxy.
  l->proxy.reset();
  {
    // No loop accepts any more, so the map gains no entries. Each posted close holds its
    // connection, which therefore outlives the clear().
    std::lock_guard mapLock(connMapMutex_);
    for (auto& [remote, c] : connMap_) {
      c->CloseLater();
    }
    connMap_.clear();
  }
  log().Infof("[端口转发][关闭][{}]", String());
}

}  // namespace orvel::forward
