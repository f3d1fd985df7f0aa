// One call of the client: the redirects it follows, and each request sent once more on a new
// connection when a pooled one turns out closed.
#include "net/http_client.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include "net/http_exchange.h"

namespace orvel::net {
namespace {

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

}  // namespace

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) {
      return v;
    }
  }
  return "";
}

HttpResponse HttpClient::once(const Url& url, const HttpRequest& req, const std::string& method, bool sendBody,
                              int wakeFd) {
  auto fail = [](HttpFailure f, std::string why) {
    HttpResponse out;
    out.failure = f;
    out.error = std::move(why);
    return out;
  };
  // The body's files, opened now so their sizes go into Content-Length.
  RequestBody body;
  if (sendBody) {
    if (auto err = body.Open(req.body)) {
      return fail(HttpFailure::BadRequest, err.message());
    }
  }
  const std::string head = RequestHead(url, req, method, sendBody, body.length);
  const std::string origin = url.Origin();
  for (int attempt = 0;; ++attempt) {
    body.Rewind();
    std::unique_ptr<Conn> conn = attempt == 0 ? takeIdle(origin) : nullptr;
    const bool reused = conn != nullptr;
    if (!conn) {
      Dialed d = dial(url, req, wakeFd);
      if (!d.conn) {
        return fail(d.failure, std::move(d.error));
      }
      conn = std::move(d.conn);
    }

    Exchange x(req, wakeFd);
    auto sent = x.Send(conn->stream, head, sendBody ? &body : nullptr);
    if (!sent.ok()) {
      return fail(HttpFailure::BadRequest, sent.error().message());
    }
    const IoResult& w = sent.value();
    // A reused connection the server closed meanwhile fails the send, or answers nothing at
    // all. Only a failed send proves the request was not processed; a silent close after a
    // whole request may follow its processing, so only requests safe to repeat go again then
    // (a POST, such as a log upload, is never sent twice).
    const bool idempotent = method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
    const bool sendFailed = w.status == IoStatus::Failed;
    const bool mayRetry = reused && attempt == 0 && (sendFailed || idempotent);
    if (w.status != IoStatus::Ok) {
      if (mayRetry && (w.status == IoStatus::Failed || w.status == IoStatus::Eof)) {
        continue;
      }
      // The server may have answered early (and closed): read what it said.
      if (w.status != IoStatus::Failed) {
        return fail(FailureOf(w.status), w.error);
      }
    }

    Exchange::Reply reply = x.Receive(conn->stream, method, w, mayRetry);
    if (reply.retry) {
      continue;
    }
    if (reply.reusable) {
      putIdle(std::move(conn));
    }
    return std::move(reply.response);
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
    auto next = ParseUrl(ResolveLocation(url, out.location));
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
