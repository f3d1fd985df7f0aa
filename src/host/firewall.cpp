// The inbound firewall rule that accepts everything from the virtual network's /24.
#include <cstdio>

#include <fmt/format.h>

#include "host/routing.h"
#include "log/log.h"

namespace orvel::host {
namespace {

std::vector<std::string> inputRule(const std::string& action, const std::string& network) {
  return {"iptables", action, "INPUT", "-s", network, "-j", "ACCEPT"};
}

}  // namespace

bool CheckIptables(const RoutingEnv& env) { return !runStep(env, {"iptables", "--version"}); }

Result<std::string> firewallSourceNetwork(const std::string& virtualIp) {
  // Only a real IPv4 address forms a rule: cutting at the last "." of anything else would
  // hand iptables a source nobody meant.
  if (!IsIPv4(virtualIp)) {
    return Error(fmt::format("无效的虚拟IP地址 {:?}，无法生成防火墙规则", virtualIp));
  }
  return virtualIp.substr(0, virtualIp.rfind('.')) + ".0/24";
}

Error AddFirewallInRule(const std::string& virtualIp, const RoutingEnv& env) {
  if (env.Os() == OSType::OpenWRT) {
    return {};
  }
  if (!CheckIptables(env)) {
    // Written where the HTTP server writes its own warnings, not into the daemon log.
    std::fputs("不存在 iptables 命令，无法添加防火墙规则\n", stdout);
    std::fflush(stdout);
    return {};
  }
  auto network = firewallSourceNetwork(virtualIp);
  if (!network.ok()) {
    return network.error();
  }
  if (!runStep(env, inputRule("-C", *network))) {
    return {};
  }
  return runStep(env, inputRule("-A", *network));
}

Error RemoveFirewallInRule(const std::string& virtualIp, const RoutingEnv& env) {
  if (env.Os() == OSType::OpenWRT || !CheckIptables(env)) {
    return {};
  }
  auto network = firewallSourceNetwork(virtualIp);
  if (!network.ok()) {
    return network.error();
  }
  return runStep(env, inputRule("-D", *network));
}

}  // namespace orvel::host
