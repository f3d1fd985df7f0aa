#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <tuple>

#include <fmt/format.h>

#include "api/access.h"
#include "api/api.h"
#include "api/gate.h"
#include "api/handlers.h"
#include "api/http_request.h"
#include "api/http_response.h"
#include "api/router.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "net/resolve.h"

namespace orvel::api {
namespace {

using Clock = std::chrono::steady_clock;

// A reply that leaves some of its request unread closes the connection; what the caller
// still sends is read and dropped this long first, or the close would reset the connection
// and could lose the reply.
constexpr std::chrono::milliseconds kDrainTime{1000};

// One accepted connection while a worker serves a request on it: every read waits at most
// until the deadline of the whole request, so a trickling caller cannot hold a worker.
class Connection {
 public:
  Connection(int fd, Clock::time_point deadline) : fd_(fd), deadline_(deadline) {}

  // The request header the gate saw complete, taken off the socket to its blank line and
  // no further: a pipelined request after it stays for the gate. nullopt when it is gone.
  std::optional<std::string> ReadHead(std::size_t maxBytes) {
    std::string buf(maxBytes + 1, '\0');
    ssize_t n = receive(buf.data(), buf.size(), MSG_PEEK);
    if (n <= 0) {
      return std::nullopt;
    }
    auto end = HeaderEnd(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    if (!end) {
      return std::nullopt;
    }
    for (std::size_t got = 0; got < *end;) {
      ssize_t r = receive(buf.data() + got, *end - got, 0);
      if (r <= 0) {
        return std::nullopt;
      }
      got += static_cast<std::size_t>(r);
    }
    buf.resize(*end);
    return buf;
  }

  // Up to size bytes, at least one; 0 when the caller closed, -1 on an error or the deadline.
  ssize_t Read(char* ptr, std::size_t size) { return receive(ptr, size, 0); }

  // The whole text within kWriteTimeout per wait: a reply leaves in one write where it fits.
  bool Send(std::string_view text) {
    while (!text.empty()) {
      ssize_t n = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0 && errno == EAGAIN) {
        if (!wait(POLLOUT, kWriteTimeout)) {
          return false;
        }
        continue;
      }
      if (n <= 0) {
        return false;
      }
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Ends our side and reads and drops until the caller closes or the time is up.
  void Drain(std::chrono::milliseconds limit) {
    ::shutdown(fd_, SHUT_WR);
    deadline_ = std::min(deadline_, Clock::now() + limit);
    char buf[16384];
    while (receive(buf, sizeof buf, 0) > 0) {
    }
  }

  int LocalPort() const {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      return 0;
    }
    if (sa.ss_family == AF_INET6) {
      return ntohs(reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port);
    }
    return ntohs(reinterpret_cast<sockaddr_in*>(&sa)->sin_port);
  }

 private:
  static constexpr std::chrono::milliseconds kWriteTimeout{5000};

  ssize_t receive(char* ptr, std::size_t size, int flags) {
    for (;;) {
      ssize_t n = ::recv(fd_, ptr, size, flags | MSG_DONTWAIT);
      if (n >= 0) {
        return n;
      }
      if (errno == EINTR) {
        continue;
      }
      if (errno != EAGAIN || !wait(POLLIN, untilDeadline())) {
        return -1;
      }
    }
  }

  std::chrono::milliseconds untilDeadline() const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
    return std::max(left, std::chrono::milliseconds(0));
  }

  bool wait(short events, std::chrono::milliseconds limit) const {
    pollfd p{fd_, events, 0};
    for (;;) {
      int rc = ::poll(&p, 1, static_cast<int>(limit.count()));
      if (rc < 0 && errno == EINTR) {
        continue;
      }
      return rc > 0;
    }
  }

  int fd_;
  Clock::time_point deadline_;
};

std::string errnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

// A status without a body: what malformed or oversized requests get.
Reply bareReply(int status) {
  Reply r;
  r.status = status;
  r.contentType.clear();
  return r;
}

// Whether the caller wants the connection kept: HTTP/1.1 unless it says close, HTTP/1.0 only
// when it asks for keep-alive.
bool wantsKeepAlive(const Request& req) {
  std::string c = req.get_header_value("Connection");
  std::transform(c.begin(), c.end(), c.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  if (req.version == "HTTP/1.0") {
    return c == "keep-alive";
  }
  return c != "close";
}

bool expectsContinue(const Request& req) {
  std::string e = req.get_header_value("Expect");
  std::transform(e.begin(), e.end(), e.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return req.version == "HTTP/1.1" && e == "100-continue";
}

// Replies after which the connection never carries another request.
bool endsConnection(int status) { return status == 400 || status == 413 || status == 414 || status == 431; }

}  // namespace

struct ApiServer::Impl {
  ApiOptions options;
  ApiDeps deps;
  std::vector<Route> routes;
  int listenFd = -1;
  int wakeFd = -1;  // written by Shutdown: the accept loop ends
  int port = 0;
  std::atomic<bool> stopping{false};

  std::mutex mu;  // guards below
  bool shutdown = false;

  explicit Impl(ApiOptions o) : options(std::move(o)), deps(WithDefaults(options.deps)), routes(BuildRoutes(deps)) {
    wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }

  ~Impl() {
    if (listenFd >= 0) {
      ::close(listenFd);
    }
    if (wakeFd >= 0) {
      ::close(wakeFd);
    }
  }

  // Binds and listens on host; 0 or the errno of the step that failed (and its name).
  std::pair<int, std::string> listenOn(const std::string& host) {
    auto p = static_cast<std::uint16_t>(options.port);
    net::Endpoint ep;
    if (!net::ParseNumeric(host, p, ep)) {
      net::ResolveOptions ro;
      ro.deadline = Clock::now() + std::chrono::seconds(5);
      auto found = net::Resolve(host, p, ro);
      if (!found || found->empty()) {
        return {EINVAL, found ? "no address for " + host : found.error().message()};
      }
      ep = found->front();
    }
    int fd = ::socket(ep.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      return {errno, "socket"};
    }
    // Only SO_REUSEADDR: SO_REUSEPORT would let a second daemon bind the same port silently.
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (ep.family() == AF_INET6) {
      int no = 0;  // IPv4 callers too, as ::ffff:a.b.c.d, whatever net.ipv6.bindv6only says
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    }
    if (::bind(fd, ep.sa(), ep.len) != 0) {
      int err = errno;
      ::close(fd);
      return {err, "bind"};
    }
    // The system's limit, not a small fixed backlog: a burst of connections must not shut
    // others out.
    if (::listen(fd, SystemBacklog()) != 0) {
      int err = errno;
      ::close(fd);
      return {err, "listen"};
    }
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = sa.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port)
                                    : ntohs(reinterpret_cast<sockaddr_in*>(&sa)->sin_port);
    listenFd = fd;
    return {0, ""};
  }

  GateLimits gateLimits() const {
    GateLimits limits;
    limits.headerDeadline = options.headerDeadline;
    limits.maxHeaderBytes = options.maxHeaderBytes;
    limits.maxHeaders = options.maxHeaders;
    limits.perAddress = options.perAddressConnections;
    limits.idleTimeout = options.keepAliveIdle;
    limits.maxRequests = options.keepAliveMaxRequests;
    limits.workerIdle = options.workerIdle;
    limits.total = options.totalConnections > 0 ? options.totalConnections : ConnectionBudget();
    limits.loopbackReserve = std::min(limits.loopbackReserve, limits.total / 4);
    return limits;
  }

  // Answers one request on a worker; true when the connection may carry another.
  bool serveRequest(int fd, const std::string& remote, bool last) {
    Connection conn(fd, Clock::now() + options.requestDeadline);
    auto headBytes = conn.ReadHead(options.maxHeaderBytes);
    if (!headBytes) {
      return false;
    }
    HeadResult head = ParseHead(*headBytes);
    ResponseOptions ro;
    ro.keepAliveSeconds = static_cast<int>(
        std::max<long long>(1, std::chrono::duration_cast<std::chrono::seconds>(options.keepAliveIdle).count()));
    ro.keepAliveMax = std::max(1, options.keepAliveMaxRequests);
    if (head.status != 0) {
      ro.close = true;
      metrics::CountApiReply(head.status);
      if (conn.Send(WriteResponse(bareReply(head.status), ro))) {
        conn.Drain(kDrainTime);  // a body may follow that nobody will read
      }
      return false;
    }
    Request& req = head.request;
    req.remote_addr = remote;
    req.local_port = conn.LocalPort();
    ro.head = req.method == "HEAD";
    Framing framing = BodyFraming(req, options.maxBody);
    // A request with a body ends its connection: a body left unread, of a refused request
    // say, must never be taken for the next request.
    bool hasBody = framing.kind != Framing::Kind::None || framing.status != 0;
    bool keep = !last && !hasBody && !stopping && wantsKeepAlive(req);

    auto answer = [&](const Reply& reply, bool bodyUnread) {
      bool k = keep && !endsConnection(reply.status) && !stopping;
      ro.close = !k;
      metrics::CountApiReply(reply.status);
      bool sent = conn.Send(WriteResponse(reply, ro));
      if (sent && bodyUnread) {
        conn.Drain(kDrainTime);
      }
      return sent && k;
    };

    if (auto refusal = preRouting(req)) {
      return answer(*refusal, hasBody);
    }
    if (framing.status != 0) {
      return answer(bareReply(framing.status), true);
    }
    Match m = MatchRoute(routes, req.method, req.path);
    if (m.kind == Match::Kind::NotFound) {
      return answer(TextReply(404, std::string(kNotFoundBody)), hasBody);
    }
    if (m.kind == Match::Kind::MethodNotAllowed) {
      Reply r = TextReply(405, std::string(kMethodNotAllowedBody));
      r.headers.emplace_back("Allow", m.allow);
      return answer(r, hasBody);
    }
    if (hasBody) {
      if (expectsContinue(req)) {
        metrics::CountApiReply(100);
        if (!conn.Send(kContinue)) {
          return false;
        }
      }
      if (int status = readBody(conn, req, framing); status != 0) {
        return answer(bareReply(status), true);
      }
    }
    return answer(run(*m.route, req), false);
  }

  // Reads the body its framing announces and fills the request's fields; 0 or the status to
  // answer (400 when the caller stops sending or the body is malformed, 413 when too large).
  int readBody(Connection& conn, Request& req, const Framing& framing) {
    std::string body;
    if (framing.kind == Framing::Kind::Length) {
      body.resize(static_cast<std::size_t>(framing.length));
      for (std::size_t got = 0; got < body.size();) {
        ssize_t n = conn.Read(body.data() + got, body.size() - got);
        if (n <= 0) {
          return 400;
        }
        got += static_cast<std::size_t>(n);
      }
    } else {
      // The connection closes after this request, so reading past the body loses nothing.
      ChunkedDecoder decoder(options.maxBody);
      std::string buf(64u << 10, '\0');
      while (!decoder.Done()) {
        ssize_t n = conn.Read(buf.data(), buf.size());
        if (n <= 0) {
          return 400;
        }
        decoder.Feed(std::string_view(buf.data(), static_cast<std::size_t>(n)));
        if (decoder.Status() != 0) {
          return decoder.Status();
        }
      }
      body = std::move(decoder.Body());
    }
    return req.TakeBody(std::move(body));
  }

  // The access rule; a reply when it refuses the request.
  std::optional<Reply> preRouting(const Request& req) {
    AccessRequest ar;
    ar.remoteAddr = req.remote_addr;
    ar.path = req.path;
    ar.hostHeader = req.get_header_value("Host");
    ar.origin = req.get_header_value("Origin");
    ar.secFetchSite = req.get_header_value("Sec-Fetch-Site");
    ar.referer = req.get_header_value("Referer");
    Match m = MatchRoute(routes, req.method, req.path);
    ar.control = m.kind == Match::Kind::Found && (m.route->control || m.route->method == "POST");
    ar.localPort = req.local_port;
    AccessDecision d = securityAccess(ar, deps.interfaces);
    if (!d.listError.empty()) {
      LOG_ERROR("获取本机网卡失败:{}", d.listError);
    }
    if (d.allowed) {
      return std::nullopt;
    }
    if (!d.reason.empty()) {
      // A header decided, not the address: a loopback caller is no outsider.
      LOG_ERROR("已拒绝[{}]的请求: {}", d.callerHost, d.reason);
    } else {
      LOG_ERROR("已拒绝外部IP[{}]访问你的控制台", d.callerHost);
    }
    return TextReply(403, std::string(kRefusedText));
  }

  // The route's guard, then its handler; a handler that throws gets a 500.
  Reply run(const Route& route, const Request& req) {
    try {
      std::optional<Reply> stop;
      if (route.guard == Guard::Auth) {
        stop = authGuard();
      } else if (route.guard == Guard::CheckCoreApp) {
        stop = checkCoreApp(deps);
      }
      if (stop) {
        return *stop;
      }
      if (route.guard != Guard::Shutdown) {
        return route.handler(req);
      }
      Reply reply;
      try {
        reply = route.handler(req);
      } catch (const std::exception& e) {
        LOG_ERROR("关闭服务失败:{}", e.what());
        reply = Fail(e.what());
      }
      // The reply still goes out; the listener closes now and Serve returns.
      stopServer();
      return reply;
    } catch (const std::exception& e) {
      LOG_ERROR("请求处理失败 {} {}: {}", req.method, req.path, e.what());
    } catch (...) {
      LOG_ERROR("请求处理失败 {} {}: {}", req.method, req.path, "unknown");
    }
    Reply r = Fail("服务器内部错误");
    r.status = 500;
    return r;
  }

  void stopServer() {
    {
      std::lock_guard lock(mu);
      shutdown = true;
    }
    stopping = true;
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd, &one, sizeof one);
  }

  // Accepts until Shutdown; each connection goes to the gate.
  void acceptLoop(ConnectionGate& gate) {
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    while (!stopping) {
      int rc = ::poll(fds, 2, -1);
      if (rc < 0) {
        if (errno == EINTR) {
          continue;
        }
        LOG_ERROR("API连接等待失败: {}", std::strerror(errno));
        return;
      }
      if (fds[1].revents != 0 || stopping) {
        return;
      }
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        gate.Accepted(fd);
        continue;
      }
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: waiting connections stay in the backlog until some close.
        pollfd wake{wakeFd, POLLIN, 0};
        ::poll(&wake, 1, 100);
      }
    }
  }
};

ApiServer::ApiServer(ApiOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

ApiServer::~ApiServer() { Shutdown(); }

Error ApiServer::Bind() {
  const auto& o = impl_->options;
  std::string address = fmt::format("{}:{}", o.host, o.port);
  if (impl_->listenFd >= 0) {
    return {};
  }
  std::string bindHost = o.host;
  if (o.host.empty() || o.host == "0.0.0.0") {
    bindHost = "::";  // dual stack: IPv4 callers arrive as ::ffff:a.b.c.d
  }
  auto [err, step] = impl_->listenOn(bindHost);
  if (err != 0 && bindHost == "::" && (err == EAFNOSUPPORT || err == EADDRNOTAVAIL)) {
    std::tie(err, step) = impl_->listenOn("0.0.0.0");  // a host without IPv6
  }
  if (err == 0) {
    return {};
  }
  impl_->port = 0;
  if (step != "socket" && step != "bind" && step != "listen") {
    return Error(fmt::format("listen tcp {}: {}", address, step));
  }
  return Error(fmt::format("listen tcp {}: {}: {}", address, step, errnoText(err)));
}

int ApiServer::Port() const { return impl_->port; }

Error ApiServer::Serve() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->shutdown) {
      return Error(std::string(kErrServerClosed));
    }
  }
  if (impl_->listenFd < 0) {
    return Error("http: server not bound");
  }
  {
    ConnectionGate gate(
        impl_->gateLimits(), impl_->deps.interfaces,
        [impl = impl_.get()](int fd, const std::string& remote, bool last) {
          return impl->serveRequest(fd, remote, last);
        },
        impl_->options.threads);
    impl_->acceptLoop(gate);
    // New callers are refused from here on; the gate closes waiting connections and waits
    // for the requests being answered.
    ::close(impl_->listenFd);
    impl_->listenFd = -1;
    gate.Stop();
  }
  std::lock_guard lock(impl_->mu);
  if (impl_->shutdown) {
    return Error(std::string(kErrServerClosed));
  }
  return Error("http: accept failed");
}

void ApiServer::Shutdown() { impl_->stopServer(); }

Error StartApiService(const std::string& host, int port) {
  ApiOptions options;
  options.host = host;
  options.port = port;
  return StartApiService(std::move(options));
}

Error StartApiService(ApiOptions options) {
  ApiServer server(std::move(options));
  if (auto err = server.Bind()) {
    return err;
  }
  return server.Serve();
}

}  // namespace orvel::api
