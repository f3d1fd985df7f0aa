#pragma once
// Internal: the connection gate in front of the API's workers. A connection is judged when it
// is accepted (the caller's address alone: callers the access rule can never admit get the
// 403 at once), bounded per remote address, and handed to a worker only once its whole
// request header has arrived, within a deadline and a size and count cap. Slow or idle
// connections therefore wait in one epoll thread and never hold a worker. A kept-alive
// connection comes back here between requests: it may idle for idleTimeout, and once the
// next request's first byte arrives its header has headerDeadline again.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/access.h"
#include "api/http_request.h"
#include "api/worker_pool.h"

namespace orvel::api {

struct GateLimits {
  std::chrono::milliseconds headerDeadline{3000};  // from accept to the end of the header
  std::chrono::milliseconds drainTime{1000};       // a refused caller's request is read and dropped
  std::chrono::milliseconds idleTimeout{5000};     // a kept-alive connection between requests
  int maxRequests = 1000;                          // on one connection; the last one closes it
  std::chrono::milliseconds workerIdle{10000};     // a worker without work ends after this
  std::size_t maxHeaderBytes = 16 << 10;           // request line and headers together
  std::size_t maxHeaders = 64;
  int perAddress = 16;      // concurrent connections of one non-loopback address (IPv6: one /64)
  int perLoopback = 512;    // of one loopback address: local programs may already stop us
  int total = 768;          // all connections; the rest are closed at once
  int loopbackReserve = 64; // of total, only loopback callers may take (the CLI, remote commands)
};


class ConnectionGate {
 public:
  // serve(fd, remote, last) runs on a worker once a request's header is there and answers
  // that one request; last asks it to close the connection with its reply. It returns true
  // to keep the connection open for another request. The gate owns fd and closes it.
  using Serve = std::function<bool(int fd, const std::string& remote, bool last)>;

  ConnectionGate(GateLimits limits, InterfaceLister interfaces, Serve serve, int workers);
  ~ConnectionGate();
  ConnectionGate(const ConnectionGate&) = delete;
  ConnectionGate& operator=(const ConnectionGate&) = delete;

  // Takes a freshly accepted socket (the accept thread).
  void Accepted(int fd);
  // Closes every waiting connection and waits for the workers' current requests. Workers
  // start when requests wait and none is free, up to `workers`, and end after a while idle.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The system's listen backlog limit (net.core.somaxconn), SOMAXCONN when unreadable.
int SystemBacklog();
// A bound on simultaneous connections that leaves room for the daemon's other descriptors.
int ConnectionBudget();

}  // namespace orvel::api
