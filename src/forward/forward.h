#pragma once
// Forward rules and their process-wide registry. A rule expands its protocol list and port
// lists into one relay per (type, port pair), TCP relays first. AddForwardServer (register and
// start) and StopAllForwardServer (stop and forget) are atomic with respect to each other, so
// a stop never misses relays of a rule being added; rules and relays are thread-safe.
#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "forward/logs_buffer.h"
#include "forward/ports.h"
#include "forward/proxy.h"
#include "forward/rule_logger.h"
#include "util/result.h"

namespace orvel::forward {

// One entry of the cloud's forwardList.
struct ForwardListEntry {
  std::int64_t ForwardID = 0;     // forward_id (not used here)
  std::string ForwardingAddress;  // forwarding_address: target host
  std::string ForwardingPort;     // forwarding_port: target port list
  std::string ListeningPort;      // listening_port: local port list
  std::string Name;               // name
  std::string Type;               // type: protocol
};
// Forgiving: missing or mistyped keys leave their defaults.
ForwardListEntry ForwardListEntryFromJson(const nlohmann::json& j);
void to_json(nlohmann::json& j, const ForwardListEntry& e);

class PortForwardsRule : public LogHook, public std::enable_shared_from_this<PortForwardsRule> {
 public:
  std::string Name;
  std::string Key;
  bool Enable = false;
  std::vector<std::string> ForwardTypes;
  std::string ListenAddress;
  std::string ListenPorts;
  std::vector<std::string> TargetAddressList;
  std::string TargetPorts;
  RelayRuleOptions Options;
  std::vector<std::shared_ptr<Proxy>> ReverseProxyList;
  int LogLevel = 0;
  bool LogOutputToConsole = false;
  int AccessLogMaxNum = 0;
  int WebListShowLastLogMaxCount = 0;
  RelayTimings Timings;  // not serialised; tests shrink it

  Error InitProxyList();
  void StartAllProxys();
  void StopAllProxys();
  std::size_t ProxyCount() const { return ReverseProxyList.size(); }

  // Made on first use. The rule must be owned by a shared_ptr before GetLogger is called.
  std::shared_ptr<RuleLogger> GetLogger();
  std::shared_ptr<LogsBuffer> GetLogsBuffer();
  std::vector<WebLogItem> GetLastLogs(std::size_t n);

  std::vector<log::Level> Levels() const override;
  Error Fire(const LogEntry& entry) override;

 private:
  std::mutex mu_;  // guards below
  std::shared_ptr<LogsBuffer> logsBuffer_;
  std::shared_ptr<RuleLogger> logger_;
};
void to_json(nlohmann::json& j, const PortForwardsRule& r);

std::shared_ptr<PortForwardsRule> NewServer(const std::string& forwardingAddress, const std::string& forwardingPort,
                                            const std::string& listeningPort, const std::string& name,
                                            const std::string& type);
Error AddForwardServer(const std::string& forwardingAddress, const std::string& forwardingPort,
                       const std::string& listeningPort, const std::string& name, const std::string& type);
void StopAllForwardServer();
// A copy of the registry, for status views and tests.
std::vector<std::shared_ptr<PortForwardsRule>> ForwardServers();

}  // namespace orvel::forward
