#pragma once
// The host's interfaces and IPv4 addresses, subnet arithmetic, and which local address,
// interface, subnet and gateway carry outbound traffic.
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/command_runner.h"
#include "util/host_paths.h"
#include "util/result.h"

namespace orvel::host {

// One IPv4 address of one interface.
struct Interface {
  std::string Name;    // "name"
  std::string Addr;    // "addr"
  std::string Mac;     // "mac": lower-case, ":"-joined; "" without one
  std::string Mask;    // "mask"
  std::string Subnet;  // "subnet": calculateNetwork(Addr, Mask)
};
void to_json(nlohmann::json& j, const Interface& v);

// What the local-address functions consult; the defaults are the real host.
struct NetEnv {
  HostPaths paths = HostPaths::Default();
  std::shared_ptr<CommandRunner> runner;  // null: DefaultRunner()
  // Destinations of the UDP route probes, in order.
  std::vector<std::string> probes = {"8.8.8.8:80", "223.5.5.5:80", "223.6.6.6:80"};
};

// Every IPv4 address of every interface (loopback and down ones included), in interface order.
Result<std::vector<Interface>> GetInterfaces();

std::optional<std::array<unsigned char, 4>> parseIPv4(std::string_view text);
// "10.1.0.0/16"; "" when either text is empty; "Invalid IP address" / "Invalid subnet mask".
std::string calculateNetwork(std::string_view address, std::string_view mask);
bool IsSameSubnet(std::string_view a, std::string_view b, std::string_view mask);

// The source address the kernel picks towards the probes (nothing is sent); "" when none.
std::string GetLocalIP(const NetEnv& env = NetEnv());
Result<Interface> GetLocalInterface(const NetEnv& env = NetEnv());
Result<Interface> GetOpenFiLocalInterface();
Result<std::string> GetLocalCIDR(const NetEnv& env = NetEnv());
Result<std::string> GetOpenFiLocalCIDR();
// The ".1" host of the local interface's network.
Result<std::string> GetGateway(const NetEnv& env = NetEnv());
// The hardware address of the interface that holds address.
Result<std::string> GetMacAddress(std::string_view address);

// The ".1" host for an IPv4 address text (GetGateway without the lookup).
Result<std::string> GatewayFor(std::string_view address);

}  // namespace orvel::host
