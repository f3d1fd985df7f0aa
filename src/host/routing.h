#pragma once
// Subnet routing, network sharing, the inbound firewall rule and the Synology route watch:
// what makes this host a gateway between the virtual network and its LANs. Every command
// runs as an argument vector through the CommandRunner; values from the configuration are
// validated before any command sees them.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/command_runner.h"
#include "host/interfaces.h"
#include "host/os_type.h"
#include "util/host_paths.h"
#include "util/result.h"

namespace orvel::host {

// The virtual network device the core creates.
inline constexpr std::string_view kVirtualDevice = "OrvelNet";

// One remote subnet reached through a member of the virtual network.
struct SubnetRoute {
  std::string Via;     // the member's virtual IPv4 address
  std::string Subnet;  // CIDR, network form (192.168.50.0/24)
};

// What routing and sharing read from this device's network configuration.
struct RoutingConfig {
  bool RouteMode = false;
  std::vector<std::string> RouteModeByNetworkCardName;  // "" = the interface of the local address
  std::vector<SubnetRoute> RouterConfig;
  std::string NetworkingIp;
  // IPv4 addresses the core reaches its supernode at (resolved by the caller); a subnet holding
  // one of them is never routed into the tunnel.
  std::vector<std::string> SupernodeIPs;
};

// Delete commands (argument vectors) of what was added, keyed by interface name; replayed and
// emptied by CloseRouting.
using CleanupCommandMap = std::map<std::string, std::vector<std::vector<std::string>>>;

// How the route watch paces itself; defaults are the product's numbers.
struct RouteWatchTimings {
  std::chrono::milliseconds window{10000};
  std::chrono::milliseconds step{500};
};

// Everything the routing functions consult; the defaults are the real host.
struct RoutingEnv {
  std::shared_ptr<CommandRunner> runner;  // null: DefaultRunner()
  HostPaths paths = HostPaths::Default();
  NetEnv net;                             // finds the local interface
  std::optional<OSType> os;               // null: GetOSType(paths) at each call
  std::chrono::milliseconds timeout{10000};
  RouteWatchTimings watch;

  CommandRunner& Runner() const;
  OSType Os() const;
};

// Runs one command with env's limit; the error ("exit status 1", ...) or empty on success.
Error runStep(const RoutingEnv& env, const std::vector<std::string>& argv,
              std::chrono::milliseconds timeout = std::chrono::milliseconds::zero());
std::string joinWords(const std::vector<std::string>& words);

// Strict dotted-quad IPv4 (no IPv6 forms).
bool IsIPv4(std::string_view text);
// a.b.c.d/n with 0 <= n <= 32.
bool IsIPv4CIDR(std::string_view text);
// A name the kernel could give an interface and iptables takes as one word naming exactly one
// interface: 1..15 bytes, no "/", ":", blank or control character, no "+" (a wildcard to
// iptables) or "!" (a negation), not "." or "..", not starting with "-".
bool IsValidInterfaceName(std::string_view name);
// Why name must not be handed to iptables as an interface, or no error: it must be valid
// (IsValidInterfaceName) and name an interface of this network namespace (if_nametoindex).
Error UsableInterface(std::string_view name);
// Why subnet (a valid IPv4 CIDR) must not be routed into the tunnel, or "": a /0 covers every
// address, and a subnet holding one of supernodeIPs would carry the core's own traffic into
// the tunnel it makes and cut it. Overlapping or more general subnets are otherwise allowed.
std::string RouteRefusal(std::string_view subnet, const std::vector<std::string>& supernodeIPs);

// sysctl -w net.ipv4.ip_forward=1. Never switched back.
Error EnableForwarding(const RoutingEnv& env = {});

// Shares each interface of RouteModeByNetworkCardName with the virtual network (on OpenWrt:
// AddOpenWRTForwardingRules). A name that is not UsableInterface is logged and skipped. Rules
// it adds are recorded in cleanup; a rule already present is neither added again nor recorded.
Error NetworkSharing(const RoutingConfig& config, CleanupCommandMap& cleanup, const RoutingEnv& env = {});
Error NetworkSharingByNetworkCardName(const std::string& card, CleanupCommandMap& cleanup,
                                      const RoutingEnv& env = {});
// A non-empty name unchanged; "" becomes the name of the local interface.
Result<std::string> GetInterfaceName(const std::string& name, const RoutingEnv& env = {});

// Masquerades traffic leaving through OrvelNet and adds a route per RouterConfig entry (on
// OpenWrt: EnableRoutingForOpenWRT); an entry with a RouteRefusal is logged and skipped. What it
// adds is recorded in cleanup.
Error EnableRouting(const RoutingConfig& config, CleanupCommandMap& cleanup, const RoutingEnv& env = {});
// Removes what EnableRouting and NetworkSharing recorded (each removal tried, failures logged),
// then the routes of config (on OpenWrt: DisableRoutingForOpenWRT). Null config: nothing.
Error CloseRouting(const RoutingConfig* config, CleanupCommandMap& cleanup, const RoutingEnv& env = {});
// True when subnet equals the Subnet of one of the host's addresses.
bool IsLocalSubnet(const std::string& subnet);

// Whether `iptables --version` succeeds.
bool CheckIptables(const RoutingEnv& env = {});
// iptables -A/-D INPUT -s <virtual /24> -j ACCEPT; nothing on OpenWrt; without iptables add
// only warns on standard output and remove does nothing. Add first checks with -C.
Error AddFirewallInRule(const std::string& virtualIp, const RoutingEnv& env = {});
Error RemoveFirewallInRule(const std::string& virtualIp, const RoutingEnv& env = {});
// "10.26.3.0/24" for "10.26.3.7"; an error for anything but an IPv4 address.
Result<std::string> firewallSourceNetwork(const std::string& virtualIp);

// Watches for env.watch.window that the routing table names dev; adds the /24 of virtualIp on
// dev once if it goes missing. Always succeeds.
Error CheckLinuxRoute(const std::string& virtualIp, const std::string& dev, const RoutingEnv& env = {});
Error addLinuxRoute(const std::string& virtualIp, const std::string& dev, const RoutingEnv& env = {});

}  // namespace orvel::host
