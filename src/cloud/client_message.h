#pragma once
// This device's network configuration as the cloud hands it out, and the small records inside
// it. JSON keys are the wire names; reading matches keys without regard to case (an exact match
// wins), a missing key or null leaves the zero value, and a value of the wrong kind is an error.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace orvel::cloud {

// A list that remembers whether the JSON held one: a missing or null list encodes as null,
// an empty one read from "[]" as []. The configuration checksum depends on that difference.
template <class T>
class JsonList : public std::vector<T> {
 public:
  using std::vector<T>::vector;
  // True once read from a JSON array (even an empty one) or given elements.
  bool present = false;
  bool IsNull() const { return !present && this->empty(); }
};

struct NodeAlliance {
  std::string Address;  // "address": host or address, ":" and the port
};

struct RouterConfig {
  std::string Via;                         // "via"
  std::string DestinationNetworkCardName;  // "destination_network_card_name"
  std::string Subnet;                      // "subnet", CIDR
  std::int64_t DestinationID = 0;          // "destination_id"
};

// One port-forwarding rule as the cloud sends it. The port texts may name one port or several.
struct ForwardList {
  std::int64_t ForwardID = 0;      // "forward_id"
  std::string ForwardingAddress;   // "forwarding_address"
  std::string ForwardingPort;      // "forwarding_port"
  std::string ListeningPort;       // "listening_port"
  std::string Name;                // "name"
  std::string Type;                // "type"
};

// Command lines (each a list of words) keyed by what they undo; filled by routing, never JSON.
using CleanupCommandMap = std::map<std::string, std::vector<std::vector<std::string>>>;

struct ClientMessage {
  std::string NetworkName;                                // "network_name"
  std::string NetworkingIp;                               // "networking_ip"
  std::string Password;                                   // "password": network key, never log
  std::string SupernodeAddress;                           // "supernode_address"
  std::string Uuid;                                       // "uuid"
  std::int64_t UcID = 0;                                  // "ucID"
  std::int64_t UID = 0;                                   // "uID"
  JsonList<NodeAlliance> Alliance;                        // "alliance"
  std::string ClientName;                                 // "clientName"
  bool RouteMode = false;                                 // "routeMode"
  JsonList<std::string> RouteModeByNetworkCardName;       // "routeModeByNetworkCardName"
  JsonList<cloud::RouterConfig> RouterConfig;             // "routerConfig"
  JsonList<cloud::ForwardList> ForwardList;               // "forwardList"
  std::string MacAddress;                                 // "mac_address"
  std::int64_t RateLimit = 0;                             // "rateLimit"
  CleanupCommandMap CleanupCommands;                      // not serialised
};

// Envelope of a cloud reply with only code and message read.
struct RespMessage {
  std::int64_t Code = 0;
  std::string Message;
};

// Envelope of the configuration reply.
struct RespClientLogin {
  std::int64_t Code = 0;
  std::string Message;
  ClientMessage Data;
};

// Conversions. The From* functions fail on a value of the wrong kind, naming the key.
nlohmann::json ToJson(const NodeAlliance& v);
nlohmann::json ToJson(const RouterConfig& v);
nlohmann::json ToJson(const ForwardList& v);
// Every key is written (zero values included), as the configuration checksum expects.
nlohmann::json ToJson(const ClientMessage& v);

Result<NodeAlliance> NodeAllianceFromJson(const nlohmann::json& j);
Result<RouterConfig> RouterConfigFromJson(const nlohmann::json& j);
Result<ForwardList> ForwardListFromJson(const nlohmann::json& j);
Result<ClientMessage> ClientMessageFromJson(const nlohmann::json& j);

// Parse reply texts. A text that is not JSON gives the parser's error.
Result<RespMessage> ParseRespMessage(std::string_view text);
Result<RespClientLogin> ParseRespClientLogin(std::string_view text);

// Compact JSON text of the record (the remembered configuration text).
std::string ToJSONText(const ClientMessage& v);

// nlohmann adapters so records can sit inside larger documents; from_json throws
// nlohmann::json::type_error (code 302) on a value of the wrong kind.
void to_json(nlohmann::json& j, const NodeAlliance& v);
void to_json(nlohmann::json& j, const RouterConfig& v);
void to_json(nlohmann::json& j, const ForwardList& v);
void to_json(nlohmann::json& j, const ClientMessage& v);
void from_json(const nlohmann::json& j, NodeAlliance& v);
void from_json(const nlohmann::json& j, RouterConfig& v);
void from_json(const nlohmann::json& j, ForwardList& v);
void from_json(const nlohmann::json& j, ClientMessage& v);

}  // namespace orvel::cloud
