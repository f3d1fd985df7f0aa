// One exchange on one connection: the request's body files and head, sending and reading
// under the deadline and the low-speed rule, and the answer's body kept, streamed or dropped.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "net/http_exchange.h"

namespace orvel::net {
namespace {

// A body nobody wants (an error page, a redirect's) is read this far so the connection can be
// reused; a longer one closes the connection instead.
constexpr std::size_t kMaxDroppedBody = 64 * 1024;
constexpr std::size_t kReadBuffer = 16 * 1024;

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// Meant for results other than Ok: the default turns everything else, Eof included, into Network.
HttpFailure FailureOf(IoStatus s) {
  switch (s) {
    case IoStatus::Timeout: return HttpFailure::Timeout;
    case IoStatus::Stopped: return HttpFailure::Stopped;
    default: return HttpFailure::Network;
  }
}

RequestBody::~RequestBody() {
  for (int fd : fds) {
    ::close(fd);
  }
}

// Adds up the length for Content-Length. fds and sizes get one entry per file part and none for
// data parts, so 100 bytes of data plus a 1000-byte file give length 1100 and a single entry in
// each.
Error RequestBody::Open(const std::vector<BodyPart>& parts) {
  for (const auto& part : parts) {
    if (part.filePath.empty()) {
      length += part.data.size();
      continue;
    }
    int fd = ::open(part.filePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      // Stored before the checks below, so the destructor closes it when they fail.
      fds.push_back(fd);
    }
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      return Error(fmt::format("open {}: {}", part.filePath, std::strerror(errno)));
    }
    // The length must be known before sending, and st_size gives it only for a regular file.
    if (!S_ISREG(st.st_mode)) {
      return Error(fmt::format("{} is not a regular file", part.filePath));
    }
    sizes.push_back(static_cast<std::uint64_t>(st.st_size));
    length += static_cast<std::uint64_t>(st.st_size);
  }
  return Error();
}

// Called before each attempt, since a failed one may have left the offsets partway through the
// files.
void RequestBody::Rewind() const {
  for (int fd : fds) {
    ::lseek(fd, 0, SEEK_SET);
  }
}

std::string RequestHead(const Url& url, const HttpRequest& req, const std::string& method, bool sendBody,
                        std::uint64_t length) {
  std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", method, url.target, url.Authority());
  bool haveAccept = false;
  for (const auto& [name, value] : req.headers) {
    // Header names are case-insensitive, so the comparison is made in lower case. A second
    // Content-Length or Transfer-Encoding from the caller could contradict the framing written
    // here.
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
  // A POST with an empty body still announces length 0, while a GET with an empty body gets no
  // such line.
  if (sendBody && (length > 0 || method == "POST" || method == "PUT" || method == "PATCH")) {
    head += fmt::format("Content-Length: {}\r\n", length);
  }
  head += "\r\n";
  return head;
}

HttpClient::Exchange::Exchange(const HttpRequest& r, int wake) : req(r), wakeFd(wake) {
  if (req.lowSpeedBytes > 0 && req.lowSpeedTime.count() > 0) {
    windowEnd = Clock::now() + req.lowSpeedTime;
  }
}

// Ends at the deadline or the low-speed window, whichever is earlier, so a Timeout alone does not
// say which; windowPassed sorts that out.
Waiter HttpClient::Exchange::waiter() const { return Waiter{std::min(req.deadline, windowEnd), wakeFd}; }

// True means the wait ended only because of the window and enough bytes had moved, so the caller
// tries again. A windowEnd of max means the rule is off.
bool HttpClient::Exchange::windowPassed(IoResult& r) {
  if (r.status != IoStatus::Timeout || Clock::now() >= req.deadline || windowEnd == Clock::time_point::max()) {
    return false;
  }
  return checkWindow(r);
}

// Judges a window once it is over: true to go on, false with r turned into a Timeout. At 100 bytes
// a second over 30 s, 2999 bytes fail, while 3000 start a new window with the count back at zero.
bool HttpClient::Exchange::checkWindow(IoResult& r) {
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

IoResult HttpClient::Exchange::write(Stream& s, std::string_view data) {
  std::size_t done = 0;
  for (;;) {
    auto r = s.WriteAll(data.substr(done), waiter());
    // A wait may end after part of the data went out; done makes the next round resume after it.
    done += r.bytes;
    windowBytes += r.bytes;
    if (r.status == IoStatus::Ok || !windowPassed(r)) {
      // Reports the total over all rounds, also replacing the 0 that checkWindow puts there.
      r.bytes = done;
      return r;
    }
  }
}

IoResult HttpClient::Exchange::read(Stream& s, char* buf, std::size_t size) {
  for (;;) {
    auto r = s.Read(buf, size, waiter());
    windowBytes += r.bytes;
    // A server trickling bytes may never let a wait time out, so the window is checked after
    // successful reads too.
    if (r.status == IoStatus::Ok && !checkWindow(r)) {
      return r;
    }
    if (r.status != IoStatus::Timeout || !windowPassed(r)) {
      return r;
    }
  }
}

// Trouble with a body file comes back as an Error, which once() reports as a bad request. Trouble
// with the connection stays in the IoResult, so once() can retry or read an early answer. body
// must have been opened from this req.body, as fileIndex relies on the same order.
Result<IoResult> HttpClient::Exchange::Send(Stream& s, std::string_view head, const RequestBody* body) {
  IoResult w = write(s, head);
  if (w.status != IoStatus::Ok || body == nullptr) {
    return w;
  }
  std::size_t fileIndex = 0;
  for (const auto& part : req.body) {
    if (part.filePath.empty()) {
      w = write(s, part.data);
    } else {
      // Exactly the size announced, read a block at a time.
      int fd = body->fds[fileIndex];
      std::uint64_t left = body->sizes[fileIndex++];
      // A file of 150000 bytes goes out as up to 65536, 65536 and 18928 bytes; short reads only
      // add rounds.
      std::string block(std::min<std::uint64_t>(left, 64 * 1024), '\0');
      while (left > 0 && w.status == IoStatus::Ok) {
        ssize_t n = ::read(fd, block.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size())));
        if (n < 0 && errno == EINTR) {
          continue;
        }
        // Content-Length has already been sent and can no longer be met, so the exchange is given
        // up.
        if (n <= 0) {
          return Error(fmt::format("read {}: {}", part.filePath, n < 0 ? std::strerror(errno) : "file shrank while sent"));
        }
        left -= static_cast<std::uint64_t>(n);
        w = write(s, std::string_view(block.data(), static_cast<std::size_t>(n)));
      }
    }
    if (w.status != IoStatus::Ok) {
      break;
    }
  }
  return w;
}

// Reads until the reader has a whole answer, then settles whether to retry, follow a redirect or
// keep the connection. When sending failed and no reply byte arrives, the error reported is the
// send's, being the earlier cause.
HttpClient::Exchange::Reply HttpClient::Exchange::Receive(Stream& s, const std::string& method, const IoResult& sent,
                                                          bool mayRetry) {
  Reply reply;
  HttpResponse& out = reply.response;
  auto fail = [&](HttpFailure f, std::string why) {
    out.failure = f;
    out.error = std::move(why);
    return reply;
  };
  const bool sendFailed = sent.status == IoStatus::Failed;
  // Once a single reply byte has arrived the server has begun to answer, and repeating the request
  // is ruled out.
  auto retryable = [&](IoStatus st, std::uint64_t replyBytes) {
    return mayRetry && replyBytes == 0 && (st == IoStatus::Failed || st == IoStatus::Eof);
  };
  // An answer to HEAD has no body, even when its headers announce a length.
  ResponseReader reader(ResponseReader::Limits{}, method == "HEAD");
  // A redirect the client is to follow: its body is nobody's.
  auto followableNow = [&] {
    return req.maxRedirects > 0 && isRedirect(reader.Head().status) && !reader.Head().Get("location").empty();
  };
  std::optional<bool> wanted;
  bool followable = false;
  bool aborted = false;
  bool tooLarge = false;
  std::size_t dropped = 0;
  auto sink = [&](std::string_view piece) {
    // Decided at the first piece, when the head is known, and kept for the rest, so wantBody is
    // asked at most once per answer.
    if (!wanted) {
      followable = followableNow();
      wanted = !followable && (!req.wantBody || req.wantBody(reader.Head().status));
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
      // Written as a subtraction so it cannot overflow; the kept body never exceeds the limit.
      // With a limit of 100 and 90 kept, 10 more fit and 11 do not.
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
    IoResult r = read(s, buf, sizeof buf);
    if (r.status == IoStatus::Eof) {
      if (retryable(r.status, replyBytes)) {
        break;
      }
      // A body without a length or chunks ends when the connection closes, so an end of stream is
      // an error only if Finish says so.
      err = reader.Finish();
      if (!err.empty()) {
        return fail(sendFailed && replyBytes == 0 ? HttpFailure::Network : HttpFailure::Protocol,
                    sendFailed && replyBytes == 0 ? sent.error : err);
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
      return fail(FailureOf(r.status), sendFailed && replyBytes == 0 ? sent.error : r.error);
    }
    replyBytes += r.bytes;
    err = reader.Feed(std::string_view(buf, r.bytes), sink);
    // Copied before err is looked at, so a failed answer still carries its status and headers.
    if (reader.HeadDone()) {
      out.status = reader.Head().status;
      out.statusLine = reader.Head().StatusLine();
      if (out.headers.empty()) {
        out.headers = reader.Head().headers;
      }
    }
    if (!err.empty()) {
      // A sink returning false also surfaces as an error from Feed; the flags tell these cases
      // from a malformed answer.
      if (aborted) {
        return fail(HttpFailure::Aborted, "the receiver refused the body");
      }
      if (tooLarge) {
        return fail(HttpFailure::TooLarge, fmt::format("body longer than {} bytes", req.maxBodyBytes));
      }
      if (dropped > kMaxDroppedBody) {
        return reply;  // the unwanted rest is not worth reading; the connection is dropped
      }
      return fail(HttpFailure::Protocol, err);
    }
  }
  if (!reader.Done()) {
    reply.retry = true;  // the loop above left it to a retry
    return reply;
  }
  // Without a body the sink never ran, as with a 302 of length 0, so the redirect is checked here.
  if (!wanted) {
    followable = followableNow();
  }
  // A non-empty location is what makes Do() go on; on the last hop maxRedirects is 0, so it stays
  // empty.
  if (followable) {
    out.location = reader.Head().Get("location");
  }
  // After a failed send the server may hold half a request, so that connection is not pooled.
  reply.reusable = !sendFailed && reader.Reusable();
  return reply;
}

}  // namespace orvel::net
