// One accepted TCP connection's course: its target dialled within the connect bound (names
// looked up off the relay thread), the two-way relay, then the clean-up that counts it down.
#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "forward/tcp_internal.h"
#include "net/resolve.h"

namespace orvel::forward {

using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;
using tcp_relay::openCloexec;

namespace {

using Conn = TCPProxy::Conn;

// "host:port" or "[v6]:port" split for the resolver.
std::pair<std::string, std::string> splitHostPort(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) {
    return {address, ""};
  }
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return {host, address.substr(colon + 1)};
}

// The answer of a target look-up, carried back to the relay's strand.
struct Lookup {
  std::vector<net::Endpoint> found;
  std::string error;
};

// Name look-ups block until answered or out of time, so they run on threads of their own.
// Never destroyed, like the relay contexts: a look-up may still end while the process exits.
asio::thread_pool& lookupPool() {
  static auto* pool = new asio::thread_pool(4);
  return *pool;
}

// Looks host up on the look-up pool and completes with the answer on the caller's executor.
template <class Token>
auto asyncLookup(std::string host, std::uint16_t port, net::ResolveOptions options, Token&& token) {
  return asio::async_initiate<Token, void(Lookup)>(
      [](auto handler, std::string host, std::uint16_t port, net::ResolveOptions options) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(lookupPool(), [handler = std::move(handler), work = std::move(work), host = std::move(host), port,
                                  options = std::move(options)]() mutable {
          auto r = net::Resolve(host, port, options);
          Lookup answer = r.ok() ? Lookup{r.value(), ""} : Lookup{{}, r.error().message()};
          auto ex = work.get_executor();
          asio::post(ex, [handler = std::move(handler), answer = std::move(answer)]() mutable {
            std::move(handler)(std::move(answer));
          });
          work.reset();
        });
      },
      token, std::move(host), port, std::move(options));
}

// Opens the target socket close-on-exec with keep-alive already on, so the dialled leg
// carries it from its first packet.
std::error_code openTarget(Conn& c, const tcp& protocol, const RelayTimings& timings) {
  if (auto ec = openCloexec(c.target, protocol)) {
    return ec;
  }
  return SetTCPKeepAlive(c.target.native_handle(), timings);
}

awaitable<std::error_code> dialTarget(std::shared_ptr<Conn> c, const std::string& address,
                                      const RelayTimings& timings) {
  auto [host, port] = splitHostPort(address);
  std::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (!ec) {
    unsigned long p = 0;
    try {
      p = std::stoul(port);
    } catch (...) {
      co_return std::make_error_code(std::errc::invalid_argument);
    }
    tcp::endpoint ep(ip, static_cast<unsigned short>(p));
    if ((ec = openTarget(*c, ep.protocol(), timings))) {
      co_return ec;
    }
    co_await c->target.async_connect(ep, asio::redirect_error(use_awaitable, ec));
    co_return ec;
  }
  unsigned long p = 0;
  try {
    p = std::stoul(port);
  } catch (...) {
    co_return std::make_error_code(std::errc::invalid_argument);
  }
  if (p > 65535) {
    co_return std::make_error_code(std::errc::invalid_argument);
  }
  // A name: looked up on the look-up pool, never on this relay thread; the coroutine
  // resumes on its strand with the answer.
  net::ResolveOptions options;
  options.deadline = std::chrono::steady_clock::now() + timings.tcpConnectTimeout;
  options.stop = c->lookupStop.get_token();
  auto answer = co_await asyncLookup(host, static_cast<std::uint16_t>(p), options, use_awaitable);
  if (c->dialExpired || !c->client.is_open()) {
    co_return asio::error::operation_aborted;  // out of time, or stopped, while resolving
  }
  if (!answer.error.empty()) {
    c->dialError = answer.error;
    co_return asio::error::host_not_found;
  }
  std::vector<tcp::endpoint> results;
  for (const auto& e : answer.found) {
    tcp::endpoint ep;
    std::memcpy(ep.data(), e.sa(), e.len);
    ep.resize(e.len);
    results.push_back(ep);
  }
  // Each address in turn, as asio::async_connect would, on sockets opened close-on-exec.
  ec = asio::error::host_not_found;
  for (const auto& entry : results) {
    std::error_code ignored;
    c->target.close(ignored);
    if (c->dialExpired || !c->client.is_open()) {
      ec = asio::error::operation_aborted;
      break;
    }
    if ((ec = openTarget(*c, entry.protocol(), timings))) {
      continue;
    }
    co_await c->target.async_connect(entry, asio::redirect_error(use_awaitable, ec));
    if (!ec || ec == asio::error::operation_aborted) {
      break;  // connected, or closed by the deadline or a stop: no further address
    }
  }
  co_return ec;
}

// dialTarget within the relay's connect bound: when it passes, the target socket is closed,
// which ends the connect in progress, and the dial reports a time-out.
awaitable<std::error_code> dialWithin(std::shared_ptr<Conn> c, const std::string& address,
                                      const RelayTimings& timings) {
  asio::steady_timer deadline(c->strand, timings.tcpConnectTimeout);
  deadline.async_wait([c](std::error_code ec) {
    // An expired timer's handler may already be queued when cancel() comes: check the state.
    if (!ec && !c->dialDone) {
      c->dialExpired = true;
      c->lookupStop.request_stop();
      std::error_code ignored;
      c->target.close(ignored);
    }
  });
  auto ec = co_await dialTarget(c, address, timings);
  c->dialDone = true;
  deadline.cancel();
  if (c->dialExpired) {
    std::error_code ignored;
    c->target.close(ignored);
    ec = asio::error::timed_out;
  }
  co_return ec;
}

}  // namespace

awaitable<void> TcpRelayAccess::handle(std::shared_ptr<TCPProxy> self, std::shared_ptr<Conn> c, std::string remote) {
  std::string target = self->GetTargetAddress();
  auto ec = co_await dialWithin(c, target, self->timings_);
  if (ec) {
    const std::string why = !c->dialError.empty() && !c->dialExpired ? c->dialError : ec.message();
    StandardLog(fmt::format("{} error:dial tcp {}: {}", self->String(), target, why));
  } else {
    // The relay writes what each read brought. With Nagle, a request its sender wrote in two
    // parts would have its second part held until the first is acknowledged, which the
    // receiver delays (~40 ms).
    std::error_code ignored;
    c->client.set_option(tcp::no_delay(true), ignored);
    c->target.set_option(tcp::no_delay(true), ignored);
    co_await relayData(self, c);
  }
  std::error_code ignored;
  c->target.close(ignored);
  self->AddCurrentConnections(-1);
  {
    std::lock_guard lock(self->connMapMutex_);
    if (auto it = self->connMap_.find(remote); it != self->connMap_.end() && it->second == c) {
      self->connMap_.erase(it);
    }
    self->log().Infof("[{}]{} 断开连接", self->GetKey(), remote);
  }
  c->client.close(ignored);
}

}  // namespace orvel::forward
