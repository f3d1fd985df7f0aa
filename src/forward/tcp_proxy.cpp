#include "forward/tcp_proxy.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/async_result.hpp>
#include <asio/dispatch.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <mutex>
#include <stop_token>
#include <vector>
#include <system_error>

#include "forward/pool.h"
#include "forward/relay_context.h"
#include "net/resolve.h"

namespace orvel::forward {

using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;
// Each context runs on one thread, so its executor already serialises a connection's work.
using Strand = asio::io_context::executor_type;

namespace {

// The copy buffer of the fallback loop: eight times 32 KiB.
constexpr std::size_t kCopyBufferSize = 262144;
// Pipe capacity for splice(); larger pipes move more per system call.
constexpr int kPipeSize = 1 << 20;
constexpr std::size_t kSpliceChunk = 1 << 20;
// Reads smaller than this stay on the plain copy path.
constexpr std::size_t kSmallChunk = 4096;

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

std::error_code lastError() { return {errno, std::system_category()}; }

// Asio opens sockets without close-on-exec; ours must never live on in the core or in a host
// tool we start, where a listening socket would keep its port bound after we are gone.
template <class Socket>
std::error_code openCloexec(Socket& s, const tcp& protocol, int extraFlags = 0) {
  int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC | extraFlags, IPPROTO_TCP);
  if (fd < 0) {
    return lastError();
  }
  std::error_code ec;
  s.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
  }
  return ec;
}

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

struct Pipe {
  int r = -1;
  int w = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
      r = fds[0];
      w = fds[1];
      // Best effort: a smaller pipe still works, only with more system calls.
      (void)::fcntl(w, F_SETPIPE_SZ, kPipeSize);
    }
  }
  ~Pipe() {
    if (r >= 0) {
      ::close(r);
    }
    if (w >= 0) {
      ::close(w);
    }
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  bool ok() const { return r >= 0; }
};

// Empty pipes are kept for the next connection: creating and sizing a pipe costs several
// system calls, which short connections would otherwise pay every time.
class PipePool {
 public:
  std::unique_ptr<Pipe> Get() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        auto p = std::move(free_.back());
        free_.pop_back();
        return p;
      }
    }
    return std::make_unique<Pipe>();
  }
  // Only an empty pipe may come back; one still holding bytes is closed.
  void Put(std::unique_ptr<Pipe> p) {
    std::lock_guard lock(mu_);
    if (free_.size() < kKeep) {
      free_.push_back(std::move(p));
    }
  }

 private:
  static constexpr std::size_t kKeep = 256;
  std::mutex mu_;  // guards below
  std::vector<std::unique_ptr<Pipe>> free_;
};

PipePool& pipePool() {
  static PipePool* pool = new PipePool();  // outlives relay threads at exit
  return *pool;
}

}  // namespace

struct TCPProxy::Listener {
  explicit Listener(asio::io_context& ctx) : strand(ctx.get_executor()), acceptor(strand) {}
  Strand strand;
  tcp::acceptor acceptor;
};

// One accepted client and its target; both sockets are only touched on the strand.
struct TCPProxy::Conn {
  Conn(Strand st, tcp::socket s) : strand(std::move(st)), client(std::move(s)), target(strand) {}
  Strand strand;
  tcp::socket client;
  tcp::socket target;
  bool dialExpired = false;  // the connect bound passed while dialling
  bool dialDone = false;     // a late deadline must not touch a connected target
  std::string dialError;     // why the target's name did not resolve, for the log
  // Ends a name look-up of the target early (deadline or close); requested from the strand.
  std::stop_source lookupStop;

  void closeBoth() {
    lookupStop.request_stop();
    std::error_code ignored;
    client.close(ignored);
    target.close(ignored);
  }
  // From any thread.
  void closeLater(std::shared_ptr<Conn> self) {
    asio::post(strand, [self = std::move(self)] { self->closeBoth(); });
  }
};

// The relay's coroutines, kept out of the public header.
struct TcpRelayAccess {
  using Conn = TCPProxy::Conn;
  using Listener = TCPProxy::Listener;

  // Moves bytes src -> dst through a pipe without copying them into user space. Sets
  // unsupported when the kernel refuses splice for these descriptors before any byte moved.
  static awaitable<std::error_code> spliceCopy(tcp::socket& src, tcp::socket& dst, std::int64_t& total,
                                               bool& unsupported) {
    auto pooled = pipePool().Get();
    if (!pooled->ok()) {
      unsupported = true;
      co_return std::error_code{};
    }
    Pipe& pipe = *pooled;
    std::size_t inPipe = 0;
    // splice() honours only the descriptors' own non-blocking flag.
    std::error_code nb;
    src.native_non_blocking(true, nb);
    dst.native_non_blocking(true, nb);
    // Hands the pipe back to the pool when it ends empty.
    struct Release {
      std::unique_ptr<Pipe>& p;
      std::size_t& left;
      ~Release() {
        if (left == 0) {
          pipePool().Put(std::move(p));
        }
      }
    } release{pooled, inPipe};
    bool eof = false;
    bool first = true;
    std::error_code ec;
    for (;;) {
      if (!eof) {
        // Always re-read the handle: a closed socket reads -1, never a reused number.
        if (!src.is_open()) {
          co_return asio::error::operation_aborted;
        }
        ssize_t n = ::splice(src.native_handle(), nullptr, pipe.w, nullptr, kSpliceChunk,
                             SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n > 0) {
          inPipe += static_cast<std::size_t>(n);
          first = false;
        } else if (n == 0) {
          eof = true;
        } else if (errno == EAGAIN) {
          if (inPipe == 0) {
            co_await src.async_wait(tcp::socket::wait_read, asio::redirect_error(use_awaitable, ec));
            if (ec) {
              co_return ec;
            }
            continue;
          }
        } else if (errno == EINTR) {
          continue;
        } else if (first && (errno == EINVAL || errno == ENOSYS)) {
          unsupported = true;
          co_return std::error_code{};
        } else {
          co_return lastError();
        }
      }
      while (inPipe > 0) {
        if (!dst.is_open()) {
          co_return asio::error::operation_aborted;
        }
        ssize_t m = ::splice(pipe.r, nullptr, dst.native_handle(), nullptr, inPipe,
                             SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (m > 0) {
          inPipe -= static_cast<std::size_t>(m);
          total += m;
        } else if (m < 0 && errno == EAGAIN) {
          co_await dst.async_wait(tcp::socket::wait_write, asio::redirect_error(use_awaitable, ec));
          if (ec) {
            co_return ec;
          }
        } else if (m < 0 && errno == EINTR) {
          continue;
        } else {
          co_return m < 0 ? lastError() : std::make_error_code(std::errc::broken_pipe);
        }
      }
      if (eof) {
        co_return std::error_code{};
      }
    }
  }

  // The portable loop: a pooled 256 KiB buffer, read then write all of it.
  static awaitable<std::error_code> bufferCopy(tcp::socket& src, tcp::socket& dst, std::int64_t& total) {
    Buf buf = GetBuf(kCopyBufferSize);
    std::error_code ec;
    for (;;) {
      std::size_t n = co_await src.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                   asio::redirect_error(use_awaitable, ec));
      if (n > 0) {
        std::error_code wec;
        std::size_t w = co_await asio::async_write(dst, asio::buffer(buf.data(), n),
                                                   asio::redirect_error(use_awaitable, wec));
        total += static_cast<std::int64_t>(w);
        if (wec) {
          ec = wec;
          break;
        }
        if (w != n) {
          ec = std::make_error_code(std::errc::io_error);  // short write
          break;
        }
      }
      if (ec) {
        if (ec == asio::error::eof) {
          ec = {};
        }
        break;
      }
    }
    PutBuf(std::move(buf));
    co_return ec;
  }

  // copyBuffer as the relays use it: the zero-copy path where the kernel offers it.
  // Short exchanges (requests, replies) are copied through a small buffer; once a read fills
  // it the stream counts as bulk and moves to splice().
  static awaitable<bool> smallCopy(tcp::socket& src, tcp::socket& dst, std::int64_t& total) {
    char buf[kSmallChunk];
    std::error_code ec;
    for (;;) {
      std::size_t n = co_await src.async_read_some(asio::buffer(buf), asio::redirect_error(use_awaitable, ec));
      if (n > 0) {
        std::error_code wec;
        std::size_t w = co_await asio::async_write(dst, asio::buffer(buf, n), asio::redirect_error(use_awaitable, wec));
        total += static_cast<std::int64_t>(w);
        if (wec || w != n) {
          co_return false;
        }
        if (n == sizeof buf) {
          co_return true;
        }
      }
      if (ec) {
        co_return false;
      }
    }
  }

  static awaitable<std::int64_t> copyBuffer(tcp::socket& dst, tcp::socket& src) {
    std::int64_t total = 0;
    if (!co_await smallCopy(src, dst, total)) {
      co_return total;
    }
    bool unsupported = false;
    co_await spliceCopy(src, dst, total, unsupported);
    if (unsupported && src.is_open() && dst.is_open()) {
      co_await bufferCopy(src, dst, total);
    }
    co_return total;
  }

  // a = target, b = client. Either direction ending closes both, which ends the other.
  static awaitable<void> relayData(std::shared_ptr<TCPProxy> self, std::shared_ptr<Conn> c) {
    auto in = [](std::shared_ptr<TCPProxy> self, std::shared_ptr<Conn> c) -> awaitable<void> {
      std::int64_t n = co_await copyBuffer(c->target, c->client);
      c->closeBoth();
      self->ReceiveDataCallback(n);
    };
    auto out = [](std::shared_ptr<TCPProxy> self, std::shared_ptr<Conn> c) -> awaitable<void> {
      std::int64_t n = co_await copyBuffer(c->client, c->target);
      c->closeBoth();
      self->SendDataCallback(n);
    };
    using namespace asio::experimental::awaitable_operators;
    co_await (in(self, c) && out(self, c));
  }

  // dialTarget within the relay's connect bound: when it passes, the target socket is closed,
  // which ends the connect in progress, and the dial reports a time-out.
  static awaitable<std::error_code> dialWithin(std::shared_ptr<Conn> c, const std::string& address,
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

  // Opens the target socket close-on-exec with keep-alive already on, so the dialled leg
  // carries it from its first packet.
  static std::error_code openTarget(Conn& c, const tcp& protocol, const RelayTimings& timings) {
    if (auto ec = openCloexec(c.target, protocol)) {
      return ec;
    }
    return SetTCPKeepAlive(c.target.native_handle(), timings);
  }

  static awaitable<std::error_code> dialTarget(std::shared_ptr<Conn> c, const std::string& address,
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

  static awaitable<void> handle(std::shared_ptr<TCPProxy> self, std::shared_ptr<Conn> c, std::string remote) {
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

  // accept4 with close-on-exec (asio's accept has no such flag); the listening socket is
  // non-blocking, so a connection that vanished before the call never stalls the thread.
  static awaitable<std::error_code> acceptCloexec(Listener& l, tcp::socket& sock, tcp::endpoint& peer) {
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

  static awaitable<void> acceptLoop(std::shared_ptr<TCPProxy> self, std::shared_ptr<Listener> l) {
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

  // Listens with the relay's type as network kind (tcp, tcp4, tcp6).
  static std::error_code listen(TCPProxy& p, tcp::acceptor& acceptor) {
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
};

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
