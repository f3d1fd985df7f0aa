#pragma once
// OpenWrt integration: the OrvelNet interface, its firewall zone, forwarding between it and
// the LAN zone, and subnet routes, all kept in the router's configuration store through `uci`
// (argument vectors, never shell text) followed by a reload of the network or firewall
// service. `uci show` output is parsed here.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/routing.h"

namespace orvel::host {

// One anonymous section of `uci show <config>` output: `config.@type[index]`.
struct UciSection {
  std::string type;
  int index = 0;
  std::map<std::string, std::string> options;  // value with uci's quoting removed
};
// The anonymous sections of `uci show` output in order; named sections and lines that do not
// parse are left out.
std::vector<UciSection> parseUciShow(const std::vector<std::string>& lines);

// Whether `uci show network.OrvelNet` succeeds.
bool CheckOpenWRTInterface(const RoutingEnv& env = {});
Error AddOpenWRTInterface(const RoutingEnv& env = {});
Error RemoveOpenWRTInterface(const RoutingEnv& env = {});
Error AddOpenWRTFirewall(const RoutingEnv& env = {});
// Removes the first zone named OrvelNet, if any.
Error RemoveOpenWRTFirewall(const RoutingEnv& env = {});
// Whether a forwarding section has OrvelNet as dest or src.
Result<bool> CheckOpenWRTForwardingRules(const RoutingEnv& env = {});
// Deletes every forwarding section touching OrvelNet, highest index first; commits, no reload.
Error CleanDuplicateOpenWRTForwardingRules(const RoutingEnv& env = {});
// Leaves exactly one forwarding lan->OrvelNet and one OrvelNet->lan.
Error AddOpenWRTForwardingRules(const RoutingEnv& env = {});

struct SubnetMask {
  std::string network;  // 192.168.50.0
  std::string mask;     // 255.255.255.0
};
// "ParseCIDR failed: invalid CIDR address: <text>" for anything but an IPv4 CIDR.
Result<SubnetMask> calculateSubnetMask(std::string_view cidr);

Error EnableRoutingForOpenWRT(const RoutingConfig& config, const RoutingEnv& env = {});
Error DisableRoutingForOpenWRT(const RoutingConfig& config, const RoutingEnv& env = {});

}  // namespace orvel::host
