// The TCP relay's way in: the listening socket (tcp, tcp4 or tcp6) and the accept loop, which
// admits each client past the connection limits and the safe-mode check and starts its task.
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "forward/relay_context.h"
#include "forward/tcp_internal.h"
#include "net/resolve.h"

namespace orvel::forward {

using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;
using tcp_relay::lastError;
using tcp_relay::openCloexec;

namespace {

using Listener = TCPProxy::Listener;

std::string addressText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) {
    return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  }
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

bool isClosedError(const std::error_code& ec) {
  return ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor;
}

bool isResourceError(const std::error_code& ec) {
  // Asio reports system errors in its own category; compare the errno values.
  const int v = ec.value();
  return ec.category() == asio::error::get_system_category() &&
         (v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM);
}

// accept4 with close-on-exec (asio's accept has no such flag); the listening socket is
// non-blocking, so a connection that vanished before the call never stalls the thread.
awaitable<std::error_code> acceptCloexec(Listener& l, tcp::socket& sock, tcp::endpoint& peer) {
  for (;;) {
    std::error_code ec;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(l.acceptor.native_handle(), reinterpret_cast<sockaddr*>(&ss), &len,
                       SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      std::memcpy(peer.data(), &ss, std::min<std::size_t>(len, sizeof ss));
      peer.resize(len);
      sock.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
      if (ec) {
        ::close(fd);
      }
      co_return ec;
    }
    if (errno == EINTR || errno == ECONNABORTED) {
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      co_return lastError();
    }
    co_await l.acceptor.async_wait(tcp::acceptor::wait_read, asio::redirect_error(use_awaitable, ec));
    if (ec) {
      co_return ec;
    }
  }
}

}  // namespace

awaitable<void> TcpRelayAccess::acceptLoop(std::shared_ptr<TCPProxy> self, std::shared_ptr<Listener> l) {
  for (;;) {
    std::error_code ec;
    auto strand = RelayIoContext().get_executor();
    tcp::socket sock(strand);
    tcp::endpoint peer;
    ec = co_await acceptCloexec(*l, sock, peer);
    if (ec) {
      if (isClosedError(ec) || !l->acceptor.is_open()) {
        co_return;
      }
      self->log().Errorf(" Cannot accept connection due to error {}", ec.message());
      if (isResourceError(ec)) {
        // Out of descriptors: retrying at once would only spin until one is freed.
        asio::steady_timer t(l->strand, std::chrono::milliseconds(10));
        co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
      }
      continue;
    }
    std::string remote = addressText(peer);
    if (auto err = self->CheckConnectionsLimit()) {
      self->log().Warnf("[{}]超出最大连接数限制,不再接受新连接:{}", self->GetKey(), err.message());
      self->RuleCounters().refusedByLimit.Inc();
      sock.close(ec);
      continue;
    }
    if (!self->SafeCheck(remote)) {
      self->log().Warnf("[{}]新连接 [{}]安全检查未通过", self->GetKey(), remote);
      sock.close(ec);
      continue;
    }
    self->log().Infof("[{}]新连接[{}]安全检查通过", self->GetKey(), remote);
    auto c = std::make_shared<Conn>(strand, std::move(sock));
    {
      std::lock_guard lock(self->connMapMutex_);
      self->connMap_[remote] = c;
    }
    self->AddCurrentConnections(1);
    self->RuleCounters().accepted.Inc();
    // A client that vanishes without a FIN or RST (gone behind a NAT) is found by keep-alive
    // instead of holding its two sockets and its count for ever.
    if (auto kec = SetTCPKeepAlive(c->client.native_handle(), self->timings_)) {
      self->log().Warnf("[{}]无法开启TCP保活[{}]:{}", self->GetKey(), remote, kec.message());
    }
    asio::co_spawn(c->strand, handle(self, c, remote), asio::detached);
  }
}

std::error_code TcpRelayAccess::listen(TCPProxy& p, tcp::acceptor& acceptor) {
  std::error_code ec;
  const std::string& type = p.GetProxyType();
  const bool only4 = type == "tcp4";
  const bool only6 = type == "tcp6";
  tcp::endpoint ep;
  if (p.GetListenIP().empty()) {
    ep = tcp::endpoint(only4 ? tcp::v4() : tcp::v6(), static_cast<unsigned short>(p.GetListenPort()));
  } else {
    auto addr = asio::ip::make_address(p.GetListenIP(), ec);
    if (ec) {
      // A listen name is looked up on the caller's thread (StartProxy), not a relay thread.
      net::ResolveOptions options;
      options.family = only4 ? AF_INET : only6 ? AF_INET6 : AF_UNSPEC;
      auto found = net::Resolve(p.GetListenIP(), static_cast<std::uint16_t>(p.GetListenPort()), options);
      if (!found.ok()) {
        return asio::error::host_not_found;
      }
      tcp::endpoint resolved;
      std::memcpy(resolved.data(), found->front().sa(), found->front().len);
      resolved.resize(found->front().len);
      addr = resolved.address();
      ec = {};
    }
    if ((only4 && !addr.is_v4()) || (only6 && !addr.is_v6())) {
      return std::make_error_code(std::errc::address_family_not_supported);
    }
    ep = tcp::endpoint(addr, static_cast<unsigned short>(p.GetListenPort()));
  }
  ec = openCloexec(acceptor, ep.protocol(), SOCK_NONBLOCK);
  if (ec && p.GetListenIP().empty() && !only6) {
    ep = tcp::endpoint(tcp::v4(), ep.port());  // host without IPv6
    ec = openCloexec(acceptor, ep.protocol(), SOCK_NONBLOCK);
  }
  if (ec) {
    return ec;
  }
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ep.protocol() == tcp::v6()) {
    acceptor.set_option(asio::ip::v6_only(only6), ec);
  }
  acceptor.bind(ep, ec);
  if (!ec) {
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    std::error_code ignored;
    acceptor.close(ignored);
  }
  return ec;
}

}  // namespace orvel::forward
