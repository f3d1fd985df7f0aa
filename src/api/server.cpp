#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "api/access.h"
#include "api/api.h"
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
}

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
  httplib::Server svr;
  int port = 0;

  std::mutex mu;  // guards below
  std::condition_variable cv;
  bool serving = false;
  bool shutdown = false;

  explicit Impl(ApiOptions o) : options(std::move(o)), deps(WithDefaults(options.deps)), routes(BuildRoutes(deps)) {
    int threads = options.threads;
    svr.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
    svr.set_socket_options(socketOptions);
    svr.set_keep_alive_timeout(options.keepAlive.count());
    svr.set_payload_max_length(options.maxBody);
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
    AccessRequest ar{req.remote_addr, req.path, req.get_header_value("Host"), req.get_header_value("Origin")};
    AccessDecision d = securityAccess(ar, deps.interfaces);
    if (!d.listError.empty()) {
      LOG_ERROR("获取本机网卡失败:{}", d.listError);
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
    return {};
  }
  int err = bindErrno(bindHost, o.port);
  if (bindHost == "::" && (err == EAFNOSUPPORT || err == EADDRNOTAVAIL)) {
    bindHost = "0.0.0.0";  // a host without IPv6
    if (attempt(bindHost)) {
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
