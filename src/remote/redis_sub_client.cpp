// RedisSubClient: the subscription, with our own socket I/O and reconnect loop.
//
// hiredis only formats the commands and parses the replies (redisFormatCommand, redisReader);
// the socket is ours. It stays non-blocking, and every wait is a poll() on the socket and an
// eventfd that Close makes readable, bounded by a deadline: the TCP connect, the handshake
// (TLS, AUTH, SELECT, SUBSCRIBE) and, once subscribed, the answer to a periodic PING. What
// arrives goes through RespFilter before the reader buffers it, so an oversized message is
// skipped as it streams past instead of being held whole. TLS is OpenSSL on the same socket.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <hiredis/hiredis.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "log/log.h"
#include "net/ca_bundle.h"
#include "net/no_sigpipe.h"
#include "net/resolve.h"
#include "remote/internal.h"
#include "remote/remote.h"
#include "util/cap_line.h"

namespace orvel::remote {
namespace {

using Clock = std::chrono::steady_clock;

struct HostPort {
  std::string host;
  std::string port;
};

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
  if (ec != std::errc() || p != port.data() + port.size() || n < 1 || n > 65535 || host.empty()) {
    return Error(fmt::format("address {:?} is not host:port", addr));
  }
  return HostPort{host, port};
}

// Go's duration text for whole seconds or milliseconds: "1s", "500ms".
std::string durationText(std::chrono::milliseconds d) {
  return d.count() % 1000 == 0 ? fmt::format("{}s", d.count() / 1000) : fmt::format("{}ms", d.count());
}

bool isIpLiteral(const std::string& host) {
  in6_addr a{};
  return ::inet_pton(AF_INET, host.c_str(), &a) == 1 || ::inet_pton(AF_INET6, host.c_str(), &a) == 1;
}

struct ReplyDeleter {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyDeleter>;

std::string replyText(const redisReply* r) { return std::string(r->str, r->len); }

bool isString(const redisReply* r, std::string_view text) {
  if (r->type != REDIS_REPLY_STRING && r->type != REDIS_REPLY_STATUS) {
    return false;
  }
  std::string_view s(r->str, r->len);
  return std::equal(s.begin(), s.end(), text.begin(), text.end(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

// The answer to PING: ["pong", ""] while subscribed, +PONG otherwise.
bool isPong(const redisReply* r) {
  if (r->type == REDIS_REPLY_ARRAY) {
    return r->elements >= 1 && isString(r->element[0], "pong");
  }
  return r->type == REDIS_REPLY_STATUS && isString(r, "pong");
}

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
  if (code == SSL_ERROR_ZERO_RETURN || (code == SSL_ERROR_SYSCALL && errno == 0)) {
    return "Server closed the connection";
  }
  return fmt::format("tls: {}", code == SSL_ERROR_SYSCALL ? std::strerror(errno) : "error");
}

using net::NoSigpipe;

enum class Io { kOk, kTimeout, kClosed, kError };

// Waits until fd is ready for events, the deadline passes or wakeFd becomes readable.
Io waitFd(int fd, short events, int wakeFd, Clock::time_point deadline, std::string& error) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd fds[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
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
    if (left <= 0) {
      error = "i/o timeout";
      return Io::kTimeout;
    }
  }
}

}  // namespace

// A connection to the server: the socket, TLS on it when configured, and the reply parser.
// Its descriptor is published in fd_ while it lives.
struct RedisSubClient::Connection {
  int fd = -1;
  int wakeFd = -1;
  SSL* ssl = nullptr;
  redisReader* reader = nullptr;
  RespFilter filter{kMaxPayload, kMaxPayload + 4096};
  std::uint64_t replies = 0;  // replies taken from the reader so far

  Connection() : reader(redisReaderCreate()) {}
  ~Connection() {
    if (ssl != nullptr) {
      SSL_free(ssl);
    }
    if (reader != nullptr) {
      redisReaderFree(reader);
    }
    if (fd >= 0) {
      ::close(fd);
    }
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Waits for what OpenSSL asked for (or for the plain socket to be ready).
  Io await(int sslCode, short plain, Clock::time_point deadline, std::string& error) const {
    short events = sslCode == SSL_ERROR_WANT_WRITE ? POLLOUT : sslCode == SSL_ERROR_WANT_READ ? POLLIN : plain;
    return waitFd(fd, events, wakeFd, deadline, error);
  }

  Io tlsHandshake(const std::string& host, const std::string& caFile, Clock::time_point deadline,
                  std::string& error) {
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
    ssl = SSL_new(ctx.get());
    if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1) {
      error = "tls: cannot create session";
      return Io::kError;
    }
    SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (isIpLiteral(host)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, host.c_str());
      SSL_set1_host(ssl, host.c_str());
    }
    for (;;) {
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
      if (auto io = await(code, 0, deadline, error); io != Io::kOk) {
        return io;
      }
    }
  }

  Io writeAll(std::string_view data, Clock::time_point deadline, std::string& error) {
    while (!data.empty()) {
      int code = 0;
      if (ssl != nullptr) {
        ERR_clear_error();
        NoSigpipe guard;
        int n = SSL_write(ssl, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), INT_MAX)));
        if (n > 0) {
          data.remove_prefix(static_cast<std::size_t>(n));
          continue;
        }
        code = SSL_get_error(ssl, n);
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
  Io readSome(char* buf, std::size_t cap, std::size_t& got, Clock::time_point deadline, std::string& error) {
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
  Io nextReply(ReplyPtr& reply, std::uint64_t& index, Clock::time_point deadline, std::string& error) {
    for (;;) {
      void* raw = nullptr;
      if (redisReaderGetReply(reader, &raw) != REDIS_OK) {
        error = fmt::format("protocol error: {}", reader->errstr);
        return Io::kError;
      }
      if (raw != nullptr) {
        reply.reset(static_cast<redisReply*>(raw));
        index = replies++;
        return Io::kOk;
      }
      char buf[16 * 1024];
      std::size_t got = 0;
      if (auto io = readSome(buf, sizeof buf, got, deadline, error); io != Io::kOk) {
        return io;
      }
      std::string pass;
      if (!filter.Feed(std::string_view(buf, got), pass, error)) {
        return Io::kError;
      }
      if (!pass.empty() && redisReaderFeed(reader, pass.data(), pass.size()) != REDIS_OK) {
        error = fmt::format("protocol error: {}", reader->errstr);
        return Io::kError;
      }
    }
  }

  // Sends one command (arguments as words).
  Io send(std::initializer_list<std::string_view> words, Clock::time_point deadline, std::string& error) {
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
    std::unique_ptr<char, decltype(&redisFreeCommand)> owned(cmd, redisFreeCommand);
    return writeAll(std::string_view(cmd, static_cast<std::size_t>(len)), deadline, error);
  }

  // Sends one command and reads its reply; a server error is an error "<what>: <text>".
  bool request(std::initializer_list<std::string_view> words, std::string_view what, Clock::time_point deadline,
               std::string& error) {
    ReplyPtr reply;
    std::uint64_t index = 0;
    if (send(words, deadline, error) != Io::kOk || nextReply(reply, index, deadline, error) != Io::kOk) {
      return false;
    }
    if (reply->type == REDIS_REPLY_ERROR) {
      // The server's text never contains the password.
      error = fmt::format("{}: {}", what, replyText(reply.get()));
      return false;
    }
    return true;
  }
};

RedisSubClient::RedisSubClient(std::string uuid, RedisSettings settings, CommandDeps commands, Timings timings)
    : UUID(std::move(uuid)),
      Addr(std::move(settings.addr)),
      Password(std::move(settings.password)),
      commands_(std::move(commands)),
      timings_(timings),
      tls_(settings.tls),
      caFile_(std::move(settings.caFile)) {
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

RedisSubClient::~RedisSubClient() {
  if (wakeFd_ >= 0) {
    ::close(wakeFd_);
  }
}

bool RedisSubClient::isClosed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void RedisSubClient::Close() {
  LOG_INFO("Socket模块 | 连接关闭");
  stop_.request_stop();  // ends a name look-up in progress
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    if (fd_ >= 0) {
      // Ends the connection at once even where the Run thread is not waiting in poll.
      ::shutdown(fd_, SHUT_RDWR);
    }
  }
  if (wakeFd_ >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
  }
  cv_.notify_all();
}

bool RedisSubClient::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [this] { return closed_; });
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
  lookup.deadline = Clock::now() + timings_.connectTimeout;
  lookup.stop = stop_.get_token();
  auto addrs = net::Resolve(hp->host, port, lookup);
  if (!addrs.ok()) {
    error = addrs.error().message();
    return nullptr;
  }

  int fd = -1;
  for (auto it = addrs->begin(); it != addrs->end() && fd < 0; ++it) {
    int s = ::socket(it->family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) {
      error = fmt::format("socket: {}", std::strerror(errno));
      continue;
    }
    int rc = ::connect(s, it->sa(), it->len);
    if (rc != 0 && errno == EINPROGRESS) {
      std::string waitError;
      switch (waitFd(s, POLLOUT, wakeFd_, Clock::now() + timings_.connectTimeout, waitError)) {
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
    std::lock_guard lock(mu_);
    fd_ = -1;
    return nullptr;
  }
  return conn;
}

// TLS when configured, AUTH, SELECT and SUBSCRIBE, all within one deadline.
bool RedisSubClient::handshake(Connection& conn, const std::string& host, std::string& error) {
  auto deadline = Clock::now() + timings_.handshakeTimeout;
  auto timedOut = [&] {
    if (error == "i/o timeout") {
      error = fmt::format("no answer from {} within {}", Addr, durationText(timings_.handshakeTimeout));
    }
    return false;
  };
  if (tls_ && conn.tlsHandshake(host, caFile_, deadline, error) != Io::kOk) {
    return timedOut();
  }
  if (!Password.empty() && !conn.request({"AUTH", Password}, "AUTH", deadline, error)) {
    return timedOut();
  }
  if (DB != 0) {
    std::string db = std::to_string(DB);
    if (!conn.request({"SELECT", db}, "SELECT", deadline, error)) {
      return timedOut();
    }
  }
  std::string channel = ChannelName(UUID);
  if (!conn.request({"SUBSCRIBE", channel}, "SUBSCRIBE", deadline, error)) {
    return timedOut();
  }
  return true;
}

// Receives until the connection fails, goes silent or is shut down; false with the reason.
bool RedisSubClient::receive(Connection& conn, std::string& error) {
  auto nextPing = Clock::now() + timings_.pingInterval;
  std::optional<Clock::time_point> pongDue;
  for (;;) {
    ReplyPtr reply;
    std::uint64_t index = 0;
    switch (conn.nextReply(reply, index, pongDue ? *pongDue : nextPing, error)) {
      case Io::kOk:
        break;
      case Io::kTimeout:
        if (pongDue) {
          error = fmt::format("no answer to PING within {}", durationText(timings_.pingTimeout));
          return false;
        }
        pongDue = Clock::now() + timings_.pingTimeout;
        if (conn.send({"PING"}, *pongDue, error) != Io::kOk) {
          return false;
        }
        continue;
      default:
        return false;
    }
    if (isPong(reply.get())) {
      pongDue.reset();
      nextPing = Clock::now() + timings_.pingInterval;
      continue;
    }
    if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 3) {
      continue;
    }
    redisReply** e = reply->element;
    if (!isString(e[0], "message") || e[0]->type != REDIS_REPLY_STRING || e[1]->type != REDIS_REPLY_STRING) {
      continue;  // subscribe confirmations and the like
    }
    if (e[2]->type == REDIS_REPLY_NIL) {
      if (auto size = conn.filter.TakeDropped(index)) {
        LOG_ERROR("Socket模块 | 消息过长，已丢弃: {} 字节", *size);
      }
      continue;
    }
    if (e[2]->type != REDIS_REPLY_STRING) {
      continue;
    }
    std::string_view channel(e[1]->str, e[1]->len);
    std::string_view payload(e[2]->str, e[2]->len);
    // Standard output ends up in the service log; a payload is echoed only up to its head.
    WriteOut(commands_, fmt::format("{} {}", channel, util::CapLine(payload, payload.size(), kEchoLimit)));
    receiveHandler(payload);
  }
}

void RedisSubClient::Run() {
  auto backoff = timings_.reconnectStart;
  while (!isClosed()) {
    std::string error;
    auto conn = connect(error);
    if (conn) {
      status_.store(true);
      backoff = timings_.reconnectStart;
      LOG_INFO("Socket模块 | 已订阅频道: {}", ChannelName(UUID));
      receive(*conn, error);
      status_.store(false);
      {
        std::lock_guard lock(mu_);
        fd_ = -1;
      }
      conn.reset();
      if (isClosed()) {
        break;
      }
      LOG_ERROR("Socket模块 | Redis连接断开: {}，{}后重连", error, durationText(backoff));
    } else {
      if (isClosed()) {
        break;
      }
      LOG_ERROR("Socket模块 | 连接Redis失败: {}，{}后重试", error, durationText(backoff));
    }
    if (pause(backoff)) {
      break;
    }
    backoff = std::min(backoff * 2, timings_.reconnectMax);
  }
  status_.store(false);
}

}  // namespace orvel::remote
