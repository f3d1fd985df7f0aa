#pragma once
// Relays: one local port passed on to one target port on a rotating list of target hosts.
// CreateProxy builds a TCP or UDP relay; every relay logs through the logger of its rule.
// All Proxy members are thread-safe. Relays are owned by shared_ptr (their tasks keep them).
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "forward/rule_logger.h"
#include "metrics/metrics.h"
#include "util/result.h"

namespace orvel::forward {

inline constexpr std::int64_t kDefaultSingleProxyMaxConnections = 256;
inline constexpr std::int64_t kDefaultSingleProxyMaxUDPSessions = 256;
inline constexpr std::int64_t kGlobalMaxTCPConnections = 1024;
inline constexpr std::int64_t kGlobalMaxUDPSessions = 1024;

struct RelayRuleOptions {
  int UDPPackageSize = 0;
  std::int64_t SingleProxyMaxTCPConnections = 0;  // <= 0 means 256
  std::int64_t SingleProxyMaxUDPReadTargetDataTaskCount = 0;  // <= 0 means 256
  bool UDPProxyPerformanceMode = false;
  bool UDPShortMode = false;
  std::string SafeMode;
};
void to_json(nlohmann::json& j, const RelayRuleOptions& o);
void from_json(const nlohmann::json& j, RelayRuleOptions& o);

// Intervals and deadlines of the relays; tests shrink them.
struct RelayTimings {
  std::chrono::milliseconds udpSessionIdle{30000};   // a silent client loses its session
  std::chrono::milliseconds udpSweepInterval{1000};  // how often idle sessions are looked for
  // Unused since session readers wake on readiness rather than polling; kept for callers.
  std::chrono::milliseconds udpReadWait{1200};
  std::chrono::milliseconds udpShortReadWait{300};   // short mode: wait for the one reply
  // TCP: a target that does not answer the connect within this closes its client.
  std::chrono::milliseconds tcpConnectTimeout{10000};
  // TCP keep-alive on both legs: a peer gone silent (a client behind a NAT that forgot it) is
  // found after idle + interval * probes and its connection closed, freeing its count.
  std::chrono::seconds tcpKeepAliveIdle{60};
  std::chrono::seconds tcpKeepAliveInterval{10};
  int tcpKeepAliveProbes = 3;
};

// Turns on keep-alive on a connected (or connecting) TCP socket with the timings' values.
// Errors come back as the errno of the first option refused.
std::error_code SetTCPKeepAlive(int fd, const RelayTimings& timings);

// Admission of a client host; the forward module installs admit-all at start.
using AdmissionHook = std::function<bool(std::string_view safeMode, std::string_view host)>;
void SetAdmissionHook(AdmissionHook hook);

// Live TCP connections and UDP target sessions over all relays of the process.
std::int64_t GlobalTCPConnections();
std::int64_t GlobalUDPSessions();

class Proxy : public std::enable_shared_from_this<Proxy> {
 public:
  virtual ~Proxy() = default;
  virtual std::int64_t GetCurrentConnections() const = 0;
  virtual std::string GetKey() const = 0;  // "tcp@:8080"
  virtual std::string GetListenIP() const = 0;
  virtual int GetListenPort() const = 0;
  virtual std::string GetProxyType() const = 0;
  virtual std::string GetStatus() const = 0;
  virtual std::int64_t GetTrafficIn() const = 0;
  virtual std::int64_t GetTrafficOut() const = 0;
  virtual void ReceiveDataCallback(std::int64_t n) = 0;
  virtual bool SafeCheck(std::string_view remoteAddress) const = 0;
  virtual void SendDataCallback(std::int64_t n) = 0;
  virtual void StartProxy() = 0;
  virtual void StopProxy() = 0;
  virtual std::string String() const = 0;  // "tcp@:8080 ===> [192.168.1.20]:80"
};

// What TCP and UDP relays share: identity, counters, limits and the rotation of targets.
class TCPUDPProxyCommonConf : public Proxy {
 public:
  TCPUDPProxyCommonConf(std::shared_ptr<RuleLogger> logger, std::string type, std::string listenIP,
                        std::vector<std::string> targets, int listenPort, int targetPort,
                        std::string safeMode);

  std::int64_t GetCurrentConnections() const override { return CurrentConnectionsCount.load(); }
  std::string GetKey() const override { return key_; }
  std::string GetListenIP() const override { return listenIP_; }
  int GetListenPort() const override { return listenPort_; }
  std::string GetProxyType() const override { return ProxyType; }
  std::int64_t GetTrafficIn() const override { return TrafficIn.load(); }
  std::int64_t GetTrafficOut() const override { return TrafficOut.load(); }
  // The relay's own count and its rule's running total (which survives the relay).
  void ReceiveDataCallback(std::int64_t n) override {
    TrafficIn.fetch_add(n);
    ruleCounters_->bytesIn.Inc(static_cast<std::uint64_t>(std::max<std::int64_t>(n, 0)));
  }
  void SendDataCallback(std::int64_t n) override {
    TrafficOut.fetch_add(n);
    ruleCounters_->bytesOut.Inc(static_cast<std::uint64_t>(std::max<std::int64_t>(n, 0)));
  }
  bool SafeCheck(std::string_view remoteAddress) const override;
  std::string String() const override;

  // "ip:port", "[ip]:port" for IPv6, ":port" for all addresses.
  std::string GetListentAddress() const { return listentAddress_; }
  // The next target "host:port", hosts in turn.
  std::string GetTargetAddress();
  void SetMaxConnections(std::int64_t n);
  std::int64_t GetMaxConnections() const { return SingleProxyMaxConnections.load(); }
  // Adds n to this relay's count and to the process-wide count of its kind.
  void AddCurrentConnections(std::int64_t n);
  int GetTargetPort() const { return targetPort_; }
  // Where this relay also counts for its rule's metrics; set before StartProxy. A relay that
  // belongs to no rule counts into a cell of its own that nobody reports.
  void SetRuleCounters(std::shared_ptr<metrics::ForwardCounters> counters) { ruleCounters_ = std::move(counters); }
  metrics::ForwardCounters& RuleCounters() const { return *ruleCounters_; }

 protected:
  RuleLogger& log() const { return *log_; }

  const std::string ProxyType;
  std::atomic<std::int64_t> TrafficIn{0};
  std::atomic<std::int64_t> TrafficOut{0};
  std::atomic<std::int64_t> CurrentConnectionsCount{0};
  std::atomic<std::int64_t> SingleProxyMaxConnections{kDefaultSingleProxyMaxConnections};

 private:
  const std::string listenIP_;
  const int listenPort_;
  const std::vector<std::string> targetAddressList_;
  const int targetPort_;
  const std::string safeMode_;
  const std::string key_;
  const std::string listentAddress_;
  const std::string targetListText_;
  std::shared_ptr<RuleLogger> log_;
  std::shared_ptr<metrics::ForwardCounters> ruleCounters_ = std::make_shared<metrics::ForwardCounters>();

  std::mutex targetAddressLock_;  // guards below
  std::int64_t targetAddressCount_ = 0;
  std::uint64_t targetAddressIndex_ = 0;
};

Result<std::shared_ptr<Proxy>> CreateProxy(std::shared_ptr<RuleLogger> logger, std::string_view type,
                                           std::string_view listenIP, std::vector<std::string> targets,
                                           int listenPort, int targetPort, const RelayRuleOptions& options,
                                           const RelayTimings& timings = {});

}  // namespace orvel::forward
