#include "net/http_client.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "net/ca_bundle.h"

namespace orvel::net {
namespace {

// A body nobody wants (an error page, a redirect's) is read this far so the connection can be
// reused; a longer one closes the connection instead.
constexpr std::size_t kMaxDroppedBody = 64 * 1024;
constexpr std::size_t kReadBuffer = 16 * 1024;

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// An eventfd that becomes readable on a stop request, so any poll wakes at once.
class StopWake {
 public:
  explicit StopWake(const std::stop_token& stop) : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ >= 0 && stop.stop_possible()) {
      cb_ = std::make_unique<std::stop_callback<Signal>>(stop, Signal{fd_});
    }
  }
  ~StopWake() {
    cb_.reset();  // waits for a running callback before the descriptor goes
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  int fd() const { return fd_; }

 private:
  struct Signal {
    int fd;
    void operator()() const {
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
    }
  };
  int fd_;
  std::unique_ptr<std::stop_callback<Signal>> cb_;
};

// The open files of a request body, closed together.
struct OpenFiles {
  std::vector<int> fds;
  OpenFiles() = default;
  OpenFiles(const OpenFiles&) = delete;
  OpenFiles& operator=(const OpenFiles&) = delete;
  ~OpenFiles() {
    for (int fd : fds) {
      ::close(fd);
    }
  }
};

HttpFailure failureOf(IoStatus s) {
  switch (s) {
    case IoStatus::Timeout: return HttpFailure::Timeout;
    case IoStatus::Stopped: return HttpFailure::Stopped;
    default: return HttpFailure::Network;
  }
}

// Location resolved against the URL it came from: absolute, scheme-relative or path-absolute.
std::string resolveLocation(const Url& base, std::string_view location) {
  auto l = AsciiLower(location.substr(0, 8));
  if (l.starts_with("http://") || l.starts_with("https://")) {
    return std::string(location);
  }
  std::string origin = base.Origin();
  if (location.starts_with("//")) {
    return (base.https ? "https:" : "http:") + std::string(location);
  }
  if (location.starts_with("/")) {
    return origin + std::string(location);
  }
  std::string dir = base.target.substr(0, base.target.find('?'));
  dir = dir.substr(0, dir.rfind('/') + 1);
  return origin + dir + std::string(location);
}

}  // namespace

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) {
      return v;
    }
  }
  return "";
}

std::string Url::Authority() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port != (https ? 443 : 80)) {
    h += ":" + std::to_string(port);
  }
  return h;
}

std::string Url::Origin() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return fmt::format("{}://{}:{}", https ? "https" : "http", h, port);
}

Result<Url> ParseUrl(std::string_view text) {
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f) {
      return Error("URL holds a space or control character");
    }
  }
  Url u;
  auto l = AsciiLower(text.substr(0, 8));
  if (l.starts_with("http://")) {
    text.remove_prefix(7);
  } else if (l.starts_with("https://")) {
    text.remove_prefix(8);
    u.https = true;
    u.port = 443;
  } else {
    return Error("URL is neither http:// nor https://");
  }
  text = text.substr(0, text.find('#'));
  auto end = text.find_first_of("/?");
  auto authority = text.substr(0, end);
  if (authority.find('@') != std::string_view::npos) {
    return Error("URL holds user information");
  }
  std::string_view portText;
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) {
      return Error("URL has an unclosed IPv6 address");
    }
    u.host = std::string(authority.substr(1, close - 1));
    Endpoint ep;
    if (!ParseNumeric(u.host, 0, ep) || ep.family() != AF_INET6) {
      return Error("URL has a bad IPv6 address");
    }
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') {
        return Error("URL has junk after the IPv6 address");
      }
      portText = after.substr(1);
      if (portText.empty()) {
        return Error("URL has a bad port");
      }
    }
  } else {
    auto colon = authority.find(':');
    u.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      portText = authority.substr(colon + 1);
      if (portText.empty()) {
        return Error("URL has a bad port");
      }
    }
  }
  if (u.host.empty()) {
    return Error("URL has no host");
  }
  if (!portText.empty()) {
    unsigned port = 0;
    auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (ec != std::errc() || p != portText.data() + portText.size() || port < 1 || port > 65535) {
      return Error("URL has a bad port");
    }
    u.port = static_cast<std::uint16_t>(port);
  }
  if (end != std::string_view::npos) {
    auto target = text.substr(end);
    u.target = target[0] == '?' ? "/" + std::string(target) : std::string(target);
  }
  return u;
}

struct HttpClient::Conn {
  Stream stream;
  std::string origin;
  Clock::time_point idleSince;
};

HttpClient::HttpClient(Options options) : options_(std::move(options)) {}

HttpClient::~HttpClient() {
  idle_.clear();
  if (ctx_ != nullptr) {
    SSL_CTX_free(ctx_);
  }
}

std::size_t HttpClient::IdleConnections() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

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
  std::erase_if(idle_, [&](const std::unique_ptr<Conn>& c) { return now - c->idleSince >= options_.idleTimeout; });
  // The most recently used first; one the server has closed meanwhile is dropped.
  for (auto i = idle_.size(); i-- > 0;) {
    if (idle_[i]->origin != origin) {
      continue;
    }
    std::unique_ptr<Conn> c = std::move(idle_[i]);
    idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
    if (!c->stream.Stale()) {
      return c;
    }
  }
  return nullptr;
}

void HttpClient::putIdle(std::unique_ptr<Conn> conn) {
  std::lock_guard lock(mu_);
  if (options_.maxIdleConnections == 0) {
    return;
  }
  while (idle_.size() >= options_.maxIdleConnections) {
    idle_.pop_front();
  }
  conn->idleSince = Clock::now();
  idle_.push_back(std::move(conn));
}

// One request on one connection, with the low-speed rule over everything sent and received.
struct HttpClient::Exchange {
  const HttpRequest& req;
  int wakeFd;
  Clock::time_point windowEnd = Clock::time_point::max();
  std::uint64_t windowBytes = 0;
  std::string failText;
  HttpFailure failure = HttpFailure::None;

  Exchange(const HttpRequest& r, int wake) : req(r), wakeFd(wake) {
    if (req.lowSpeedBytes > 0 && req.lowSpeedTime.count() > 0) {
      windowEnd = Clock::now() + req.lowSpeedTime;
    }
  }

  Waiter waiter() const { return Waiter{std::min(req.deadline, windowEnd), wakeFd}; }

  // After a wait ran out: true to go on (only the low-speed window ended and was fast enough).
  bool windowPassed(IoResult& r) {
    if (r.status != IoStatus::Timeout || Clock::now() >= req.deadline || windowEnd == Clock::time_point::max()) {
      return false;
    }
    return checkWindow(r);
  }
  bool checkWindow(IoResult& r) {
    if (Clock::now() < windowEnd) {
      return true;
    }
    auto want = static_cast<std::uint64_t>(req.lowSpeedBytes) * static_cast<std::uint64_t>(req.lowSpeedTime.count());
    if (windowBytes < want) {
      r = {IoStatus::Timeout, 0,
           fmt::format("fewer than {} bytes a second for {} s", req.lowSpeedBytes, req.lowSpeedTime.count())};
      return false;
    }
    windowBytes = 0;
    windowEnd = Clock::now() + req.lowSpeedTime;
    return true;
  }

  IoResult write(Stream& s, std::string_view data) {
    std::size_t done = 0;
    for (;;) {
      auto r = s.WriteAll(data.substr(done), waiter());
      done += r.bytes;
      windowBytes += r.bytes;
      if (r.status == IoStatus::Ok || !windowPassed(r)) {
        r.bytes = done;
        return r;
      }
    }
  }

  IoResult read(Stream& s, char* buf, std::size_t size) {
    for (;;) {
      auto r = s.Read(buf, size, waiter());
      windowBytes += r.bytes;
      if (r.status == IoStatus::Ok && !checkWindow(r)) {
        return r;
      }
      if (r.status != IoStatus::Timeout || !windowPassed(r)) {
        return r;
      }
    }
  }
};

HttpResponse HttpClient::once(const Url& url, const HttpRequest& req, const std::string& method, bool sendBody,
                              int wakeFd) {
  HttpResponse out;
  auto fail = [&out](HttpFailure f, std::string why) {
    out.failure = f;
    out.error = std::move(why);
    return out;
  };
  // The body's files, opened now so their sizes go into Content-Length.
  OpenFiles files;
  std::vector<std::uint64_t> fileSizes;
  std::uint64_t length = 0;
  if (sendBody) {
    for (const auto& part : req.body) {
      if (part.filePath.empty()) {
        length += part.data.size();
        continue;
      }
      int fd = ::open(part.filePath.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        files.fds.push_back(fd);
      }
      struct stat st {};
      if (fd < 0 || ::fstat(fd, &st) != 0) {
        return fail(HttpFailure::BadRequest, fmt::format("open {}: {}", part.filePath, std::strerror(errno)));
      }
      if (!S_ISREG(st.st_mode)) {
        return fail(HttpFailure::BadRequest, fmt::format("{} is not a regular file", part.filePath));
      }
      fileSizes.push_back(static_cast<std::uint64_t>(st.st_size));
      length += static_cast<std::uint64_t>(st.st_size);
    }
  }
  std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", method, url.target, url.Authority());
  bool haveAccept = false;
  for (const auto& [name, value] : req.headers) {
    auto n = AsciiLower(name);
    if (n == "host" || n == "content-length" || n == "transfer-encoding" || n == "connection") {
      continue;  // ours to set
    }
    haveAccept = haveAccept || n == "accept";
    head += fmt::format("{}: {}\r\n", name, value);
  }
  if (!haveAccept) {
    head += "Accept: */*\r\n";
  }
  if (sendBody && (length > 0 || method == "POST" || method == "PUT" || method == "PATCH")) {
    head += fmt::format("Content-Length: {}\r\n", length);
  }
  head += "\r\n";

  const std::string origin = url.Origin();
  for (int attempt = 0;; ++attempt) {
    for (int fd : files.fds) {
      ::lseek(fd, 0, SEEK_SET);
    }
    std::unique_ptr<Conn> conn = attempt == 0 ? takeIdle(origin) : nullptr;
    const bool reused = conn != nullptr;
    if (!conn) {
      const auto connectLimit = req.connectTimeout.count() > 0 ? req.connectTimeout : options_.connectTimeout;
      const auto connectEnd = std::min(req.deadline, Clock::now() + connectLimit);
      ResolveOptions ro;
      ro.deadline = connectEnd;
      ro.stop = req.stop;
      auto addrs = Resolve(url.host, url.port, ro);
      if (!addrs.ok()) {
        if (req.stop.stop_requested()) {
          return fail(HttpFailure::Stopped, "stopped");
        }
        return fail(Clock::now() >= connectEnd ? HttpFailure::Timeout : HttpFailure::Network, addrs.error().message());
      }
      conn = std::make_unique<Conn>();
      conn->origin = origin;
      if (auto r = conn->stream.Connect(addrs.value(), options_.keepAlive, Waiter{connectEnd, wakeFd});
          r.status != IoStatus::Ok) {
        return fail(failureOf(r.status), r.error);
      }
      if (url.https) {
        auto ctx = tlsContext();
        if (!ctx.ok()) {
          return fail(HttpFailure::Network, ctx.error().message());
        }
        const auto handshakeEnd = std::min(req.deadline, Clock::now() + options_.tlsHandshakeTimeout);
        if (auto r = conn->stream.Handshake(ctx.value(), url.host, Waiter{handshakeEnd, wakeFd});
            r.status != IoStatus::Ok) {
          return fail(failureOf(r.status), r.error);
        }
      }
    }

    Exchange x(req, wakeFd);
    // A reused connection the server closed meanwhile fails the send, or answers nothing at
    // all. Only a failed send proves the request was not processed; a silent close after a
    // whole request may follow its processing, so only requests safe to repeat go again then
    // (a POST, such as a log upload, is never sent twice).
    const bool idempotent = method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
    bool sendFailed = false;
    auto retryable = [&](IoStatus s, std::uint64_t replyBytes) {
      if (!reused || attempt != 0 || replyBytes != 0 || (s != IoStatus::Failed && s != IoStatus::Eof)) {
        return false;
      }
      return sendFailed || idempotent;
    };
    IoResult w = x.write(conn->stream, head);
    if (w.status == IoStatus::Ok && sendBody) {
      std::size_t fileIndex = 0;
      for (const auto& part : req.body) {
        if (part.filePath.empty()) {
          w = x.write(conn->stream, part.data);
        } else {
          // Exactly the size announced, read a block at a time.
          int fd = files.fds[fileIndex];
          std::uint64_t left = fileSizes[fileIndex++];
          std::string block(std::min<std::uint64_t>(left, 64 * 1024), '\0');
          while (left > 0 && w.status == IoStatus::Ok) {
            ssize_t n = ::read(fd, block.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size())));
            if (n < 0 && errno == EINTR) {
              continue;
            }
            if (n <= 0) {
              return fail(HttpFailure::BadRequest, fmt::format("read {}: {}", part.filePath,
                                                               n < 0 ? std::strerror(errno) : "file shrank while sent"));
            }
            left -= static_cast<std::uint64_t>(n);
            w = x.write(conn->stream, std::string_view(block.data(), static_cast<std::size_t>(n)));
          }
        }
        if (w.status != IoStatus::Ok) {
          break;
        }
      }
    }
    if (w.status != IoStatus::Ok) {
      sendFailed = w.status == IoStatus::Failed;
      if (retryable(w.status, 0)) {
        continue;
      }
      // The server may have answered early (and closed): read what it said.
      if (w.status != IoStatus::Failed) {
        return fail(failureOf(w.status), w.error);
      }
    }

    ResponseReader reader(ResponseReader::Limits{}, method == "HEAD");
    std::optional<bool> wanted;
    bool followable = false;
    bool aborted = false;
    bool tooLarge = false;
    std::size_t dropped = 0;
    out.body.clear();
    auto sink = [&](std::string_view piece) {
      if (!wanted) {
        const int status = reader.Head().status;
        followable = req.maxRedirects > 0 && isRedirect(status) && !reader.Head().Get("location").empty();
        wanted = !followable && (!req.wantBody || req.wantBody(status));
      }
      if (!*wanted) {
        dropped += piece.size();
        return dropped <= kMaxDroppedBody;
      }
      out.bodyStarted = true;
      if (req.onData) {
        if (!req.onData(piece)) {
          aborted = true;
          return false;
        }
      } else {
        if (piece.size() > req.maxBodyBytes - out.body.size()) {
          tooLarge = true;
          out.body.clear();
          out.body.shrink_to_fit();
          return false;
        }
        out.body.append(piece);
      }
      if (req.onProgress) {
        auto total = reader.ContentLength();
        req.onProgress(static_cast<std::int64_t>(reader.BodyBytes()),
                       total ? static_cast<std::int64_t>(*total) : 0);
      }
      return true;
    };
    std::uint64_t replyBytes = 0;
    char buf[kReadBuffer];
    std::string err;
    while (!reader.Done()) {
      IoResult r = x.read(conn->stream, buf, sizeof buf);
      if (r.status == IoStatus::Eof) {
        if (retryable(r.status, replyBytes)) {
          break;
        }
        err = reader.Finish();
        if (!err.empty()) {
          return fail(sendFailed && replyBytes == 0 ? HttpFailure::Network : HttpFailure::Protocol,
                      sendFailed && replyBytes == 0 ? w.error : err);
        }
        break;
      }
      if (r.status != IoStatus::Ok) {
        if (retryable(r.status, replyBytes)) {
          break;
        }
        if (reader.HeadDone()) {
          out.status = reader.Head().status;
          out.statusLine = reader.Head().StatusLine();
        }
        return fail(failureOf(r.status), sendFailed && replyBytes == 0 ? w.error : r.error);
      }
      replyBytes += r.bytes;
      err = reader.Feed(std::string_view(buf, r.bytes), sink);
      if (reader.HeadDone()) {
        out.status = reader.Head().status;
        out.statusLine = reader.Head().StatusLine();
        if (out.headers.empty()) {
          out.headers = reader.Head().headers;
        }
      }
      if (!err.empty()) {
        if (aborted) {
          return fail(HttpFailure::Aborted, "the receiver refused the body");
        }
        if (tooLarge) {
          return fail(HttpFailure::TooLarge, fmt::format("body longer than {} bytes", req.maxBodyBytes));
        }
        if (dropped > kMaxDroppedBody) {
          return out;  // the unwanted rest is not worth reading; the connection is dropped
        }
        return fail(HttpFailure::Protocol, err);
      }
    }
    if (!reader.Done()) {
      continue;  // the retry decided above
    }
    if (!wanted) {
      const int status = reader.Head().status;
      followable = req.maxRedirects > 0 && isRedirect(status) && !reader.Head().Get("location").empty();
    }
    if (followable) {
      out.location = reader.Head().Get("location");
    }
    if (!sendFailed && reader.Reusable()) {
      putIdle(std::move(conn));
    }
    return out;
  }
}

HttpResponse HttpClient::Do(const HttpRequest& request) {
  auto parsed = ParseUrl(request.url);
  if (!parsed.ok()) {
    HttpResponse out;
    out.failure = HttpFailure::BadRequest;
    out.error = parsed.error().message();
    return out;
  }
  StopWake wake(request.stop);
  Url url = parsed.value();
  std::string method = request.method.empty() ? "GET" : request.method;
  bool sendBody = true;
  for (int redirects = 0;; ++redirects) {
    if (request.stop.stop_requested()) {
      HttpResponse out;
      out.failure = HttpFailure::Stopped;
      out.error = "stopped";
      return out;
    }
    HttpRequest limited;
    const HttpRequest* req = &request;
    if (redirects >= request.maxRedirects && request.maxRedirects > 0) {
      // The last hop allowed: its redirect, if any, is the answer.
      limited = request;
      limited.maxRedirects = 0;
      req = &limited;
    }
    HttpResponse out = once(url, *req, method, sendBody, wake.fd());
    if (!out.ok() || out.location.empty()) {
      return out;
    }
    auto next = ParseUrl(resolveLocation(url, out.location));
    if (!next.ok()) {
      out.failure = HttpFailure::BadRequest;
      out.error = "redirect: " + next.error().message();
      return out;
    }
    if (out.status == 303 || ((out.status == 301 || out.status == 302) && method == "POST")) {
      method = method == "HEAD" ? "HEAD" : "GET";
      sendBody = false;
    }
    url = next.value();
  }
}

}  // namespace orvel::net
