#pragma once
// Shared by the TCP relay's files only (tcp_proxy.cpp, tcp_listener.cpp, tcp_connection.cpp,
// tcp_copy.cpp): the listener and connection state, kept on the relay loops.
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <system_error>
#include <vector>

#include "forward/pool.h"
#include "forward/relay_loop.h"
#include "forward/tcp_proxy.h"
#include "net/resolve.h"

namespace orvel::forward::tcp_relay {

inline std::error_code lastError() { return {errno, std::system_category()}; }

// Readiness of one socket as the edge-triggered events left it.
struct Side {
  bool readable = false;
  bool writable = false;
  bool peerClosed = false;  // a FIN or an error was reported: read until the end
};

struct Pipe;
struct PipeClose {
  void operator()(Pipe* p) const;
};

// One direction of a relayed connection: short exchanges through the loop's small buffer
// (what a socket cannot take at once waits in pending), bulk through splice() and a pipe,
// and a pooled buffer where the kernel refuses splice.
struct Flow {
  Flow() = default;
  ~Flow();  // an empty pipe goes back to the pool
  Flow(const Flow&) = delete;
  Flow& operator=(const Flow&) = delete;
  enum class Mode { Small, Splice, Buffer };
  Mode mode = Mode::Small;
  Buf pending;                 // Small and Buffer: bytes [done, size) still to write
  std::size_t done = 0;
  std::size_t pendingSize = 0;
  std::unique_ptr<Pipe, PipeClose> pipe;
  std::size_t inPipe = 0;
  bool spliced = false;        // a splice() moved bytes: refusal no longer means fall back
  bool eof = false;
  std::int64_t total = 0;      // bytes written to the destination
};

enum class FlowEnd { Waiting, Ended };

// Moves what the two sockets allow from src to dst. Ended when src reached its end and all was
// written, or on any error (the connection then closes).
FlowEnd Pump(Flow& flow, int src, Side& srcSide, int dst, Side& dstSide);

}  // namespace orvel::forward::tcp_relay

namespace orvel::forward {

// One listening socket, registered on every relay loop; the kernel wakes one loop per
// connection and the connection stays on the loop that accepted it.
struct TCPProxy::Listener final : RelayLoop::Watcher {
  struct OnLoop {
    RelayLoop* loop = nullptr;
    std::uint64_t key = 0;  // 0 while paused (out of descriptors) or stopped
    RelayLoop::TimerId retry;
  };
  int fd = -1;
  std::shared_ptr<TCPProxy> proxy;  // held until the stop
  // Accepted sockets inherit keep-alive and no-delay from the listener when it took them.
  bool inherits = false;
  std::atomic<bool> stopped{false};  // set when the stop begins: no more accepting
  std::vector<OnLoop> loops;
  void OnEvents(std::uint64_t key, std::uint32_t events) override;
};

// One accepted client and its target; touched only on its loop's thread.
struct TCPProxy::Conn final : RelayLoop::Watcher, std::enable_shared_from_this<Conn> {
  Conn(RelayLoop& l, std::shared_ptr<TCPProxy> p, std::string r, int fd)
      : loop(l), proxy(std::move(p)), remote(std::move(r)), client(fd), deadline(l.NoTimer()) {}
  ~Conn() override;

  enum class Stage { Dialing, Relaying, Closed };
  RelayLoop& loop;
  std::shared_ptr<TCPProxy> proxy;
  std::string remote;
  int client = -1;
  int target = -1;
  std::uint64_t clientKey = 0;
  std::uint64_t targetKey = 0;
  Stage stage = Stage::Dialing;
  std::shared_ptr<Conn> self;  // the loop's hold while open

  // Dialling.
  std::string targetAddress;
  std::vector<net::Endpoint> candidates;  // addresses to try, in order
  std::size_t nextCandidate = 0;
  std::error_code dialFailure;
  std::string dialError;    // why the target's name did not resolve, for the log
  RelayLoop::TimerId deadline;
  std::stop_source lookupStop;  // ends a name look-up early (deadline or close)

  tcp_relay::Side clientSide;
  tcp_relay::Side targetSide;
  tcp_relay::Flow up;    // client to target
  tcp_relay::Flow down;  // target to client

  void OnEvents(std::uint64_t key, std::uint32_t events) override;
  // Loop thread only. Idempotent.
  void Close();
  // From any thread.
  void CloseLater() {
    auto keep = shared_from_this();
    loop.Post([keep] { keep->Close(); });
  }
};

// The relay's steps that reach into TCPProxy or cross files, kept out of the public header.
struct TcpRelayAccess {
  using Conn = TCPProxy::Conn;
  using Listener = TCPProxy::Listener;

  // The listening socket with the relay's type as network kind (tcp, tcp4, tcp6). tcp_listener.cpp
  static std::error_code listen(TCPProxy& p, Listener& l);
  // Takes waiting connections on this loop; each admitted client gets its connection.
  static void accept(Listener& l, Listener::OnLoop& on);
  // Registers the listener on one loop again after a pause; loop thread only.
  static void resume(Listener& l, Listener::OnLoop& on);
  // Registers the client and dials the target. tcp_connection.cpp
  static void start(const std::shared_ptr<Conn>& c);
  // The end of a connection: counts and the log line.
  static void finish(Conn& c, bool relayed);
};

}  // namespace orvel::forward
