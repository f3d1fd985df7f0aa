// The connection's bounded I/O: waits on the socket and the wake-up descriptor, writes and
// reads over TCP or TLS, commands out through hiredis, replies in through RespFilter.
#include <poll.h>
#include <sys/socket.h>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "net/no_sigpipe.h"
#include "remote/redis_internal.h"

namespace orvel::remote {
namespace {

using net::NoSigpipe;

// Moves bytes and replies over one non-blocking socket, with or without TLS, under a deadline
// given by the caller. Reads and writes try the operation first and go to waitFd, by way of await,
// only when it cannot proceed. Commands go from request through send to writeAll; replies come
// from readSome through the filter into the hiredis reader, from which nextReply takes them one at
// a time. Failures come back as an Io value with the reason in error.
std::string replyText(const redisReply* r) { return std::string(r->str, r->len); }

}  // namespace

// Call it right after the failed operation, since it depends on errno and on the thread's error
// queue. A certificate failure is reported first because its text says more than the general
// handshake error queued with it.
std::string tlsError(SSL* ssl, int rc) {
  int code = SSL_get_error(ssl, rc);
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    return fmt::format("tls: certificate verify failed: {}", X509_verify_cert_error_string(verify));
  }
  if (unsigned long e = ERR_get_error(); e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    return fmt::format("tls: {}", buf);
  }
  // Reached when the queue is empty: either the peer ended TLS properly, or the stream stopped
  // without a system error.
  if (code == SSL_ERROR_ZERO_RETURN || (code == SSL_ERROR_SYSCALL && errno == 0)) {
    return "Server closed the connection";
  }
  return fmt::format("tls: {}", code == SSL_ERROR_SYSCALL ? std::strerror(errno) : "error");
}

// A wake-up wins over a ready socket when both are seen in the same poll. The descriptor is not
// drained here, so later waits report kClosed as well.
Io waitFd(int fd, short events, int wakeFd, Clock::time_point deadline, std::string& error) {
  for (;;) {
    // Rounded up so that a remainder below a millisecond does not become a busy loop of zero
    // waits: 0.4 ms left polls for 1 ms. Recomputed on each pass, so interrupted polls do not
    // extend the deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd fds[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
    // A deadline already past is clamped to 0, because a negative timeout would make poll wait
    // forever. The socket still gets one last look.
    int n = ::poll(fds, wakeFd >= 0 ? 2 : 1, static_cast<int>(std::clamp<long long>(left, 0, INT_MAX)));
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      error = fmt::format("poll: {}", std::strerror(errno));
      return Io::kError;
    }
    if (wakeFd >= 0 && (fds[1].revents & POLLIN) != 0) {
      error = "closed";
      return Io::kClosed;
    }
    if (n > 0) {
      return Io::kOk;  // errors and hang-ups show on the next read or write
    }
    // left was measured before the poll. If it was positive, the loop goes round once more and
    // finds the deadline passed, or waits out what remains.
    if (left <= 0) {
      error = "i/o timeout";
      return Io::kTimeout;
    }
  }
}

// Empty data succeeds at once. After a failure part of the data may already be sent, so the stream
// can no longer be relied on to stand at a command boundary.
Io RedisSubClient::Connection::writeAll(std::string_view data, Clock::time_point deadline, std::string& error) {
  while (!data.empty()) {
    int code = 0;
    if (ssl != nullptr) {
      ERR_clear_error();
      // SSL_write reaches the socket without MSG_NOSIGNAL, so a peer that has gone could raise
      // SIGPIPE; the plain branch below uses the flag instead.
      NoSigpipe guard;
      int n = SSL_write(ssl, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), INT_MAX)));
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      code = SSL_get_error(ssl, n);
      // TLS may need to read before it can write, so both codes mean wait and retry, with await
      // choosing the matching event.
      if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE) {
        error = tlsError(ssl, n);
        return Io::kError;
      }
    } else {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      // An interrupted or would-block send falls through to the wait and is tried again with the
      // same data.
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        error = std::strerror(errno);
        return Io::kError;
      }
    }
    if (auto io = await(code, POLLOUT, deadline, error); io != Io::kOk) {
      return io;
    }
  }
  return Io::kOk;
}

// Reads what is there (waiting for something until the deadline) into buf.
Io RedisSubClient::Connection::readSome(char* buf, std::size_t cap, std::size_t& got, Clock::time_point deadline,
                                        std::string& error) {
  // Reading comes before waiting because OpenSSL may already hold decrypted bytes, which poll on
  // the socket would not show. Data at hand is thus returned even if the deadline has just passed.
  // got is set only together with kOk.
  for (;;) {
    int code = 0;
    if (ssl != nullptr) {
      ERR_clear_error();
      NoSigpipe guard;
      int n = SSL_read(ssl, buf, static_cast<int>(cap));
      if (n > 0) {
        got = static_cast<std::size_t>(n);
        return Io::kOk;
      }
      code = SSL_get_error(ssl, n);
      if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE) {
        error = tlsError(ssl, n);
        return Io::kError;
      }
    } else {
      ssize_t n = ::recv(fd, buf, cap, 0);
      if (n > 0) {
        got = static_cast<std::size_t>(n);
        return Io::kOk;
      }
      // Zero bytes from recv means the peer has closed its side, which counts as an error here
      // since more replies were expected.
      if (n == 0) {
        error = "Server closed the connection";
        return Io::kError;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        error = std::strerror(errno);
        return Io::kError;
      }
    }
    if (auto io = await(code, POLLIN, deadline, error); io != Io::kOk) {
      return io;
    }
  }
}

// The next reply, reading (bounded, through the filter) until one is complete.
Io RedisSubClient::Connection::nextReply(ReplyPtr& reply, std::uint64_t& index, Clock::time_point deadline,
                                         std::string& error) {
  for (;;) {
    void* raw = nullptr;
    // The reader is asked before the socket because one read can bring several replies; the rest
    // wait in the reader for the next call. REDIS_OK with a null reply means that more bytes are
    // needed.
    if (redisReaderGetReply(reader, &raw) != REDIS_OK) {
      error = fmt::format("protocol error: {}", reader->errstr);
      return Io::kError;
    }
    if (raw != nullptr) {
      reply.reset(static_cast<redisReply*>(raw));
      // Counts from 0 over the life of the connection, as RespFilter does, so that index can be
      // handed to TakeDropped. With AUTH and no SELECT, AUTH is answered by reply 0 and SUBSCRIBE
      // by reply 1.
      index = replies++;
      return Io::kOk;
    }
    char buf[16 * 1024];
    std::size_t got = 0;
    if (auto io = readSome(buf, sizeof buf, got, deadline, error); io != Io::kOk) {
      return io;
    }
    std::string pass;
    // A filter that has reported an error must not be fed again, so the connection is finished
    // after this.
    if (!filter.Feed(std::string_view(buf, got), pass, error)) {
      return Io::kError;
    }
    // pass can be empty while an oversized bulk is being skipped; the loop then simply reads on
    // under the same deadline.
    if (!pass.empty() && redisReaderFeed(reader, pass.data(), pass.size()) != REDIS_OK) {
      error = fmt::format("protocol error: {}", reader->errstr);
      return Io::kError;
    }
  }
}

// Sends one command (arguments as words).
Io RedisSubClient::Connection::send(std::initializer_list<std::string_view> words, Clock::time_point deadline,
                                    std::string& error) {
  // Lengths go along with the pointers because a string_view need not end in a null byte. A word
  // may thus contain spaces: AUTH with "p w" is sent as two arguments, of 4 and 3 bytes.
  std::vector<const char*> argv;
  std::vector<std::size_t> lens;
  for (auto w : words) {
    argv.push_back(w.data());
    lens.push_back(w.size());
  }
  char* cmd = nullptr;
  int len = redisFormatCommandArgv(&cmd, static_cast<int>(argv.size()), argv.data(), lens.data());
  if (len < 0 || cmd == nullptr) {
    error = "out of memory";
    return Io::kError;
  }
  // hiredis allocated the buffer, so its own function must free it; owned keeps it alive until
  // writeAll has returned.
  std::unique_ptr<char, decltype(&redisFreeCommand)> owned(cmd, redisFreeCommand);
  return writeAll(std::string_view(cmd, static_cast<std::size_t>(len)), deadline, error);
}

// Sends one command and reads its reply; a server error is an error "<what>: <text>".
bool RedisSubClient::Connection::request(std::initializer_list<std::string_view> words, std::string_view what,
                                         Clock::time_point deadline, std::string& error) {
  ReplyPtr reply;
  std::uint64_t index = 0;
  // Takes the next reply as the answer, which holds only while no other command is outstanding.
  if (send(words, deadline, error) != Io::kOk || nextReply(reply, index, deadline, error) != Io::kOk) {
    return false;
  }
  // Only an error reply counts as failure; the content of other replies is not examined.
  if (reply->type == REDIS_REPLY_ERROR) {
    // The server's text never contains the password.
    error = fmt::format("{}: {}", what, replyText(reply.get()));
    return false;
  }
  return true;
}

}  // namespace orvel::remote
