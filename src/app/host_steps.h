#pragma once
// The host steps the daemon really takes around a connection: routing, network sharing, the
// inbound firewall rule, the Synology route watch and the OpenWrt set-up, the port mapping on
// the home router (the process-wide portmap::DefaultMapper) and the port forwards.
#include <memory>

#include "app/core_app.h"
#include "host/routing.h"

namespace orvel::app {

// What the routing and firewall functions get for one ClientMessage.
host::RoutingConfig ToRoutingConfig(const cloud::ClientMessage& client);

// Thread-safe. Owns the delete commands of the rules and routes it added (the configuration
// snapshot is immutable, so they live here rather than in CleanupCommands); CloseRouting
// replays them.
std::shared_ptr<HostSteps> NewHostSteps(host::RoutingEnv env = {});

}  // namespace orvel::app
