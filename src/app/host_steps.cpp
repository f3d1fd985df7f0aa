#include "app/host_steps.h"

#include <mutex>

#include "app/checks.h"
#include "forward/forward.h"
#include "host/openwrt.h"
#include "log/log.h"
#include "portmap/portmap.h"

namespace orvel::app {
namespace {

class RealHostSteps final : public HostSteps {
 public:
  explicit RealHostSteps(host::RoutingEnv env) : env_(std::move(env)) {}

  Error CloseRouting(const cloud::ClientMessage* client) override {
    std::lock_guard lock(routingMu_);
    if (client == nullptr) {
      return host::CloseRouting(nullptr, cleanup_, env_);
    }
    auto config = ToRoutingConfig(*client);
    return host::CloseRouting(&config, cleanup_, env_);
  }
  Error EnableForwarding() override { return host::EnableForwarding(env_); }
  bool CheckOpenWRTInterface() override { return host::CheckOpenWRTInterface(env_); }
  Error AddOpenWRTInterface() override { return host::AddOpenWRTInterface(env_); }
  Error AddOpenWRTFirewall() override { return host::AddOpenWRTFirewall(env_); }
  Error RemoveFirewallInRule(const std::string& ip) override { return host::RemoveFirewallInRule(ip, env_); }
  Error AddFirewallInRule(const std::string& ip) override { return host::AddFirewallInRule(ip, env_); }
  Error CheckLinuxRoute(const std::string& ip, const std::string& dev) override {
    return host::CheckLinuxRoute(ip, dev, env_);
  }
  Error NetworkSharing(const cloud::ClientMessage& client) override {
    std::lock_guard lock(routingMu_);
    return host::NetworkSharing(ToRoutingConfig(client), cleanup_, env_);
  }
  Error EnableRouting(const cloud::ClientMessage& client) override {
    std::lock_guard lock(routingMu_);
    return host::EnableRouting(ToRoutingConfig(client), cleanup_, env_);
  }
  Error RemoveOpenWRTFirewall() override { return host::RemoveOpenWRTFirewall(env_); }
  Error CleanDuplicateOpenWRTForwardingRules() override { return host::CleanDuplicateOpenWRTForwardingRules(env_); }
  Error RemoveOpenWRTInterface() override { return host::RemoveOpenWRTInterface(env_); }
  void UseUpnp(CoreApp& app) override {
    portmap::RunHooks hooks;
    hooks.ended = [&app] {
      auto s = app.GetStatus();
      return s == CoreStatus::Closing || s == CoreStatus::ManualClosed || s == CoreStatus::Closed;
    };
    hooks.sockAddr = []() -> std::optional<std::string> {
      auto info = CoreInfo();
      if (!info) {
        return std::nullopt;
      }
      return info->SockAddr;
    };
    hooks.setLocalPort = [&app](int port) { app.SetLocalUDPPort(port); };
    portmap::DefaultMapper().UseUpnp(hooks);
  }
  void DeletePortMapping(int localPort) override {
    // The run may not see the short-lived closing states in its once-a-second look; the close
    // ends it at once, so its renewal cannot add the port again. When that run had mapped this
    // port its own final delete removes it: a second delete would only cost another round
    // trip (and an SSDP search) while the daemon stops.
    if (portmap::DefaultMapper().EndRun() != localPort) {
      portmap::DefaultMapper().DeletePortMapping(localPort);
    }
  }
  void FinishPortMapping() override { portmap::DefaultMapper().Drain(portmap::DaemonTimings().exitGrace); }
  Error AddForwardServer(const cloud::ForwardList& rule) override {
    return forward::AddForwardServer(rule.ForwardingAddress, rule.ForwardingPort, rule.ListeningPort, rule.Name,
                                     rule.Type);
  }
  void StopAllForwardServer() override { forward::StopAllForwardServer(); }

 private:
  host::RoutingEnv env_;
  // Held across the iptables and ip commands on purpose: a close racing a connection's success
  // work must see either all or none of what that work recorded.
  std::mutex routingMu_;  // guards below
  host::CleanupCommandMap cleanup_;
};

}  // namespace

host::RoutingConfig ToRoutingConfig(const cloud::ClientMessage& client) {
  host::RoutingConfig c;
  c.RouteMode = client.RouteMode;
  c.RouteModeByNetworkCardName.assign(client.RouteModeByNetworkCardName.begin(),
                                      client.RouteModeByNetworkCardName.end());
  for (const auto& r : client.RouterConfig) {
    c.RouterConfig.push_back(host::SubnetRoute{r.Via, r.Subnet});
  }
  c.NetworkingIp = client.NetworkingIp;
  return c;
}

std::shared_ptr<HostSteps> NewHostSteps(host::RoutingEnv env) { return std::make_shared<RealHostSteps>(std::move(env)); }

}  // namespace orvel::app
