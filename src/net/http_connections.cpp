// The client's connections: new ones (resolution, TCP, the TLS handshake under the shared
// TLS context) and the idle ones kept for reuse.
#include <algorithm>

#include "net/ca_bundle.h"
#include "net/http_exchange.h"

namespace orvel::net {

HttpClient::HttpClient(Options options) : options_(std::move(options)) {}

HttpClient::~HttpClient() {
  idle_.clear();
  // The context came from tlsContext and stays null if no https connection was ever dialed.
  if (ctx_ != nullptr) {
    SSL_CTX_free(ctx_);
  }
}

std::size_t HttpClient::IdleConnections() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

// Builds the context at the first https dial and hands the same one to later dials. The client
// keeps ownership, so callers must not free it. Holding mu_ throughout keeps two first dials from
// each building one.
Result<SSL_CTX*> HttpClient::tlsContext() {
  std::lock_guard lock(mu_);
  if (ctx_ != nullptr) {
    return ctx_;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) {
    return Error("cannot create a TLS context");
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Servers often close without a close_notify; bodies are framed by length or chunks anyway.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Lets a write return after part of the data, and lets a retried write pass the same bytes from
  // a different address.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (auto err = LoadTrust(ctx, options_.caFile)) {
    // Not kept: the user may install a bundle while the daemon runs.
    SSL_CTX_free(ctx);
    return err;
  }
  ctx_ = ctx;
  return ctx_;
}

std::unique_ptr<HttpClient::Conn> HttpClient::takeIdle(const std::string& origin) {
  std::lock_guard lock(mu_);
  const auto now = Clock::now();
  // Sweeps every origin, not just the one asked for. With a 90 s limit, a connection idle for
  // exactly 90 s goes.
  std::erase_if(idle_, [&](const std::unique_ptr<Conn>& c) { return now - c->idleSince >= options_.idleTimeout; });
  // The most recently used first; one the server has closed meanwhile is dropped.
  for (auto i = idle_.size(); i-- > 0;) {
    if (idle_[i]->origin != origin) {
      continue;
    }
    std::unique_ptr<Conn> c = std::move(idle_[i]);
    // Walking backwards makes this erase harmless: only entries after i shift, and those were
    // already looked at.
    idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
    if (!c->stream.Stale()) {
      return c;
    }
  }
  return nullptr;
}

void HttpClient::putIdle(std::unique_ptr<Conn> conn) {
  std::lock_guard lock(mu_);
  // With a limit of 0 the loop below would never stop, popping from an empty deque.
  if (options_.maxIdleConnections == 0) {
    return;
  }
  // Connections are added at the back, so the front one has been idle longest.
  while (idle_.size() >= options_.maxIdleConnections) {
    idle_.pop_front();
  }
  conn->idleSince = Clock::now();
  idle_.push_back(std::move(conn));
}

HttpClient::Dialed HttpClient::dial(const Url& url, const HttpRequest& req, int wakeFd) {
  Dialed out;
  // Resetting conn matters: once() recognises a failed dial by its null conn.
  auto fail = [&out](HttpFailure f, std::string why) {
    out.failure = f;
    out.error = std::move(why);
    out.conn.reset();
    return std::move(out);
  };
  const auto connectLimit = req.connectTimeout.count() > 0 ? req.connectTimeout : options_.connectTimeout;
  // Resolution and connecting share this one end time. With a 30 s limit and a deadline 5 s away,
  // both together get 5 s.
  const auto connectEnd = std::min(req.deadline, Clock::now() + connectLimit);
  ResolveOptions ro;
  ro.deadline = connectEnd;
  ro.stop = req.stop;
  auto addrs = Resolve(url.host, url.port, ro);
  if (!addrs.ok()) {
    // Tested before the clock, so a stop is not reported as a time-out or network failure.
    if (req.stop.stop_requested()) {
      return fail(HttpFailure::Stopped, "stopped");
    }
    return fail(Clock::now() >= connectEnd ? HttpFailure::Timeout : HttpFailure::Network, addrs.error().message());
  }
  out.conn = std::make_unique<Conn>();
  out.conn->origin = url.Origin();
  if (auto r = out.conn->stream.Connect(addrs.value(), options_.keepAlive, Waiter{connectEnd, wakeFd});
      r.status != IoStatus::Ok) {
    return fail(FailureOf(r.status), r.error);
  }
  if (url.https) {
    auto ctx = tlsContext();
    if (!ctx.ok()) {
      return fail(HttpFailure::Network, ctx.error().message());
    }
    // The handshake limit starts now, so time spent connecting does not count against it, though
    // the request's deadline still does.
    const auto handshakeEnd = std::min(req.deadline, Clock::now() + options_.tlsHandshakeTimeout);
    if (auto r = out.conn->stream.Handshake(ctx.value(), url.host, Waiter{handshakeEnd, wakeFd});
        r.status != IoStatus::Ok) {
      return fail(FailureOf(r.status), r.error);
    }
  }
  return out;
}

}  // namespace orvel::net
