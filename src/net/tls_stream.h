#pragma once
// One client connection: a non-blocking TCP socket, with TLS on top for https. Every wait is a
// poll() on the socket and on the request's wake-up descriptor (an eventfd a stop request
// writes to), bounded by a deadline; nothing here blocks past it.
#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "net/resolve.h"

namespace orvel::net {

using Clock = std::chrono::steady_clock;

enum class IoStatus { Ok, Eof, Timeout, Stopped, Failed };

// What bounds one wait: the time it may last and the descriptor that ends it early.
struct Waiter {
  Clock::time_point until = Clock::time_point::max();
  int wakeFd = -1;  // readable once the request is to stop; -1: none
};

struct IoResult {
  IoStatus status = IoStatus::Ok;
  std::size_t bytes = 0;
  std::string error;  // for Failed
};

class Stream {
 public:
  Stream() = default;
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Tries each address in turn until one connects, all before w.until. keepAlive: the TCP
  // keep-alive idle time and probe interval.
  IoResult Connect(const std::vector<Endpoint>& addresses, std::chrono::seconds keepAlive, const Waiter& w);
  // TLS 1.2 or newer over the connected socket, verifying the peer against host (a name, or
  // an IP literal checked against the certificate's addresses) with ctx's trust.
  IoResult Handshake(SSL_CTX* ctx, const std::string& host, const Waiter& w);

  // All of data, or a failure.
  IoResult WriteAll(std::string_view data, const Waiter& w);
  // Up to size bytes, at least one; Eof when the peer closed.
  IoResult Read(char* buf, std::size_t size, const Waiter& w);
  // True when the idle connection was closed by the peer or has unread data (so it cannot
  // carry a new request).
  bool Stale() const;

  int fd() const { return fd_; }

 private:
  IoResult wait(short events, const Waiter& w) const;

  int fd_ = -1;
  SSL* ssl_ = nullptr;
};

}  // namespace orvel::net
