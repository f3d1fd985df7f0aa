#pragma once
// The local HTTP control API of the daemon (port 7725): server, routes, guards and handlers.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/mgmt.h"
#include "host/interfaces.h"
#include "util/result.h"

namespace orvel::app {
class CoreApp;
}

namespace orvel::api {

// What StartApiService returns after a graceful shutdown.
inline constexpr std::string_view kErrServerClosed = "http: Server closed";

// Every wait of the API; defaults are the product's numbers.
struct ApiTimings {
  std::chrono::milliseconds stopPoll{1000};        // between state reads of the stop sequence
  int closePollLimit = 120;
  int rebootPollLimit = 30;
  std::chrono::milliseconds closeExitDelay{1000};  // reply, then end the process
  std::chrono::milliseconds rebootReplyDelay{200};
  std::chrono::milliseconds rebootExitDelay{2000};
  std::chrono::milliseconds pingTimeout{1000};
  std::chrono::milliseconds cloudTimeout{60000};
};

// A successor process: path, arguments after argv[0], full environment ("K=V").
struct SpawnSpec {
  std::string path;
  std::vector<std::string> args;
  std::vector<std::string> env;
};

// What the handlers reach outside the API. Empty members use the real daemon and host.
struct ApiDeps {
  std::function<std::shared_ptr<app::CoreApp>()> coreApp;                    // app::GetCoreApp
  std::function<Result<std::vector<host::Interface>>()> interfaces;          // host::GetInterfaces
  std::function<Result<std::string>()> localCIDR;                            // host::GetLocalCIDR
  std::function<std::vector<core::Row>()> peerTable;                         // app::PeerTable
  // Closes the remote-command subscription client; false when there is none (default).
  std::function<bool()> closeSubscription;
  std::function<bool()> canRelaySubnet;      // OpenWrt, or iptables installed
  std::function<void(int)> exitProcess;      // flushes the log and ends the process
  std::function<Result<int>(const SpawnSpec&)> spawn;  // starts a detached process, its pid
  std::function<Result<std::string>()> selfExecutable;  // our own program file (SelfExecutable)
  int peerApiPort = 7725;                    // port of other devices' API (Ping)
  int mgmtPort = core::kMgmtPort;
  ApiTimings timings;
};

struct ApiOptions {
  std::string host = "0.0.0.0";  // "0.0.0.0" serves IPv4 and IPv6 on "::"
  int port = 7725;               // 0: any free port (see ApiServer::Port)
  int threads = 32;              // requests handled at once; workers start on demand
  std::size_t maxBody = 64u << 20;
  // What one connection may take before a worker sees it; see api/gate.h.
  std::chrono::milliseconds headerDeadline{3000};   // accept to end of the header
  std::chrono::milliseconds requestDeadline{30000};  // end of the header to end of the body
  std::size_t maxHeaderBytes = 16u << 10;
  std::size_t maxHeaders = 64;
  int perAddressConnections = 16;                     // non-loopback callers (IPv6: per /64)
  int totalConnections = 0;                           // 0: from the descriptor limit (ConnectionBudget)
  std::chrono::milliseconds keepAliveIdle{5000};      // a kept-alive connection between requests
  int keepAliveMaxRequests = 1000;                    // on one connection
  std::chrono::milliseconds workerIdle{10000};        // an API worker without work ends after this
  ApiDeps deps;
};

// The server. Bind first (errors come back at once), then Serve on the calling thread until
// Shutdown (from any thread, or the /v1/close route).
class ApiServer {
 public:
  explicit ApiServer(ApiOptions options);
  ~ApiServer();
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  Error Bind();
  // The bound port (after Bind).
  int Port() const;
  // Returns kErrServerClosed after a graceful shutdown.
  Error Serve();
  void Shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Binds host:port and serves until shut down; a bind failure comes back at once.
Error StartApiService(const std::string& host, int port);
Error StartApiService(ApiOptions options);

}  // namespace orvel::api
