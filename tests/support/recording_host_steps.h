/*
 * Stands in for the host in tests. A test scripts answers with Fail and
 * SetOpenWRTInterfacePresent, the code under test calls the overrides, and the test reads the
 * lines back through Calls or Called. The overrides go through record, which logs the call and
 * looks up its answer under one lock, so steps and test may run on different threads. An error
 * scripted for a void step or for CheckOpenWRTInterface has no effect, since they drop what record
 * returns.
 */
#pragma once
// Host steps for tests of the connection state machine: every call is recorded as one line
// ("AddFirewallInRule 10.0.0.2"), and a step answers with the error scripted for it or
// succeeds. Nothing on the host changes. Derive to hold or observe a step.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/core_app.h"

namespace orvel::testing {

class RecordingHostSteps : public app::HostSteps {
 public:
  // The error step answers from now on ("" clears it).
  void Fail(const std::string& step, const std::string& message) {
    std::lock_guard lock(mu_);
    // Keyed by the bare step name, so the error answers every call of that step whatever its
    // argument.
    errors_[step] = message;
  }
  void SetOpenWRTInterfacePresent(bool present) {
    std::lock_guard lock(mu_);
    openWRTInterface_ = present;
  }
  // Returns a copy, so the caller can walk it while steps still append.
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  bool Called(const std::string& line) const {
    std::lock_guard lock(mu_);
    for (const auto& c : calls_) {
      if (c == line) {
        return true;
      }
    }
    return false;
  }

  // A null client is recorded as "CloseRouting -", which tells it from one with an empty address,
  // recorded as "CloseRouting".
  Error CloseRouting(const cloud::ClientMessage* client) override {
    return record("CloseRouting", client != nullptr ? client->NetworkingIp : "-");
  }
  Error EnableForwarding() override { return record("EnableForwarding"); }
  bool CheckOpenWRTInterface() override {
    record("CheckOpenWRTInterface");
    // Locked only after record has returned: mu_ is not recursive, so taking it earlier would
    // deadlock.
    std::lock_guard lock(mu_);
    return openWRTInterface_;
  }
  Error AddOpenWRTInterface() override { return record("AddOpenWRTInterface"); }
  Error AddOpenWRTFirewall() override { return record("AddOpenWRTFirewall"); }
  Error RemoveFirewallInRule(const std::string& ip) override { return record("RemoveFirewallInRule", ip); }
  Error AddFirewallInRule(const std::string& ip) override { return record("AddFirewallInRule", ip); }
  Error CheckLinuxRoute(const std::string& ip, const std::string& dev) override {
    return record("CheckLinuxRoute", ip + " " + dev);
  }
  Error NetworkSharing(const cloud::ClientMessage& client) override {
    return record("NetworkSharing", client.NetworkingIp);
  }
  Error EnableRouting(const cloud::ClientMessage& client) override {
    return record("EnableRouting", client.NetworkingIp);
  }
  Error RemoveOpenWRTFirewall() override { return record("RemoveOpenWRTFirewall"); }
  Error CleanDuplicateOpenWRTForwardingRules() override { return record("CleanDuplicateOpenWRTForwardingRules"); }
  Error RemoveOpenWRTInterface() override { return record("RemoveOpenWRTInterface"); }
  void UseUpnp(app::CoreApp&) override { record("UseUpnp"); }
  void DeletePortMapping(int localPort) override { record("DeletePortMapping", std::to_string(localPort)); }
  void FinishPortMapping() override { record("FinishPortMapping"); }
  Error AddForwardServer(const cloud::ForwardList& rule) override {
    return record("AddForwardServer", rule.Name + " " + rule.ListeningPort);
  }
  void StopAllForwardServer() override { record("StopAllForwardServer"); }

 private:
  Error record(const std::string& step, const std::string& arg = "") {
    std::lock_guard lock(mu_);
    // Logged before the error lookup, so failed steps appear in the calls too.
    calls_.push_back(arg.empty() ? step : step + " " + arg);
    auto it = errors_.find(step);
    if (it == errors_.end() || it->second.empty()) {
      return {};
    }
    return Error(it->second);
  }

  mutable std::mutex mu_;  // guards below
  std::vector<std::string> calls_;
  std::map<std::string, std::string> errors_;
  bool openWRTInterface_ = true;
};

}  // namespace orvel::testing
