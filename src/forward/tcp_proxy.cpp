// TCPProxy itself: construction, status, the connection limits, and start and stop.
#include "forward/tcp_proxy.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <fmt/format.h>

#include <future>
#include <mutex>

#include "forward/relay_context.h"
#include "forward/tcp_internal.h"

namespace orvel::forward {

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
  auto l = std::make_shared<Listener>(RelayIoContext());
  if (auto ec = TcpRelayAccess::listen(*this, l->acceptor)) {
    if (ec == asio::error::address_in_use) {
      log().Errorf("监听IP端口[{}]已被占用,proxy[{}]启动失败", GetListentAddress(), String());
    } else {
      log().Errorf("Cannot start proxy[{}]:listen {} {}: {}", String(), GetProxyType(), GetListentAddress(),
                   ec.message());
    }
    return;
  }
  listenConn_ = l;
  log().Infof("[端口转发][开启][{}]", String());
  auto self = std::static_pointer_cast<TCPProxy>(shared_from_this());
  asio::co_spawn(l->strand, TcpRelayAccess::acceptLoop(self, l), asio::detached);
}

void TCPProxy::StopProxy() {
  std::lock_guard lock(listenConnMutex_);
  if (!listenConn_) {
    log().Infof("[端口转发][关闭][{}]", String());
    return;
  }
  auto l = std::move(listenConn_);
  listenConn_.reset();
  // The acceptor belongs to its strand; close it there and wait, so the port is free on return.
  std::promise<void> closed;
  asio::dispatch(l->strand, [&] {
    std::error_code ignored;
    l->acceptor.close(ignored);
    closed.set_value();
  });
  closed.get_future().wait();
  {
    std::lock_guard mapLock(connMapMutex_);
    for (auto& [remote, c] : connMap_) {
      c->closeLater(c);
    }
    connMap_.clear();
  }
  log().Infof("[端口转发][关闭][{}]", String());
}

}  // namespace orvel::forward
