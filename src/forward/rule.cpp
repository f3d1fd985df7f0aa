/*
 * Turns port-forward rules into running relays and keeps the registry of the rules added.
 * AddForwardServer builds a rule, expands it into relays with InitProxyList, registers it and
 * starts it; StopAllForwardServer empties the registry and stops what was in it. A rule creates
 * its log buffer and logger on first use, and the logger refers back to the rule through a weak
 * hook. The lifecycle mutex is taken before the registry mutex, and the latter is held just long
 * enough to touch the list.
 */
#include <fmt/format.h>

#include "forward/forward.h"
#include "log/log.h"

namespace orvel::forward {
namespace {

// Serialises AddForwardServer and StopAllForwardServer as a whole, relays' start and stop
// included: a stop between a rule's registration and its start would otherwise leave relays
// listening that no registry knows. Held while calling into the relays on purpose; they never
// call back into the registry.
std::mutex gLifecycleMutex;
std::mutex gRegistryMutex;  // guards below; readers (ForwardServers) take only this one
std::vector<std::shared_ptr<PortForwardsRule>> gForwardServers;

// Lets a field be written as a string or a number: 8080 and "8080" both give "8080". A missing or
// null value gives an empty string, and other kinds give their JSON text, such as "true".
std::string stringOf(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) {
    return {};
  }
  if (it->is_string()) {
    return it->get<std::string>();
  }
  if (it->is_number_integer()) {
    return std::to_string(it->get<std::int64_t>());
  }
  return it->dump();
}

// Forwards each entry of a rule's logger to the rule while the rule lives.
class RuleHook : public LogHook {
 public:
  // Weak because the rule owns its logger and the logger owns this hook; a strong pointer would
  // close a cycle and the rule would never be freed.
  explicit RuleHook(std::weak_ptr<PortForwardsRule> rule) : rule_(std::move(rule)) {}
  std::vector<log::Level> Levels() const override { return AllLevels(); }
  Error Fire(const LogEntry& entry) override {
    // The locked pointer keeps the rule alive for the length of the call. Once the rule is gone,
    // the entry is passed over without an error.
    if (auto r = rule_.lock()) {
      return r->Fire(entry);
    }
    return {};
  }

 private:
  std::weak_ptr<PortForwardsRule> rule_;
};

}  // namespace

// Tolerant of bad input: anything but an object gives a default entry, and a forward_id that is
// not a number leaves the default id.
ForwardListEntry ForwardListEntryFromJson(const nlohmann::json& j) {
  ForwardListEntry e;
  if (!j.is_object()) {
    return e;
  }
  if (auto it = j.find("forward_id"); it != j.end() && it->is_number()) {
    e.ForwardID = it->get<std::int64_t>();
  }
  e.ForwardingAddress = stringOf(j, "forwarding_address");
  e.ForwardingPort = stringOf(j, "forwarding_port");
  e.ListeningPort = stringOf(j, "listening_port");
  e.Name = stringOf(j, "name");
  e.Type = stringOf(j, "type");
  return e;
}

void to_json(nlohmann::json& j, const ForwardListEntry& e) {
  j = nlohmann::json{{"forward_id", e.ForwardID},         {"forwarding_address", e.ForwardingAddress},
                     {"forwarding_port", e.ForwardingPort}, {"listening_port", e.ListeningPort},
                     {"name", e.Name},                      {"type", e.Type}};
}

// Writes the rule's settings; its timings, relays and log buffer are not part of the JSON.
void to_json(nlohmann::json& j, const PortForwardsRule& r) {
  j = nlohmann::json{{"Name", r.Name},
                     {"Key", r.Key},
                     {"Enable", r.Enable},
                     {"ForwardTypes", r.ForwardTypes},
                     {"ListenAddress", r.ListenAddress},
                     {"ListenPorts", r.ListenPorts},
                     {"TargetAddressList", r.TargetAddressList},
                     {"TargetPorts", r.TargetPorts},
                     {"Options", r.Options},
                     {"LogLevel", r.LogLevel},
                     {"LogOutputToConsole", r.LogOutputToConsole},
                     {"AccessLogMaxNum", r.AccessLogMaxNum},
                     {"WebListShowLastLogMaxCount", r.WebListShowLastLogMaxCount}};
}

// Builds one relay for each type and port pair, so two types with three pairs give six. The relays
// gather in a local list that replaces ReverseProxyList at the very end, so an error on the way
// leaves the rule's list as it was.
Error PortForwardsRule::InitProxyList() {
  // Counted and checked (limits included) before anything is expanded or built.
  auto pairs = RulePortPairs(ListenPorts, TargetPorts, ForwardTypes.size());
  if (!pairs) {
    return pairs.error();
  }
  std::vector<std::shared_ptr<Proxy>> list;
  for (const auto& type : ForwardTypes) {
    for (const auto& pair : *pairs) {
      auto p = CreateProxy(GetLogger(), type, ListenAddress, TargetAddressList, pair.listen, pair.target, Options,
                           Timings);
      if (!p) {
        return p.error();
      }
      // CreateProxy returns the general Proxy type, while the counters belong to the common
      // TCP/UDP base. They are set here, before any start, because the relay updates them as soon
      // as connections arrive.
      if (auto relay = std::dynamic_pointer_cast<TCPUDPProxyCommonConf>(*p)) {
        relay->SetRuleCounters(metrics::ForwardRule(Name, type));
      }
      list.push_back(*p);
    }
  }
  ReverseProxyList = std::move(list);
  return {};
}

// Needs InitProxyList to have succeeded first; with an empty list it does nothing.
void PortForwardsRule::StartAllProxys() {
  for (auto& p : ReverseProxyList) {
    p->StartProxy();
  }
}

void PortForwardsRule::StopAllProxys() {
  for (auto& p : ReverseProxyList) {
    p->StopProxy();
  }
}

// Key and AccessLogMaxNum are read when the buffer is first asked for, so they must be set by
// then; later changes do not reach this buffer.
std::shared_ptr<LogsBuffer> PortForwardsRule::GetLogsBuffer() {
  std::lock_guard lock(mu_);
  if (!logsBuffer_) {
    // A negative maximum becomes 0 here; cast directly to size_t it would turn into a huge number.
    logsBuffer_ = CreateLogbuffer("portforward:" + Key, static_cast<std::size_t>(std::max(AccessLogMaxNum, 0)));
  }
  return logsBuffer_;
}

std::shared_ptr<RuleLogger> PortForwardsRule::GetLogger() {
  // Fetched before the lock is taken, because GetLogsBuffer locks mu_ itself and would otherwise
  // wait on its own caller.
  auto buffer = GetLogsBuffer();
  std::lock_guard lock(mu_);
  if (!logger_) {
    auto logger = std::make_shared<RuleLogger>(log::Level::Info);
    // Out-of-range settings move to the nearest level: -1 becomes 0 and 9 becomes 6.
    logger->SetLevel(static_cast<log::Level>(std::clamp(LogLevel, 0, 6)));
    logger->SetOutput(buffer);
    // weak_from_this gives a usable pointer only if a shared_ptr already owns the rule, as
    // NewServer arranges; otherwise the hook would find no rule.
    logger->AddHook(std::make_shared<RuleHook>(weak_from_this()));
    logger_ = std::move(logger);
  }
  return logger_;
}

std::vector<WebLogItem> PortForwardsRule::GetLastLogs(std::size_t n) {
  std::vector<WebLogItem> out;
  for (const auto& item : GetLogsBuffer()->LastItems(n)) {
    out.push_back(WebLogConvert(item));
  }
  return out;
}

std::vector<log::Level> PortForwardsRule::Levels() const { return AllLevels(); }

// Just the console copy: the logger writes the entry to the buffer itself, whatever this setting
// says.
Error PortForwardsRule::Fire(const LogEntry& entry) {
  if (LogOutputToConsole) {
    StandardLog(entry.message);
  }
  return {};
}

// Fills in a rule with one type and one target address but neither builds nor starts relays. The
// ports stay text here and are parsed in InitProxyList.
std::shared_ptr<PortForwardsRule> NewServer(const std::string& forwardingAddress, const std::string& forwardingPort,
                                            const std::string& listeningPort, const std::string& name,
                                            const std::string& type) {
  LOG_INFO("NewServer: {}:{}:{}:{}:{}", forwardingAddress, forwardingPort, listeningPort, name, type);
  auto rule = std::make_shared<PortForwardsRule>();
  rule->Name = name;
  rule->Enable = true;
  rule->ForwardTypes = {type};
  rule->ListenPorts = listeningPort;
  rule->TargetAddressList = {forwardingAddress};
  rule->TargetPorts = forwardingPort;
  return rule;
}

Error AddForwardServer(const std::string& forwardingAddress, const std::string& forwardingPort,
                       const std::string& listeningPort, const std::string& name, const std::string& type) {
  auto rule = NewServer(forwardingAddress, forwardingPort, listeningPort, name, type);
  // Done before registering, so a rule with bad ports or an unknown type never enters the
  // registry.
  if (auto err = rule->InitProxyList()) {
    return err;
  }
  std::lock_guard lifecycle(gLifecycleMutex);
  {
    // Released before the relays start, so ForwardServers is not held up by a slow start.
    std::lock_guard lock(gRegistryMutex);
    gForwardServers.push_back(rule);
  }
  rule->StartAllProxys();
  return {};
}

void StopAllForwardServer() {
  std::lock_guard lifecycle(gLifecycleMutex);
  std::vector<std::shared_ptr<PortForwardsRule>> rules;
  {
    std::lock_guard lock(gRegistryMutex);
    // Empties the registry in one step, so readers no longer see these rules while they are being
    // stopped. A second call finds nothing to do.
    rules.swap(gForwardServers);
  }
  for (auto& rule : rules) {
    rule->StopAllProxys();
  }
}

// Returns a copy of the list whose shared pointers keep the rules alive, even if they are stopped
// and unregistered meanwhile.
std::vector<std::shared_ptr<PortForwardsRule>> ForwardServers() {
  std::lock_guard lock(gRegistryMutex);
  return gForwardServers;
}

}  // namespace orvel::forward
