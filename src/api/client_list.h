#pragma once
// The device list as the front end shows it: each cloud entry marked with how this device
// reaches it, filtered by name, and ordered (this device, online by name, offline by name).
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/client_message.h"

namespace orvel::api {

inline constexpr std::string_view kLinkSelf = "本机";
inline constexpr std::string_view kLinkOffline = "离线";
inline constexpr std::string_view kLinkDirect = "在线 - 直连模式";
inline constexpr std::string_view kLinkRelay = "在线 - 转发模式";
inline constexpr std::string_view kLinkUnknown = "在线 - 未知模式";

// One row of the core's peer table.
struct PeerRow {
  std::string ip4addr;
  std::string macaddr;
  std::string mode;  // "p2p" for a direct connection
};

struct ClientListInput {
  std::string ownIp;                               // this device's networking_ip
  std::vector<cloud::RouterConfig> routes;         // this device's subnet routes
  std::vector<PeerRow> peers;                      // the core's peer table
  std::string name;                                // filter; "" keeps all
};

// A new, ordered list built from a copy of devices (a JSON array); devices stays untouched.
nlohmann::json BuildClientList(const nlohmann::json& devices, const ClientListInput& in);

}  // namespace orvel::api
