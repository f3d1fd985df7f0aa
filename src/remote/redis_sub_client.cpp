// RedisSubClient's life: construction, Close, the receive loop with its PING watch, and the
// reconnect loop with its doubling pause.
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "log/log.h"
#include "remote/internal.h"
#include "remote/redis_internal.h"
#include "util/cap_line.h"

namespace orvel::remote {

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

// Go's duration text for whole seconds or milliseconds: "1s", "500ms".
std::string durationText(std::chrono::milliseconds d) {
  return d.count() % 1000 == 0 ? fmt::format("{}s", d.count() / 1000) : fmt::format("{}ms", d.count());
}

// Receives until the connection fails, goes silent or is shut down; false with the reason.
bool RedisSubClient::receive(Connection& conn, std::string& error) {
  PingWatch ping(timings_, Clock::now());
  for (;;) {
    ReplyPtr reply;
    std::uint64_t index = 0;
    switch (conn.nextReply(reply, index, ping.Deadline(), error)) {
      case Io::kOk:
        break;
      case Io::kTimeout:
        if (!ping.Silence(Clock::now())) {
          error = fmt::format("no answer to PING within {}", durationText(timings_.pingTimeout));
          return false;
        }
        if (conn.send({"PING"}, ping.Deadline(), error) != Io::kOk) {
          return false;
        }
        continue;
      default:
        return false;
    }
    const SubscribedReply r = ClassifyReply(reply.get());
    switch (r.kind) {
      case SubscribedReply::Kind::kPong:
        ping.Pong(Clock::now());
        break;
      case SubscribedReply::Kind::kNil:
        if (auto size = conn.filter.TakeDropped(index)) {
          LOG_ERROR("Socket模块 | 消息过长，已丢弃: {} 字节", *size);
        }
        break;
      case SubscribedReply::Kind::kMessage:
        // Standard output ends up in the service log; a payload is echoed only up to its head.
        WriteOut(commands_, fmt::format("{} {}", r.channel, util::CapLine(r.payload, r.payload.size(), kEchoLimit)));
        receiveHandler(r.payload);
        break;
      case SubscribedReply::Kind::kIgnore:
        break;
    }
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
