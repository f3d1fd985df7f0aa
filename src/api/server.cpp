#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "api/access.h"
#include "api/api.h"
#include "api/gate.h"
#include "api/handlers.h"
#include "api/router.h"
#include "log/log.h"

namespace orvel::api {
namespace {

// Only SO_REUSEADDR: the library's default adds SO_REUSEPORT, which would let a second
// daemon bind the same port without an error.
void socketOptions(socket_t sock) {
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  ::fcntl(sock, F_SETFD, FD_CLOEXEC);  // a started core must not hold our port
}

using Clock = std::chrono::steady_clock;

// One accepted connection, read until a deadline for the whole request: a worker never
// waits longer than that for a trickling caller.
class DeadlineStream : public httplib::Stream {
 public:
  DeadlineStream(int fd, std::string remote, Clock::time_point deadline) : fd_(fd), remote_(std::move(remote)), deadline_(deadline) {}

  bool is_readable() const override { return wait(POLLIN, untilDeadline()); }
  bool is_writable() const override { return wait(POLLOUT, kWriteTimeout); }

  ssize_t read(char* ptr, size_t size) override {
    // The library reads the header a byte at a time: try first, wait only when nothing is there.
    for (;;) {
      ssize_t n = ::recv(fd_, ptr, size, MSG_DONTWAIT);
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

  // Replies are gathered and sent by Flush, so a reply leaves in one write, not a header
  // and a body apart; a long body is passed on as it comes.
  ssize_t write(const char* ptr, size_t size) override {
    out_.append(ptr, size);
    if (out_.size() >= kFlushAt && !Flush()) {
      return -1;
    }
    return static_cast<ssize_t>(size);
  }

  bool Flush() {
    std::string_view left = out_;
    while (!left.empty()) {
      if (!wait(POLLOUT, kWriteTimeout)) {
        return false;
      }
      ssize_t n = ::send(fd_, left.data(), left.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
        continue;
      }
      if (n <= 0) {
        return false;
      }
      left.remove_prefix(static_cast<std::size_t>(n));
    }
    if (!sentStatus_ && out_.size() >= 12) {
      status_ = std::atoi(out_.substr(9, 3).c_str());
      sentStatus_ = true;
    }
    out_.clear();
    return true;
  }

  // The status of the reply sent first (0 before any).
  int Status() const { return status_; }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = remote_;
    port = portOf(&::getpeername);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip.clear();
    port = portOf(&::getsockname);
  }
  socket_t socket() const override { return fd_; }

 private:
  static constexpr std::chrono::milliseconds kWriteTimeout{5000};
  static constexpr std::size_t kFlushAt = 64u << 10;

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

  int portOf(int (*name)(int, sockaddr*, socklen_t*)) const {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    if (name(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      return 0;
    }
    if (sa.ss_family == AF_INET6) {
      return ntohs(reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port);
    }
    return ntohs(reinterpret_cast<sockaddr_in*>(&sa)->sin_port);
  }

  int fd_;
  std::string remote_;
  Clock::time_point deadline_;
  std::string out_;
  int status_ = 0;
  bool sentStatus_ = false;
};

// The library's server with our own connection handling: accepted sockets go to the gate
// (api/gate.h) instead of straight to a worker, and a worker serves one request at a time;
// between requests a kept-alive connection waits in the gate again.
class GuardedServer : public httplib::Server {
 public:
  std::function<void(int)> onAccepted;

  // Answers one request; true when the connection may carry another.
  bool ServeRequest(int fd, const std::string& remote, Clock::time_point deadline, bool last) {
    DeadlineStream stream(fd, remote, deadline);
    bool closed = false;
    // Kept alive only when the request had no body: the library answers some requests (a
    // refusal, a bad header) without reading theirs, and whatever is left unread must never
    // be taken for the next request.
    bool bodyless = false;
    bool ok = process_request(stream, last, closed, [&bodyless](httplib::Request& req) {
      bodyless = !req.has_header("Transfer-Encoding") &&
                 (!req.has_header("Content-Length") || req.get_header_value("Content-Length") == "0");
    });
    if (!stream.Flush() || !ok) {
      return false;
    }
    int status = stream.Status();
    return !closed && !last && bodyless && status != 0 && status != 400 && status != 413 && status != 414 &&
           status != 431 && is_running();
  }

  // The library listens with a backlog of 5: a burst of idle connections would shut
  // everyone else out. listen() again on the bound socket only changes the backlog.
  void RaiseBacklog(int backlog) { ::listen(svr_sock_, backlog); }

 private:
  // Called by the accept loop through the task queue below, on the accept thread.
  bool process_and_close_socket(socket_t sock) override {
    onAccepted(sock);
    return true;
  }
};

// Runs the accept loop's task inline (it only hands the socket to the gate) and stops the
// gate when the server stops.
class GateQueue : public httplib::TaskQueue {
 public:
  explicit GateQueue(ConnectionGate& gate) : gate_(gate) {}
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override { gate_.Stop(); }

 private:
  ConnectionGate& gate_;
};

// Repeats a failed bind on a scratch socket to learn the reason (the library reports none).
int bindErrno(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0) {
    return EINVAL;
  }
  int err = 0;
  int fd = ::socket(res->ai_family, res->ai_socktype, res->ai_protocol);
  if (fd < 0) {
    err = errno;
  } else {
    socketOptions(fd);
    if (res->ai_family == AF_INET6) {
      int no = 0;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    }
    if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0) {
      err = errno;
    }
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return err;
}

std::string errnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

void writeReply(const Reply& reply, httplib::Response& res) {
  res.status = reply.status;
  for (const auto& [k, v] : reply.headers) {
    res.set_header(k, v);
  }
  res.set_content(reply.body, reply.contentType);
}

bool isDispatchedMethod(const std::string& m) {
  return m == "GET" || m == "HEAD" || m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE" || m == "OPTIONS";
}

}  // namespace

struct ApiServer::Impl {
  ApiOptions options;
  ApiDeps deps;
  std::vector<Route> routes;
  GuardedServer svr;
  std::unique_ptr<ConnectionGate> gate;  // made by each listen run
  int port = 0;

  std::mutex mu;  // guards below
  std::condition_variable cv;
  bool serving = false;
  bool shutdown = false;

  explicit Impl(ApiOptions o) : options(std::move(o)), deps(WithDefaults(options.deps)), routes(BuildRoutes(deps)) {
    svr.new_task_queue = [this] {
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
      gate = std::make_unique<ConnectionGate>(
          limits, deps.interfaces,
          [this](int fd, const std::string& remote, bool last) {
            return svr.ServeRequest(fd, remote, Clock::now() + options.requestDeadline, last);
          },
          options.threads);
      return new GateQueue(*gate);
    };
    svr.onAccepted = [this](int fd) { gate->Accepted(fd); };
    svr.set_socket_options(socketOptions);
    svr.set_payload_max_length(options.maxBody);
    // What the reply's Keep-Alive header announces; the gate enforces both.
    svr.set_keep_alive_timeout(std::max<long long>(1, std::chrono::duration_cast<std::chrono::seconds>(options.keepAliveIdle).count()));
    svr.set_keep_alive_max_count(static_cast<std::size_t>(std::max(1, options.keepAliveMaxRequests)));
    svr.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      return preRouting(req, res);
    });
    svr.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
      std::string what = "unknown";
      try {
        std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
      }
      LOG_ERROR("请求处理失败 {} {}: {}", req.method, req.path, what);
      writeReply(Fail("服务器内部错误"), res);
      res.status = 500;
    });
    auto d = [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); };
    svr.Get(".*", d).Post(".*", d).Put(".*", d).Patch(".*", d).Delete(".*", d).Options(".*", d);
  }

  httplib::Server::HandlerResponse preRouting(const httplib::Request& req, httplib::Response& res) {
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
    if (!d.allowed && !d.reason.empty()) {
      // A header decided, not the address: a loopback caller is no outsider.
      LOG_ERROR("已拒绝[{}]的请求: {}", d.callerHost, d.reason);
      writeReply(TextReply(403, std::string(kRefusedText)), res);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!d.allowed) {
      LOG_ERROR("已拒绝外部IP[{}]访问你的控制台", d.callerHost);
      writeReply(TextReply(403, std::string(kRefusedText)), res);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!isDispatchedMethod(req.method)) {  // TRACE and the like never reach the handlers
      dispatch(req, res);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  }

  void dispatch(const httplib::Request& req, httplib::Response& res) {
    Match m = MatchRoute(routes, req.method, req.path);
    if (m.kind == Match::Kind::NotFound) {
      writeReply(TextReply(404, std::string(kNotFoundBody)), res);
      return;
    }
    if (m.kind == Match::Kind::MethodNotAllowed) {
      Reply r = TextReply(405, std::string(kMethodNotAllowedBody));
      r.headers.emplace_back("Allow", m.allow);
      writeReply(r, res);
      return;
    }
    const Route& route = *m.route;
    std::optional<Reply> stop;
    if (route.guard == Guard::Auth) {
      stop = authGuard();
    } else if (route.guard == Guard::CheckCoreApp) {
      stop = checkCoreApp(deps);
    }
    if (stop) {
      writeReply(*stop, res);
      return;
    }
    if (route.guard != Guard::Shutdown) {
      writeReply(route.handler(req), res);
      return;
    }
    try {
      writeReply(route.handler(req), res);
    } catch (const std::exception& e) {
      LOG_ERROR("关闭服务失败:{}", e.what());
      writeReply(Fail(e.what()), res);
    }
    // The reply still goes out; the listener closes now and Serve returns.
    stopServer();
  }

  void stopServer() {
    std::unique_lock lock(mu);
    shutdown = true;
    if (!serving) {
      return;
    }
    // Serve may be between its check and the library's start; wait until it runs.
    while (serving && !svr.is_running()) {
      cv.wait_for(lock, std::chrono::milliseconds(5));
    }
    svr.stop();
  }
};

ApiServer::ApiServer(ApiOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

ApiServer::~ApiServer() { Shutdown(); }

Error ApiServer::Bind() {
  const auto& o = impl_->options;
  std::string address = fmt::format("{}:{}", o.host, o.port);
  std::string bindHost = o.host;
  if (o.host.empty() || o.host == "0.0.0.0") {
    bindHost = "::";  // dual stack: IPv4 callers arrive as ::ffff:a.b.c.d
  }
  auto attempt = [&](const std::string& h) {
    impl_->svr.set_address_family(h.find(':') != std::string::npos ? AF_INET6 : AF_INET);
    if (o.port == 0) {
      int p = impl_->svr.bind_to_any_port(h);
      impl_->port = p > 0 ? p : 0;
      return p > 0;
    }
    impl_->port = o.port;
    return impl_->svr.bind_to_port(h, o.port);
  };
  if (attempt(bindHost)) {
    impl_->svr.RaiseBacklog(SystemBacklog());
    return {};
  }
  int err = bindErrno(bindHost, o.port);
  if (bindHost == "::" && (err == EAFNOSUPPORT || err == EADDRNOTAVAIL)) {
    bindHost = "0.0.0.0";  // a host without IPv6
    if (attempt(bindHost)) {
      impl_->svr.RaiseBacklog(SystemBacklog());
      return {};
    }
    err = bindErrno(bindHost, o.port);
  }
  impl_->port = 0;
  return Error(fmt::format("listen tcp {}: bind: {}", address, err != 0 ? errnoText(err) : "failed"));
}

int ApiServer::Port() const { return impl_->port; }

Error ApiServer::Serve() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->shutdown) {
      return Error(std::string(kErrServerClosed));
    }
    impl_->serving = true;
  }
  bool ok = impl_->svr.listen_after_bind();
  impl_->gate.reset();
  std::lock_guard lock(impl_->mu);
  impl_->serving = false;
  impl_->cv.notify_all();
  if (impl_->shutdown) {
    return Error(std::string(kErrServerClosed));
  }
  return Error(ok ? std::string(kErrServerClosed) : "http: accept failed");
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
