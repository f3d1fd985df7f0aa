#pragma once
// The TCP relay: accept, admission and connection limits, a target per connection in turn,
// and two-way copying (splice() through a pipe on Linux, pooled buffers otherwise) with the
// traffic counted per direction when the connection ends. Runs on the relay loops.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "forward/proxy.h"

namespace orvel::forward {

class TCPProxy final : public TCPUDPProxyCommonConf {
 public:
  TCPProxy(std::shared_ptr<RuleLogger> logger, std::string type, std::string listenIP,
           std::vector<std::string> targets, int listenPort, int targetPort, const RelayRuleOptions& options,
           const RelayTimings& timings = {});
  ~TCPProxy() override;

  std::string GetStatus() const override;
  // Never from a relay loop's thread: start and stop wait for every loop.
  void StartProxy() override;
  // Closes the listener and every live connection; their clean-up counts them down.
  void StopProxy() override;
  // The process-wide limit first, then this relay's.
  Error CheckConnectionsLimit() const;
  // True while a listening socket is held.
  bool Listening() const;
  const RelayTimings& timings() const { return timings_; }

  struct Conn;
  struct Listener;

 private:
  friend struct TcpRelayAccess;

  const RelayTimings timings_;

  std::mutex listenConnMutex_;  // guards below
  std::shared_ptr<Listener> listenConn_;

  std::mutex connMapMutex_;  // guards below
  std::map<std::string, std::shared_ptr<Conn>> connMap_;

  // Loops accept in parallel: the limit check and the count it allows are one step.
  std::mutex admitMutex_;
};

}  // namespace orvel::forward
