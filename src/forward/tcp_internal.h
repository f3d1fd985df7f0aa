#pragma once
// Shared by the TCP relay's files only (tcp_proxy.cpp, tcp_listener.cpp, tcp_connection.cpp,
// tcp_copy.cpp): socket helpers, the listener and connection state, the relay's coroutines.
#include <sys/socket.h>
#include <unistd.h>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>

#include <cerrno>
#include <memory>
#include <stop_token>
#include <string>
#include <system_error>
#include <utility>

#include "forward/tcp_proxy.h"

namespace orvel::forward::tcp_relay {

// Each context runs on one thread, so its executor already serialises a connection's work.
using Strand = asio::io_context::executor_type;

inline std::error_code lastError() { return {errno, std::system_category()}; }

// Asio opens sockets without close-on-exec; ours must never live on in the core or in a host
// tool we start, where a listening socket would keep its port bound after we are gone.
template <class Socket>
std::error_code openCloexec(Socket& s, const asio::ip::tcp& protocol, int extraFlags = 0) {
  int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC | extraFlags, IPPROTO_TCP);
  if (fd < 0) {
    return lastError();
  }
  std::error_code ec;
  s.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
  }
  return ec;
}

}  // namespace orvel::forward::tcp_relay

namespace orvel::forward {

struct TCPProxy::Listener {
  explicit Listener(asio::io_context& ctx) : strand(ctx.get_executor()), acceptor(strand) {}
  tcp_relay::Strand strand;
  asio::ip::tcp::acceptor acceptor;
};

// One accepted client and its target; both sockets are only touched on the strand.
struct TCPProxy::Conn {
  Conn(tcp_relay::Strand st, asio::ip::tcp::socket s) : strand(std::move(st)), client(std::move(s)), target(strand) {}
  tcp_relay::Strand strand;
  asio::ip::tcp::socket client;
  asio::ip::tcp::socket target;
  bool dialExpired = false;  // the connect bound passed while dialling
  bool dialDone = false;     // a late deadline must not touch a connected target
  std::string dialError;     // why the target's name did not resolve, for the log
  // Ends a name look-up of the target early (deadline or close); requested from the strand.
  std::stop_source lookupStop;

  void closeBoth() {
    lookupStop.request_stop();
    std::error_code ignored;
    client.close(ignored);
    target.close(ignored);
  }
  // From any thread.
  void closeLater(std::shared_ptr<Conn> self) {
    asio::post(strand, [self = std::move(self)] { self->closeBoth(); });
  }
};

// The relay's coroutines that reach into TCPProxy or cross files, kept out of the public header.
struct TcpRelayAccess {
  using Conn = TCPProxy::Conn;
  using Listener = TCPProxy::Listener;

  // Listens with the relay's type as network kind (tcp, tcp4, tcp6). tcp_listener.cpp
  static std::error_code listen(TCPProxy& p, asio::ip::tcp::acceptor& acceptor);
  // Accepts until the listener closes; each admitted client gets its own handle task.
  static asio::awaitable<void> acceptLoop(std::shared_ptr<TCPProxy> self, std::shared_ptr<Listener> l);
  // Dials the target, relays, then counts the connection down. tcp_connection.cpp
  static asio::awaitable<void> handle(std::shared_ptr<TCPProxy> self, std::shared_ptr<Conn> c, std::string remote);
  // a = target, b = client. Either direction ending closes both, which ends the other. tcp_copy.cpp
  static asio::awaitable<void> relayData(std::shared_ptr<TCPProxy> self, std::shared_ptr<Conn> c);
};

}  // namespace orvel::forward
