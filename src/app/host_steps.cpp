#include "app/host_steps.h"

#include <arpa/inet.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/checks.h"
#include "forward/forward.h"
#include "host/openwrt.h"
#include "log/log.h"
#include "portmap/portmap.h"
#include "util/task.h"

namespace orvel::app {
namespace {

// The host part of "host:port" / "[v6]:port"; the text itself without a port.
std::string hostPart(const std::string& address) {
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    return close == std::string::npos ? address : address.substr(1, close - 1);
  }
  auto colon = address.rfind(':');
  return colon == std::string::npos || address.find(':') != colon ? address : address.substr(0, colon);
}

// The host of a supernode address if it is an IPv4 literal; "" otherwise.
std::string literalIPv4(const std::string& address) {
  auto host = hostPart(address);
  return host::IsIPv4(host) ? host : "";
}

class RealHostSteps final : public HostSteps {
 public:
  RealHostSteps(host::RoutingEnv env, SupernodeLookup lookup) : env_(std::move(env)), lookup_(std::move(lookup)) {}

  Error CloseRouting(const cloud::ClientMessage* client) override {
    std::lock_guard lock(routingMu_);
    if (client == nullptr) {
      return host::CloseRouting(nullptr, cleanup_, env_);
    }
    auto config = ToRoutingConfig(*client);
    // The addresses EnableRouting checked, so the entries it refused are not deleted either;
    // no lookup on the way down.
    if (CoreSupernodes(*client) == supernodes_) {
      config.SupernodeIPs = supernodeIPs_;
    }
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
    auto config = ToRoutingConfig(client);
    auto supernodes = CoreSupernodes(client);
    if (!config.RouterConfig.empty()) {
      // Looked up before the lock: a slow resolver must not hold up a close.
      config.SupernodeIPs = SupernodeIPv4s(supernodes, lookup_);
    }
    std::lock_guard lock(routingMu_);
    supernodes_ = std::move(supernodes);
    supernodeIPs_ = config.SupernodeIPs;
    return host::EnableRouting(config, cleanup_, env_);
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
  const SupernodeLookup lookup_;
  // Held across the iptables and ip commands on purpose: a close racing a connection's success
  // work must see either all or none of what that work recorded.
  std::mutex routingMu_;  // guards below
  host::CleanupCommandMap cleanup_;
  std::vector<std::string> supernodes_;  // of the last EnableRouting, with the addresses it checked
  std::vector<std::string> supernodeIPs_;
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
  for (const auto& address : CoreSupernodes(client)) {
    if (auto ip = literalIPv4(address); !ip.empty()) {
      c.SupernodeIPs.push_back(ip);
    }
  }
  return c;
}

std::vector<std::string> CoreSupernodes(const cloud::ClientMessage& client) {
  std::vector<std::string> out;
  for (const auto& node : client.Alliance) {
    out.push_back(node.Address);
  }
  if (client.Alliance.empty() && !client.SupernodeAddress.empty()) {
    out.push_back(client.SupernodeAddress);
  }
  return out;
}

std::vector<std::string> SupernodeIPv4s(const std::vector<std::string>& addresses, const SupernodeLookup& lookup) {
  // getaddrinfo has no deadline: every name is looked up on a task of its own at once, and
  // what has not answered when the time is up is given up (it ends in the background).
  struct Shared {
    std::mutex mu;  // guards below
    std::condition_variable cv;
    std::size_t answered = 0;
    std::vector<std::string> found;
  };
  auto shared = std::make_shared<Shared>();
  const cloud::Resolver resolve = lookup.resolve ? lookup.resolve : cloud::Resolver(cloud::SystemResolve);
  std::vector<std::string> names;
  for (const auto& address : addresses) {
    auto host = hostPart(address);
    in6_addr v6{};
    if (host::IsIPv4(host)) {
      shared->found.push_back(host);
    } else if (!host.empty() && ::inet_pton(AF_INET6, host.c_str(), &v6) != 1) {
      names.push_back(host);
    }
  }
  for (const auto& name : names) {
    Go("sn-lookup", [shared, resolve, name] {
      auto answer = resolve(name);
      std::lock_guard lock(shared->mu);
      if (answer.ok()) {
        shared->found.insert(shared->found.end(), answer->begin(), answer->end());
      } else {
        LOG_ERROR("Resolve SupernodeAddress {} failed: {}", name, answer.error().message());
      }
      ++shared->answered;
      shared->cv.notify_all();
    });
  }
  std::unique_lock lock(shared->mu);
  if (!shared->cv.wait_for(lock, lookup.timeout, [&] { return shared->answered == names.size(); })) {
    LOG_WARN("超级节点地址解析超时({}ms)，未解析的地址无法检查是否在网络互联的网段内: {}", lookup.timeout.count(),
             fmt::join(names, " "));
  }
  std::vector<std::string> out;
  for (const auto& ip : shared->found) {
    if (host::IsIPv4(ip) && std::find(out.begin(), out.end(), ip) == out.end()) {
      out.push_back(ip);
    }
  }
  return out;
}

std::shared_ptr<HostSteps> NewHostSteps(host::RoutingEnv env, SupernodeLookup lookup) {
  return std::make_shared<RealHostSteps>(std::move(env), std::move(lookup));
}

}  // namespace orvel::app
