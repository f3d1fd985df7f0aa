// One accepted TCP connection's course on its loop: the target dialled within the connect
// bound (names looked up off the loop), the two-way relay, then the clean-up that counts it
// down.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <fmt/format.h>

#include <chrono>

#include "forward/tcp_internal.h"
#include "net/resolve.h"

namespace orvel::forward {

using tcp_relay::lastError;

namespace {

using Conn = TCPProxy::Conn;

// Edge-triggered: each socket is registered once, for both directions, and read or written
// until the kernel says it would wait.
constexpr std::uint32_t kConnEvents = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;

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

// Name look-ups block until answered or out of time, so they run on threads of their own.
// Never destroyed, like the relay loops: a look-up may still end while the process exits.
asio::thread_pool& lookupPool() {
  static auto* pool = new asio::thread_pool(4);
  return *pool;
}

void noteEvents(tcp_relay::Side& side, std::uint32_t events) {
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
    side.readable = true;
  }
  if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
    side.peerClosed = true;
  }
  if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) {
    side.writable = true;
  }
}

void dialFailed(Conn& c, std::error_code ec);
void connectNext(Conn& c);

void relay(Conn& c) {
  using tcp_relay::FlowEnd;
  using tcp_relay::Pump;
  // Either direction ending closes both sockets (no half-close), which ends the other.
  if (Pump(c.up, c.client, c.clientSide, c.target, c.targetSide) == FlowEnd::Ended ||
      Pump(c.down, c.target, c.targetSide, c.client, c.clientSide) == FlowEnd::Ended) {
    c.Close();
  }
}

void connected(Conn& c) {
  c.loop.CancelTimer(c.deadline);
  c.deadline = c.loop.NoTimer();
  c.stage = Conn::Stage::Relaying;
  relay(c);
}

// The connect in progress on c.target ended with events.
void connectEnded(Conn& c, std::uint32_t events) {
  if ((events & (EPOLLERR | EPOLLHUP)) == 0) {
    connected(c);
    return;
  }
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(c.target, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
    err = errno;
  }
  c.dialFailure = std::error_code(err != 0 ? err : ECONNREFUSED, std::system_category());
  c.loop.Remove(c.target, c.targetKey);
  c.targetKey = 0;
  ::close(c.target);
  c.target = -1;
  c.targetSide = {};
  connectNext(c);
}

// Opens the target socket close-on-exec and non-blocking with keep-alive and no-delay already
// on, so the dialled leg carries them from its first packet.
std::error_code openTarget(Conn& c, int family) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) {
    return lastError();
  }
  if (auto ec = SetTCPKeepAlive(fd, c.proxy->timings())) {
    ::close(fd);
    return ec;
  }
  const int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  c.target = fd;
  return {};
}

// Tries the next address; each in turn, as a resolver-driven connect would.
void connectNext(Conn& c) {
  while (c.nextCandidate < c.candidates.size()) {
    const auto i = c.nextCandidate++;
    const auto& candidate = c.candidates[i];
    if (auto ec = openTarget(c, candidate.family())) {
      c.dialFailure = ec;
      continue;
    }
    if (::connect(c.target, candidate.sa(), candidate.len) == 0) {
      c.targetKey = c.loop.Add(c.target, kConnEvents, &c);
      if (c.targetKey == 0) {
        dialFailed(c, lastError());
        return;
      }
      c.targetSide.writable = true;
      connected(c);
      return;
    }
    if (errno == EINPROGRESS) {
      c.targetKey = c.loop.Add(c.target, kConnEvents, &c);
      if (c.targetKey == 0) {
        dialFailed(c, lastError());
      }
      return;  // connectEnded() follows
    }
    c.dialFailure = lastError();
    ::close(c.target);
    c.target = -1;
  }
  dialFailed(c, c.dialFailure ? c.dialFailure : std::error_code(asio::error::host_not_found));
}

void dialFailed(Conn& c, std::error_code ec) {
  const std::string why = !c.dialError.empty() ? c.dialError : ec.message();
  StandardLog(fmt::format("{} error:dial tcp {}: {}", c.proxy->String(), c.targetAddress, why));
  c.Close();
}

void dial(const std::shared_ptr<Conn>& c) {
  auto [host, port] = splitHostPort(c->targetAddress);
  unsigned long p = 0;
  try {
    p = std::stoul(port);
  } catch (...) {
    p = 65536;
  }
  if (p > 65535) {
    dialFailed(*c, std::make_error_code(std::errc::invalid_argument));
    return;
  }
  if (net::Endpoint literal; net::ParseNumeric(host, static_cast<std::uint16_t>(p), literal)) {
    c->candidates.push_back(literal);
    connectNext(*c);
    return;
  }
  // A name: looked up on the look-up pool, never on this loop; the answer comes back to it.
  net::ResolveOptions options;
  options.deadline = std::chrono::steady_clock::now() + c->proxy->timings().tcpConnectTimeout;
  options.stop = c->lookupStop.get_token();
  asio::post(lookupPool(), [c, host = std::move(host), p, options = std::move(options)] {
    auto r = net::Resolve(host, static_cast<std::uint16_t>(p), options);
    c->loop.Post([c, r = std::move(r)] {
      if (c->stage != Conn::Stage::Dialing) {
        return;  // out of time, or stopped, while resolving
      }
      if (!r.ok()) {
        c->dialError = r.error().message();
        dialFailed(*c, asio::error::host_not_found);
        return;
      }
      c->candidates = r.value();
      connectNext(*c);
    });
  });
}

}  // namespace

void TcpRelayAccess::start(const std::shared_ptr<Conn>& c) {
  c->self = c;
  c->clientKey = c->loop.Add(c->client, kConnEvents, c.get());
  if (c->clientKey == 0) {
    c->proxy->log().Errorf(" Cannot accept connection due to error {}", lastError().message());
    c->Close();
    return;
  }
  c->targetAddress = c->proxy->GetTargetAddress();
  // The connect bound: when it passes the target socket closes, which ends the connect in
  // progress, and the dial reports a time-out.
  c->deadline = c->loop.AddTimer(c->proxy->timings().tcpConnectTimeout, [raw = c.get()] {
    raw->deadline = raw->loop.NoTimer();
    raw->lookupStop.request_stop();
    raw->dialError.clear();
    dialFailed(*raw, std::make_error_code(std::errc::timed_out));
  });
  dial(c);
}

void Conn::OnEvents(std::uint64_t key, std::uint32_t events) {
  if (stage == Stage::Closed) {
    return;
  }
  if (key == clientKey) {
    noteEvents(clientSide, events);
    if (stage == Stage::Relaying) {
      relay(*this);
    }
    return;
  }
  if (key != targetKey) {
    return;
  }
  noteEvents(targetSide, events);
  if (stage == Stage::Dialing) {
    connectEnded(*this, events);
  } else {
    relay(*this);
  }
}

void Conn::Close() {
  if (stage == Stage::Closed) {
    return;
  }
  const bool relayed = stage == Stage::Relaying;
  stage = Stage::Closed;
  loop.CancelTimer(deadline);
  deadline = loop.NoTimer();
  lookupStop.request_stop();
  if (targetKey != 0) {
    loop.Forget(targetKey);
  }
  if (clientKey != 0) {
    loop.Forget(clientKey);
  }
  if (target >= 0) {
    ::close(target);
    target = -1;
  }
  TcpRelayAccess::finish(*this, relayed);
  ::close(client);
  client = -1;
  // Freed after the events in hand, some of which may still name this connection.
  loop.Retire(std::move(self));
}

Conn::~Conn() {
  if (client >= 0) {
    ::close(client);
  }
  if (target >= 0) {
    ::close(target);
  }
}

void TcpRelayAccess::finish(Conn& c, bool relayed) {
  auto& self = *c.proxy;
  if (relayed) {
    self.ReceiveDataCallback(c.up.total);
    self.SendDataCallback(c.down.total);
  }
  self.AddCurrentConnections(-1);
  std::lock_guard lock(self.connMapMutex_);
  if (auto it = self.connMap_.find(c.remote); it != self.connMap_.end() && it->second.get() == &c) {
    self.connMap_.erase(it);
  }
  self.log().Infof("[{}]{} 断开连接", self.GetKey(), c.remote);
}

}  // namespace orvel::forward
