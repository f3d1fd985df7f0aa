// Setting up a connection to the server: address and name look-up, the non-blocking TCP
// connect within its bound, then TLS, AUTH, SELECT and SUBSCRIBE within the handshake bound.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "net/ca_bundle.h"
#include "net/no_sigpipe.h"
#include "net/resolve.h"
#include "remote/redis_internal.h"

namespace orvel::remote {
namespace {

using net::NoSigpipe;

// Opens a subscribed connection to the server, or returns null with the reason in error. connect
// splits the address, resolves the host, tries the addresses in turn and publishes the winning
// descriptor in fd_ under mu_; handshake then runs TLS, AUTH, SELECT and SUBSCRIBE in that order
// against one deadline. The Connection object owns the socket from the moment it is created, so
// later failures clean up by dropping it. A wake-up through wakeFd_ ends the waits early with
// "closed".
struct HostPort {
  std::string host;
  std::string port;
};

// Splits at the last colon, so the colons of an IPv6 address stay in the host: "[::1]:6379" gives
// host "::1" and port "6379". ":6379" and "[]:6379" fail for want of a host.
Result<HostPort> splitAddr(const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos || colon == 0) {
    return Error(fmt::format("address {:?} is not host:port", addr));
  }
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  int n = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  // Requiring the parse to reach the end rejects "6379x"; an empty port or one too large for an
  // int fails through ec.
  if (ec != std::errc() || p != port.data() + port.size() || n < 1 || n > 65535 || host.empty()) {
    return Error(fmt::format("address {:?} is not host:port", addr));
  }
  return HostPort{host, port};
}

// Decides how tlsHandshake checks the certificate. The in6_addr is large enough for the result of
// either family, and its content is not used.
bool isIpLiteral(const std::string& host) {
  in6_addr a{};
  return ::inet_pton(AF_INET, host.c_str(), &a) == 1 || ::inet_pton(AF_INET6, host.c_str(), &a) == 1;
}

}  // namespace

Io RedisSubClient::Connection::tlsHandshake(const std::string& host, const std::string& caFile,
                                            Clock::time_point deadline, std::string& error) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) {
    error = "tls: cannot create context";
    return Io::kError;
  }
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // The bundle is searched where each distribution family keeps it (a static program
  // cannot rely on the TLS library's compiled-in path).
  if (auto err = net::LoadTrust(ctx.get(), caFile)) {
    ERR_clear_error();
    error = caFile.empty() ? "tls: " + err.message()
                           : fmt::format("tls: cannot load CA file {}: {}", caFile, err.message());
    return Io::kError;
  }
  // The session holds its own reference to the context, so ctx may be released on return. ssl is a
  // member, so the destructor frees it on the failure paths too.
  ssl = SSL_new(ctx.get());
  if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1) {
    error = "tls: cannot create session";
    return Io::kError;
  }
  // Partial writes let SSL_write report progress before all the data is out, which writeAll
  // handles by advancing and calling again.
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // An address is matched against the certificate's IP entries and sent without SNI, which carries
  // host names only. A name is both sent as SNI and checked.
  if (isIpLiteral(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, host.c_str());
    SSL_set1_host(ssl, host.c_str());
  }
  for (;;) {
    // SSL_get_error also looks at this thread's error queue, so an old entry left there could turn
    // a plain "want read" into a failure.
    ERR_clear_error();
    NoSigpipe guard;
    int rc = SSL_connect(ssl);
    if (rc == 1) {
      return Io::kOk;
    }
    int code = SSL_get_error(ssl, rc);
    if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE) {
      error = tlsError(ssl, rc);
      return Io::kError;
    }
    // Only the two WANT codes get here, so the plain event mask is never used and can be 0.
    if (auto io = await(code, 0, deadline, error); io != Io::kOk) {
      return io;
    }
  }
}

std::unique_ptr<RedisSubClient::Connection> RedisSubClient::connect(std::string& error) {
  auto hp = splitAddr(Addr);
  if (!hp.ok()) {
    error = hp.error().message();
    return nullptr;
  }
  const auto port = static_cast<std::uint16_t>(std::stoi(hp->port));  // range checked by splitAddr
  // The look-up needs no name-service modules and ends with Close or the connect bound.
  net::ResolveOptions lookup;
  // This bound covers the look-up alone; each address tried below gets a fresh connectTimeout of
  // its own.
  lookup.deadline = Clock::now() + timings_.connectTimeout;
  lookup.stop = stop_.get_token();
  auto addrs = net::Resolve(hp->host, port, lookup);
  if (!addrs.ok()) {
    error = addrs.error().message();
    return nullptr;
  }

  int fd = -1;
  // The first address that connects ends the loop. A failure overwrites error, so if none
  // connects, the caller sees the last reason.
  for (auto it = addrs->begin(); it != addrs->end() && fd < 0; ++it) {
    int s = ::socket(it->family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) {
      error = fmt::format("socket: {}", std::strerror(errno));
      continue;
    }
    int rc = ::connect(s, it->sa(), it->len);
    // A non-blocking connect normally returns at once with EINPROGRESS; the outcome is known when
    // the socket becomes writable.
    if (rc != 0 && errno == EINPROGRESS) {
      std::string waitError;
      switch (waitFd(s, POLLOUT, wakeFd_, Clock::now() + timings_.connectTimeout, waitError)) {
        // Closing abandons the whole dial, whereas a timeout or an error moves on to the next
        // address.
        case Io::kClosed:
          ::close(s);
          error = "closed";
          return nullptr;
        case Io::kTimeout:
          errno = ETIMEDOUT;
          break;
        case Io::kError:
          break;  // errno from poll
        case Io::kOk: {
          // A socket also becomes writable when the connect failed, so SO_ERROR has to tell which
          // it was. The result goes back into rc and errno for the shared failure report below.
          int soErr = 0;
          socklen_t len = sizeof soErr;
          ::getsockopt(s, SOL_SOCKET, SO_ERROR, &soErr, &len);
          rc = soErr == 0 ? 0 : -1;
          errno = soErr;
        }
      }
    }
    if (rc != 0) {
      error = fmt::format("dial tcp {}: {}", Addr, std::strerror(errno));
      ::close(s);
      continue;
    }
    fd = s;
  }
  if (fd < 0) {
    return nullptr;
  }
  auto conn = std::make_unique<Connection>();
  conn->fd = fd;  // closed with conn
  conn->wakeFd = wakeFd_;
  if (conn->reader == nullptr) {
    error = "out of memory";
    return nullptr;
  }
  {
    // Testing closed_ and storing fd_ under one lock leaves no gap in which a close could go
    // unnoticed. On the early return conn closes the socket.
    std::lock_guard lock(mu_);
    if (closed_) {
      error = "closed";
      return nullptr;
    }
    fd_ = fd;
  }
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  if (!handshake(*conn, hp->host, error)) {
    // fd_ is cleared before conn is destroyed on return, so it does not go on naming a descriptor
    // number that the system may already have reused.
    std::lock_guard lock(mu_);
    fd_ = -1;
    return nullptr;
  }
  return conn;
}

// TLS when configured, AUTH, SELECT and SUBSCRIBE, all within one deadline.
bool RedisSubClient::handshake(Connection& conn, const std::string& host, std::string& error) {
  // One deadline for all steps: what TLS uses up is no longer there for AUTH or SUBSCRIBE.
  auto deadline = Clock::now() + timings_.handshakeTimeout;
  auto timedOut = [&] {
    // Compares with the exact text waitFd sets on a timeout; changing it there would lose this
    // clearer message. Other errors pass through unchanged.
    if (error == "i/o timeout") {
      error = fmt::format("no answer from {} within {}", Addr, durationText(timings_.handshakeTimeout));
    }
    return false;
  };
  if (tls_ && conn.tlsHandshake(host, caFile_, deadline, error) != Io::kOk) {
    return timedOut();
  }
  // AUTH comes after TLS so that the password travels encrypted when TLS is on, and before SELECT
  // because a server that demands a password refuses other commands until then.
  if (!Password.empty() && !conn.request({"AUTH", Password}, "AUTH", deadline, error)) {
    return timedOut();
  }
  if (DB != 0) {
    std::string db = std::to_string(DB);
    if (!conn.request({"SELECT", db}, "SELECT", deadline, error)) {
      return timedOut();
    }
  }
  // SUBSCRIBE has to be last: a RESP2 connection in subscribed mode accepts only a few commands,
  // and SELECT is not one of them.
  std::string channel = ChannelName(UUID);
  if (!conn.request({"SUBSCRIBE", channel}, "SUBSCRIBE", deadline, error)) {
    return timedOut();
  }
  return true;
}

}  // namespace orvel::remote
