#pragma once
// The host steps the daemon really takes around a connection: routing, network sharing, the
// inbound firewall rule, the Synology route watch and the OpenWrt set-up, the port mapping on
// the home router (the process-wide portmap::DefaultMapper) and the port forwards.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/core_app.h"
#include "cloud/login.h"
#include "host/routing.h"

namespace orvel::app {

// What the routing and firewall functions get for one ClientMessage. SupernodeIPs holds only
// the IPv4 literals among CoreSupernodes; names are looked up by SupernodeIPv4s.
host::RoutingConfig ToRoutingConfig(const cloud::ClientMessage& client);

// The supernode addresses ("host:port") the core is given: the alliance's entries when there
// are any, SupernodeAddress otherwise.
std::vector<std::string> CoreSupernodes(const cloud::ClientMessage& client);

// How supernode names are looked up before routes are added.
struct SupernodeLookup {
  cloud::Resolver resolve;                  // null: cloud::SystemResolve
  std::chrono::milliseconds timeout{5000};  // lookups still running then are given up
};
// Every IPv4 address of the given supernode addresses: literals as they are, names looked up
// all at once. A name that fails or does not answer within lookup.timeout adds nothing
// (logged); never blocks longer than the timeout.
std::vector<std::string> SupernodeIPv4s(const std::vector<std::string>& addresses,
                                        const SupernodeLookup& lookup = {});

// Thread-safe. Owns the delete commands of the rules and routes it added (the configuration
// snapshot is immutable, so they live here rather than in CleanupCommands); CloseRouting
// replays them.
std::shared_ptr<HostSteps> NewHostSteps(host::RoutingEnv env = {}, SupernodeLookup lookup = {});

}  // namespace orvel::app
