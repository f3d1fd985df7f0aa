// The TCP relay's way in: the listening socket (tcp, tcp4 or tcp6), registered on every relay
// loop, and the accept step, which admits each client past the connection limits and the
// safe-mode check and starts its connection on the loop that took it.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/error.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/tcp.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "forward/tcp_internal.h"
#include "net/resolve.h"

namespace orvel::forward {

using asio::ip::tcp;
using tcp_relay::lastError;

namespace {

using Listener = TCPProxy::Listener;

// Connections taken per wake-up, so one busy listener cannot hold its loop for long.
constexpr int kAcceptBatch = 64;
constexpr auto kResourceRetry = std::chrono::milliseconds(10);

std::string addressText(const sockaddr_storage& ss, socklen_t len) {
  tcp::endpoint ep;
  std::memcpy(ep.data(), &ss, std::min<std::size_t>(len, sizeof ss));
  ep.resize(len);
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) {
    return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  }
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

bool isResourceError(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

constexpr std::uint32_t kListenEvents = EPOLLIN | EPOLLEXCLUSIVE;

}  // namespace

void TcpRelayAccess::resume(Listener& l, Listener::OnLoop& on) {
  on.retry = on.loop->NoTimer();
  if (l.stopped || on.key != 0) {
    return;
  }
  on.key = on.loop->Add(l.fd, kListenEvents, &l);
  if (on.key == 0) {
    l.proxy->log().Errorf(" Cannot accept connection due to error {}", lastError().message());
  }
}

void Listener::OnEvents(std::uint64_t key, std::uint32_t /*events*/) {
  RelayLoop* here = RelayLoop::Current();
  for (auto& on : loops) {
    if (on.loop == here && on.key == key) {
      TcpRelayAccess::accept(*this, on);
      return;
    }
  }
}

void TcpRelayAccess::accept(Listener& l, Listener::OnLoop& on) {
  auto& self = l.proxy;
  for (int i = 0; i < kAcceptBatch && !l.stopped; ++i) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(l.fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      const int err = errno;
      if (err == EINTR || err == ECONNABORTED) {
        continue;
      }
      if (err == EAGAIN || err == EWOULDBLOCK) {
        return;
      }
      self->log().Errorf(" Cannot accept connection due to error {}", std::error_code(err, std::system_category()).message());
      if (isResourceError(err)) {
        // Out of descriptors: the listener stays ready, so this loop would only spin until one
        // is freed. It leaves the loop for a moment (other loops may still take connections).
        on.loop->Remove(l.fd, on.key);
        on.key = 0;
        // The stop cancels this timer on its loop before the listener is let go.
        on.retry = on.loop->AddTimer(kResourceRetry, [&l, &on] { resume(l, on); });
      }
      return;
    }
    std::string remote = addressText(ss, len);
    {
      // Checked and counted as one step: loops accept for this relay in parallel.
      std::lock_guard admit(self->admitMutex_);
      if (auto err = self->CheckConnectionsLimit()) {
        self->log().Warnf("[{}]超出最大连接数限制,不再接受新连接:{}", self->GetKey(), err.message());
        self->RuleCounters().refusedByLimit.Inc();
        ::close(fd);
        continue;
      }
      if (!self->SafeCheck(remote)) {
        self->log().Warnf("[{}]新连接 [{}]安全检查未通过", self->GetKey(), remote);
        ::close(fd);
        continue;
      }
      self->AddCurrentConnections(1);
    }
    self->log().Infof("[{}]新连接[{}]安全检查通过", self->GetKey(), remote);
    auto c = std::make_shared<Conn>(*on.loop, self, remote, fd);
    {
      std::lock_guard lock(self->connMapMutex_);
      self->connMap_[remote] = c;
    }
    self->RuleCounters().accepted.Inc();
    // A client that vanishes without a FIN or RST (gone behind a NAT) is found by keep-alive
    // instead of holding its two sockets and its count for ever. Usually inherited from the
    // listener; set here only where the listener could not take it.
    if (!l.inherits) {
      if (auto kec = SetTCPKeepAlive(fd, self->timings_)) {
        self->log().Warnf("[{}]无法开启TCP保活[{}]:{}", self->GetKey(), remote, kec.message());
      }
      const int one = 1;
      (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    start(c);
  }
}

std::error_code TcpRelayAccess::listen(TCPProxy& p, Listener& l) {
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
      // A listen name is looked up on the caller's thread (StartProxy), not a relay loop.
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
  // Never inherited by the core or a host tool we start, where it would keep the port bound.
  int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0 && p.GetListenIP().empty() && !only6) {
    ep = tcp::endpoint(tcp::v4(), ep.port());  // host without IPv6
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  }
  if (fd < 0) {
    return lastError();
  }
  const int on = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (ep.protocol() == tcp::v6()) {
    const int v6only = only6 ? 1 : 0;
    (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  if (::bind(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    ec = lastError();
    ::close(fd);
    return ec;
  }
  // Accepted sockets inherit these, which saves five system calls per connection. The relay
  // writes what each read brought; with Nagle a request written in two parts would have its
  // second part held until the first is acknowledged, which the receiver delays (~40 ms).
  l.inherits = !SetTCPKeepAlive(fd, p.timings_) && ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
  l.fd = fd;
  return {};
}

}  // namespace orvel::forward
