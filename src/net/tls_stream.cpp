/*
 * Carries bytes over one socket, in plain TCP or through OpenSSL. Connect has to come first
 * because Handshake binds the TLS session to the descriptor it leaves in fd_; once Handshake has
 * set ssl_, reads, writes and the staleness check take the TLS path, and while it is null they use
 * the socket directly. Reads and writes are tried first and go to wait only when they would block,
 * so data already at hand is delivered even after the deadline.
 */
#include "net/tls_stream.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "net/no_sigpipe.h"

namespace orvel::net {
namespace {

// Empties this thread's OpenSSL error queue into one line. With a session given, a failed
// certificate check replaces that text, since it names the cause better than the generic handshake
// error.
std::string sslErrorText(const SSL* ssl) {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) {
      out += "; ";
    }
    out += buf;
  }
  if (ssl != nullptr) {
    long v = SSL_get_verify_result(ssl);
    if (v != X509_V_OK) {
      out = fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(v));
    }
  }
  return out.empty() ? "TLS failure" : out;
}

}  // namespace

// SSL_free leaves the descriptor open, because SSL_set_fd does not hand over ownership, so it is
// closed separately. No TLS close alert is sent.
Stream::~Stream() {
  if (ssl_ != nullptr) {
    SSL_free(ssl_);
  }
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

IoResult Stream::wait(short events, const Waiter& w) const {
  for (;;) {
    auto now = Clock::now();
    if (now >= w.until) {
      return {IoStatus::Timeout, 0, "timed out"};
    }
    // Rounded up: 0.4 ms left must become 1 ms, as rounding down to 0 would make poll spin until
    // the deadline. The 60 s cap keeps a far deadline within poll's int; the loop then simply
    // polls again.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(w.until - now).count();
    pollfd p[2] = {{fd_, events, 0}, {w.wakeFd, POLLIN, 0}};
    int r = ::poll(p, w.wakeFd >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(left, 60000)));
    if (r < 0 && errno != EINTR) {
      return {IoStatus::Failed, 0, fmt::format("poll: {}", std::strerror(errno))};
    }
    // Tested before the socket, so a stop wins when both are ready.
    if (r > 0 && w.wakeFd >= 0 && (p[1].revents & POLLIN) != 0) {
      return {IoStatus::Stopped, 0, "stopped"};
    }
    // Errors and hang-ups count as ready too; the caller's next socket or TLS call reports what
    // happened.
    if (r > 0 && p[0].revents != 0) {
      return {};
    }
  }
}

IoResult Stream::Connect(const std::vector<Endpoint>& addresses, std::chrono::seconds keepAlive, const Waiter& w) {
  std::string errors;
  for (const auto& ep : addresses) {
    int fd = ::socket(ep.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      errors += fmt::format("{}socket: {}", errors.empty() ? "" : "; ", std::strerror(errno));
      continue;
    }
    // The failed socket of the previous address is closed only here; the last one stays in fd_
    // until the destructor.
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = fd;
    int on = 1;
    int secs = static_cast<int>(keepAlive.count());
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (secs > 0) {
      ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
    }
    int err = 0;
    if (::connect(fd, ep.sa(), ep.len) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        auto r = wait(POLLOUT, w);
        if (r.status != IoStatus::Ok) {
          // Time and stop end the whole attempt; other addresses would get no time anyway.
          r.error = fmt::format("connect {}: {}", ep.ToString(), r.error);
          return r;
        }
        // Writable only means the attempt has ended. SO_ERROR holds the outcome and overwrites
        // EINPROGRESS in err, with 0 meaning connected.
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      }
    }
    if (err == 0) {
      return {};
    }
    errors += fmt::format("{}connect {}: {}", errors.empty() ? "" : "; ", ep.ToString(), std::strerror(err));
  }
  return {IoStatus::Failed, 0, errors.empty() ? "no address to connect to" : errors};
}

IoResult Stream::Handshake(SSL_CTX* ctx, const std::string& host, const Waiter& w) {
  NoSigpipe guard;
  // SSL_get_error also looks at the thread's error queue, so an entry left by earlier work would
  // make a later result look like a failure. The queue is therefore emptied before each TLS call.
  ERR_clear_error();
  ssl_ = SSL_new(ctx);
  if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) {
    return {IoStatus::Failed, 0, "TLS set-up: " + sslErrorText(nullptr)};
  }
  Endpoint numeric;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
  // A wildcard must fill a whole label: *.example.com can match, w*.example.com cannot.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (ParseNumeric(host, 0, numeric)) {
    // An address is checked against the certificate's IP entries; it is never sent as SNI.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, numeric.Host().c_str()) != 1) {
      return {IoStatus::Failed, 0, "TLS set-up: bad address " + host};
    }
  } else if (SSL_set_tlsext_host_name(ssl_, host.c_str()) != 1 ||
             X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1) {
    return {IoStatus::Failed, 0, "TLS set-up: bad host name " + host};
  }
  // Without this a client handshake would succeed even when the chain or the name set above does
  // not verify.
  SSL_set_verify(ssl_, SSL_VERIFY_PEER, nullptr);
  // ALPN entries carry a length byte: 8, then the eight letters of http/1.1. The array also holds
  // the literal's closing NUL, so 10 - 1 = 9 bytes are passed.
  static const unsigned char kAlpn[] = "\x08http/1.1";
  SSL_set_alpn_protos(ssl_, kAlpn, sizeof kAlpn - 1);
  for (;;) {
    ERR_clear_error();
    int rc = SSL_connect(ssl_);
    if (rc == 1) {
      return {};
    }
    int e = SSL_get_error(ssl_, rc);
    // The direction comes from OpenSSL, not from the call: a handshake alternates between sending
    // and receiving.
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      auto r = wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, w);
      if (r.status != IoStatus::Ok) {
        r.error = "TLS handshake: " + r.error;
        return r;
      }
      continue;
    }
    std::string why = e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0
                          ? (errno != 0 ? std::string(std::strerror(errno)) : "connection closed")
                          : sslErrorText(ssl_);
    return {IoStatus::Failed, 0, "TLS handshake: " + why};
  }
}

// On failure, bytes tells how much was accepted before it. Empty data returns Ok without touching
// the socket.
IoResult Stream::WriteAll(std::string_view data, const Waiter& w) {
  std::size_t done = 0;
  while (done < data.size()) {
    // At most 1 MiB per call, which also fits the int SSL_write takes.
    std::size_t chunk = std::min<std::size_t>(data.size() - done, 1 << 20);
    if (ssl_ != nullptr) {
      NoSigpipe guard;
      ERR_clear_error();
      int n = SSL_write(ssl_, data.data() + done, static_cast<int>(chunk));
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      int e = SSL_get_error(ssl_, n);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        if (auto r = wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, w); r.status != IoStatus::Ok) {
          r.bytes = done;
          return r;
        }
        // done has not moved, so the next SSL_write gets the same pointer and length, as OpenSSL
        // requires when a write is retried.
        continue;
      }
      return {IoStatus::Failed, done, "write: " + (e == SSL_ERROR_SYSCALL && errno != 0 ? std::string(std::strerror(errno)) : sslErrorText(nullptr))};
    }
    ssize_t n = ::send(fd_, data.data() + done, chunk, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (auto r = wait(POLLOUT, w); r.status != IoStatus::Ok) {
        r.bytes = done;
        return r;
      }
      continue;
    }
    return {IoStatus::Failed, done, fmt::format("write: {}", std::strerror(n < 0 ? errno : EPIPE))};
  }
  return {IoStatus::Ok, done, ""};
}

// size must be at least 1: on the plain path recv returns 0 for an empty buffer, which would be
// taken for Eof.
IoResult Stream::Read(char* buf, std::size_t size, const Waiter& w) {
  for (;;) {
    // Reading comes before waiting because OpenSSL may already hold decrypted bytes that poll on
    // the socket cannot show.
    if (ssl_ != nullptr) {
      NoSigpipe guard;
      ERR_clear_error();
      // Cleared so that a non-zero errno below belongs to this read and not to an earlier call.
      errno = 0;
      int n = SSL_read(ssl_, buf, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
      if (n > 0) {
        return {IoStatus::Ok, static_cast<std::size_t>(n), ""};
      }
      int e = SSL_get_error(ssl_, n);
      // The peer ended the TLS session with a close alert.
      if (e == SSL_ERROR_ZERO_RETURN) {
        return {IoStatus::Eof, 0, ""};
      }
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        if (auto r = wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, w); r.status != IoStatus::Ok) {
          return r;
        }
        continue;
      }
      if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && errno == 0) {
        return {IoStatus::Eof, 0, ""};
      }
      return {IoStatus::Failed, 0, "read: " + (e == SSL_ERROR_SYSCALL && errno != 0 ? std::string(std::strerror(errno)) : sslErrorText(nullptr))};
    }
    ssize_t n = ::recv(fd_, buf, size, 0);
    if (n > 0) {
      return {IoStatus::Ok, static_cast<std::size_t>(n), ""};
    }
    if (n == 0) {
      return {IoStatus::Eof, 0, ""};
    }
    if (errno == EAGAIN || errno == EINTR) {
      if (auto r = wait(POLLIN, w); r.status != IoStatus::Ok) {
        return r;
      }
      continue;
    }
    return {IoStatus::Failed, 0, fmt::format("read: {}", std::strerror(errno))};
  }
}

bool Stream::Stale() const {
  pollfd p{fd_, POLLIN, 0};
  // A zero time-out makes this a look, not a wait. With a silent socket, only bytes already
  // decrypted inside OpenSSL can still be unread.
  if (::poll(&p, 1, 0) == 0) {
    return ssl_ != nullptr && SSL_pending(ssl_) > 0;
  }
  if (ssl_ == nullptr) {
    // Readable while idle means closed (EOF), reset, or bytes nobody asked for.
    return true;
  }
  // TLS 1.3 servers send session tickets after the handshake: records that are no answer.
  // Only application data, a close or an error make the connection unusable.
  NoSigpipe guard;
  ERR_clear_error();
  char byte;
  // Peeking processes waiting records such as tickets but leaves application data in place.
  // WANT_READ then means nothing else had arrived, so the connection can be reused.
  int n = SSL_peek(ssl_, &byte, 1);
  return n > 0 || SSL_get_error(ssl_, n) != SSL_ERROR_WANT_READ;
}

}  // namespace orvel::net
