// RedisSubClient: the subscription on hiredis, with our own reconnect loop.
//
// hiredis does not reconnect by itself, and a blocking read cannot be interrupted from
// another thread except by shutting the socket down. So we open the socket ourselves (a
// connect that an eventfd can cut short), hand it to hiredis with redisConnectFd, and keep
// its descriptor where Close can shutdown() it. Only the Run thread ever frees the context.
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <hiredis/hiredis.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "log/log.h"
#include "remote/internal.h"
#include "remote/remote.h"

namespace orvel::remote {
namespace {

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

struct ReplyDeleter {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyDeleter>;

ReplyPtr command(redisContext* ctx, const char* format, const char* arg) {
  return ReplyPtr(static_cast<redisReply*>(redisCommand(ctx, format, arg)));
}

std::string contextError(redisContext* ctx) {
  return ctx->errstr[0] != '\0' ? std::string(ctx->errstr) : std::string("connection lost");
}

}  // namespace

// A connected, subscribed context. Its descriptor is published in fd_ while it lives.
struct RedisSubClient::Connection {
  redisContext* ctx = nullptr;
  ~Connection() {
    if (ctx != nullptr) {
      redisFree(ctx);
    }
  }
};

RedisSubClient::RedisSubClient(std::string uuid, RedisSettings settings, CommandDeps commands, Timings timings)
    : UUID(std::move(uuid)),
      Addr(std::move(settings.addr)),
      Password(std::move(settings.password)),
      commands_(std::move(commands)),
      timings_(timings) {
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
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    if (fd_ >= 0) {
      // Makes a blocked read (or connect) of the Run thread return at once.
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
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(hp->host.c_str(), hp->port.c_str(), &hints, &found); rc != 0) {
    error = fmt::format("lookup {}: {}", hp->host, gai_strerror(rc));
    return nullptr;
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addrs(found, freeaddrinfo);

  int fd = -1;
  for (addrinfo* ai = addrs.get(); ai != nullptr && fd < 0; ai = ai->ai_next) {
    int s = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (s < 0) {
      error = fmt::format("socket: {}", std::strerror(errno));
      continue;
    }
    int rc = ::connect(s, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd fds[2] = {{s, POLLOUT, 0}, {wakeFd_, POLLIN, 0}};
      int n = ::poll(fds, wakeFd_ >= 0 ? 2 : 1, static_cast<int>(timings_.connectTimeout.count()));
      if (n > 0 && (fds[1].revents & POLLIN) != 0) {
        ::close(s);
        error = "closed";
        return nullptr;
      }
      int soErr = 0;
      socklen_t len = sizeof soErr;
      if (n == 0) {
        soErr = ETIMEDOUT;
      } else if (n < 0) {
        soErr = errno;
      } else {
        ::getsockopt(s, SOL_SOCKET, SO_ERROR, &soErr, &len);
      }
      rc = soErr == 0 ? 0 : -1;
      errno = soErr;
    }
    if (rc != 0) {
      error = fmt::format("dial tcp {}: {}", Addr, std::strerror(errno));
      ::close(s);
      continue;
    }
    // hiredis reads in blocking mode.
    ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) & ~O_NONBLOCK);
    fd = s;
  }
  if (fd < 0) {
    return nullptr;
  }
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      ::close(fd);
      error = "closed";
      return nullptr;
    }
    fd_ = fd;
  }
  auto conn = std::make_unique<Connection>();
  conn->ctx = redisConnectFd(fd);
  if (conn->ctx == nullptr) {
    std::lock_guard lock(mu_);
    fd_ = -1;
    ::close(fd);
    error = "out of memory";
    return nullptr;
  }
  auto fail = [&](std::string text) {
    error = std::move(text);
    {
      std::lock_guard lock(mu_);
      fd_ = -1;
    }
    conn.reset();  // closes the socket
    return nullptr;
  };
  if (conn->ctx->err != 0) {
    return fail(contextError(conn->ctx));
  }
  redisEnableKeepAlive(conn->ctx);
  if (!Password.empty()) {
    auto r = command(conn->ctx, "AUTH %s", Password.c_str());
    if (!r) {
      return fail(contextError(conn->ctx));
    }
    if (r->type == REDIS_REPLY_ERROR) {
      // The server's text never contains the password.
      return fail(fmt::format("AUTH: {}", std::string(r->str, r->len)));
    }
  }
  if (DB != 0) {
    std::string db = std::to_string(DB);
    auto r = command(conn->ctx, "SELECT %s", db.c_str());
    if (!r || r->type == REDIS_REPLY_ERROR) {
      return fail(r ? fmt::format("SELECT: {}", std::string(r->str, r->len)) : contextError(conn->ctx));
    }
  }
  std::string channel = ChannelName(UUID);
  auto r = command(conn->ctx, "SUBSCRIBE %s", channel.c_str());
  if (!r) {
    return fail(contextError(conn->ctx));
  }
  if (r->type == REDIS_REPLY_ERROR) {
    return fail(fmt::format("SUBSCRIBE: {}", std::string(r->str, r->len)));
  }
  return conn;
}

// Receives until the connection fails or is shut down; false with the reason.
bool RedisSubClient::receive(Connection& conn, std::string& error) {
  for (;;) {
    void* raw = nullptr;
    if (redisGetReply(conn.ctx, &raw) != REDIS_OK) {
      error = contextError(conn.ctx);
      return false;
    }
    ReplyPtr reply(static_cast<redisReply*>(raw));
    if (!reply || reply->type != REDIS_REPLY_ARRAY || reply->elements != 3) {
      continue;
    }
    redisReply** e = reply->element;
    if (e[0]->type != REDIS_REPLY_STRING || std::string_view(e[0]->str, e[0]->len) != "message" ||
        e[1]->type != REDIS_REPLY_STRING || e[2]->type != REDIS_REPLY_STRING) {
      continue;  // subscribe confirmations and the like
    }
    std::string_view channel(e[1]->str, e[1]->len);
    std::string_view payload(e[2]->str, e[2]->len);
    if (payload.size() > kMaxPayload) {
      LOG_ERROR("Socket模块 | 消息过长，已丢弃: {} 字节", payload.size());
      continue;
    }
    WriteOut(commands_, fmt::format("{} {}", channel, payload));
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
