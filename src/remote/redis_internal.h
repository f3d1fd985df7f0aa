#pragma once
// Shared by the subscription's files only (redis_sub_client.cpp, redis_connect.cpp,
// redis_io.cpp, redis_policy.cpp): the connection to the server, its I/O results, decisions.
//
// hiredis only formats the commands and parses the replies (redisFormatCommand, redisReader);
// the socket is ours. It stays non-blocking, and every wait is a poll() on the socket and an
// eventfd that Close makes readable, bounded by a deadline: the TCP connect, the handshake
// (TLS, AUTH, SELECT, SUBSCRIBE) and, once subscribed, the answer to a periodic PING. What
// arrives goes through RespFilter before the reader buffers it, so an oversized message is
// skipped as it streams past instead of being held whole. TLS is OpenSSL on the same socket.
#include <poll.h>
#include <unistd.h>

#include <hiredis/hiredis.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "remote/internal.h"
#include "remote/remote.h"

namespace orvel::remote {

using Clock = std::chrono::steady_clock;

enum class Io { kOk, kTimeout, kClosed, kError };

struct ReplyDeleter {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyDeleter>;

// Go's duration text for whole seconds or milliseconds: "1s", "500ms".
std::string durationText(std::chrono::milliseconds d);

// Waits until fd is ready for events, the deadline passes or wakeFd becomes readable.
Io waitFd(int fd, short events, int wakeFd, Clock::time_point deadline, std::string& error);
// Why an OpenSSL call failed, as the log shows it.
std::string tlsError(SSL* ssl, int rc);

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

  // In redis_connect.cpp: TLS on the connected socket, the server's name (or address) verified.
  Io tlsHandshake(const std::string& host, const std::string& caFile, Clock::time_point deadline,
                  std::string& error);

  // The rest in redis_io.cpp. Writes all of data before the deadline.
  Io writeAll(std::string_view data, Clock::time_point deadline, std::string& error);
  // Reads what is there (waiting for something until the deadline) into buf.
  Io readSome(char* buf, std::size_t cap, std::size_t& got, Clock::time_point deadline, std::string& error);
  // The next reply, reading (bounded, through the filter) until one is complete.
  Io nextReply(ReplyPtr& reply, std::uint64_t& index, Clock::time_point deadline, std::string& error);
  // Sends one command (arguments as words).
  Io send(std::initializer_list<std::string_view> words, Clock::time_point deadline, std::string& error);
  // Sends one command and reads its reply; a server error is an error "<what>: <text>".
  bool request(std::initializer_list<std::string_view> words, std::string_view what, Clock::time_point deadline,
               std::string& error);
};

// What one reply in subscribed mode asks of the receive loop.
struct SubscribedReply {
  enum class Kind {
    kIgnore,   // subscribe confirmations and anything else not a message
    kPong,     // the answer to our PING
    kMessage,  // a message: channel and payload set
    kNil,      // a message whose payload came as nil: skipped by RespFilter if it was too long
  };
  Kind kind = Kind::kIgnore;
  std::string_view channel;
  std::string_view payload;
};
SubscribedReply ClassifyReply(const redisReply* r);

// When a quiet subscription is pinged and when its silence ends it: a PING once pingInterval
// passes without a PONG, the connection given up when pingTimeout passes without the answer.
class PingWatch {
 public:
  PingWatch(const Timings& timings, Clock::time_point now);
  // Until when the next read may wait.
  Clock::time_point Deadline() const { return pongDue_ ? *pongDue_ : nextPing_; }
  // The read waited until Deadline in vain: true when a PING is to go out now (its answer due
  // by the new Deadline), false when the last one went unanswered.
  bool Silence(Clock::time_point now);
  void Pong(Clock::time_point now);

 private:
  std::chrono::milliseconds interval_;
  std::chrono::milliseconds timeout_;
  Clock::time_point nextPing_;
  std::optional<Clock::time_point> pongDue_;
};

}  // namespace orvel::remote
