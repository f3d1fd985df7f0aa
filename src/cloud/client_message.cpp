/*
 * Converts the cloud's messages between JSON and C++ structs. Text goes through ParseJson, then
 * get calls the matching from_json, which fills the fields with the read helpers. Those helpers
 * leave a field alone when its member is missing or null and throw when the type is wrong. guarded
 * turns that throw into an Error, so callers of the Parse and FromJson functions get a Result. In
 * the other direction to_json writes every field under the key that from_json reads, so a renamed
 * key has to change in both.
 */
#include "cloud/client_message.h"

#include "cloud/json_fields.h"
#include "json/json.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace orvel::cloud {
namespace {

using nlohmann::json;

using detail::Member;

std::string kindName(const json& v) {
  switch (v.type()) {
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return "number";
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    default:
      return "null";
  }
}

// Throws the library's own exception type because guarded catches json::exception. A string in
// ucID gives "cannot unmarshal string into field ucID of type int" after the library's prefix.
[[noreturn]] void typeError(const json& v, std::string_view key, std::string_view want) {
  throw json::type_error::create(
      302, fmt::format("cannot unmarshal {} into field {} of type {}", kindName(v), key, want), nullptr);
}

void readString(const json& obj, std::string_view key, std::string& out) {
  const json* v = Member(obj, key);
  if (v == nullptr || v->is_null()) {
    return;
  }
  if (!v->is_string()) {
    typeError(*v, key, "string");
  }
  out = v->get<std::string>();
}

void readInt(const json& obj, std::string_view key, std::int64_t& out) {
  const json* v = Member(obj, key);
  if (v == nullptr || v->is_null()) {
    return;
  }
  // IntegerOf decides which values count as integers; whatever it gives no result for becomes a
  // type error.
  if (auto n = detail::IntegerOf(*v)) {
    out = *n;
    return;
  }
  typeError(*v, key, "int");
}

void readBool(const json& obj, std::string_view key, bool& out) {
  const json* v = Member(obj, key);
  if (v == nullptr || v->is_null()) {
    return;
  }
  if (!v->is_boolean()) {
    typeError(*v, key, "bool");
  }
  out = v->get<bool>();
}

// present records that an array arrived, which keeps [] apart from a null or missing member. If
// each throws, out is left half filled, but callers behind guarded never see that because get
// fills a new object.
template <class T, class Fn>
void readList(const json& obj, std::string_view key, JsonList<T>& out, Fn each) {
  const json* v = Member(obj, key);
  if (v == nullptr || v->is_null()) {
    return;
  }
  if (!v->is_array()) {
    typeError(*v, key, "list");
  }
  out.clear();
  out.present = true;
  for (const auto& e : *v) {
    out.push_back(each(e));
  }
}

void requireObject(const json& j, std::string_view what) {
  if (!j.is_object()) {
    throw json::type_error::create(302, fmt::format("cannot unmarshal {} into {}", kindName(j), what), nullptr);
  }
}

// Starts from json::array() so that an empty list is written as [], while a null list is written
// as null. Struct elements are converted by their own to_json.
template <class T>
json listToJson(const JsonList<T>& list) {
  if (list.IsNull()) {
    return nullptr;
  }
  json arr = json::array();
  for (const auto& e : list) {
    arr.push_back(e);
  }
  return arr;
}

// T has to be named by the caller, since it cannot be deduced from fn. Exceptions from outside the
// JSON library pass through.
template <class T, class Fn>
Result<T> guarded(Fn fn) {
  try {
    return fn();
  } catch (const json::exception& e) {
    return Error(std::string("json: ") + e.what());
  }
}


}  // namespace

// The double braces make an object with one member; single braces would make a two-element array.
void to_json(json& j, const NodeAlliance& v) { j = json{{"address", v.Address}}; }

void to_json(json& j, const RouterConfig& v) {
  j = json{{"via", v.Via},
           {"destination_network_card_name", v.DestinationNetworkCardName},
           {"subnet", v.Subnet},
           {"destination_id", v.DestinationID}};
}

void to_json(json& j, const ForwardList& v) {
  j = json{{"forward_id", v.ForwardID},
           {"forwarding_address", v.ForwardingAddress},
           {"forwarding_port", v.ForwardingPort},
           {"listening_port", v.ListeningPort},
           {"name", v.Name},
           {"type", v.Type}};
}

void to_json(json& j, const ClientMessage& v) {
  j = json{{"network_name", v.NetworkName},
           {"networking_ip", v.NetworkingIp},
           {"password", v.Password},
           {"supernode_address", v.SupernodeAddress},
           {"uuid", v.Uuid},
           {"ucID", v.UcID},
           {"uID", v.UID},
           {"alliance", listToJson(v.Alliance)},
           {"clientName", v.ClientName},
           {"routeMode", v.RouteMode},
           {"routeModeByNetworkCardName", listToJson(v.RouteModeByNetworkCardName)},
           {"routerConfig", listToJson(v.RouterConfig)},
           {"forwardList", listToJson(v.ForwardList)},
           {"mac_address", v.MacAddress},
           {"rateLimit", v.RateLimit}};
}

// Null leaves v as it was, so a null inside the alliance list becomes an entry with default fields
// and not an error.
void from_json(const json& j, NodeAlliance& v) {
  if (j.is_null()) {
    return;
  }
  requireObject(j, "NodeAlliance");
  readString(j, "address", v.Address);
}

void from_json(const json& j, RouterConfig& v) {
  if (j.is_null()) {
    return;
  }
  requireObject(j, "RouterConfig");
  readString(j, "via", v.Via);
  readString(j, "destination_network_card_name", v.DestinationNetworkCardName);
  readString(j, "subnet", v.Subnet);
  readInt(j, "destination_id", v.DestinationID);
}

void from_json(const json& j, ForwardList& v) {
  if (j.is_null()) {
    return;
  }
  requireObject(j, "ForwardList");
  readInt(j, "forward_id", v.ForwardID);
  readString(j, "forwarding_address", v.ForwardingAddress);
  // Ports are text in this format: "8080" is accepted, and the number 8080 is a type error.
  readString(j, "forwarding_port", v.ForwardingPort);
  readString(j, "listening_port", v.ListeningPort);
  readString(j, "name", v.Name);
  readString(j, "type", v.Type);
}

// Fields are read in turn and the first wrong type ends the conversion. Members not named here are
// ignored.
void from_json(const json& j, ClientMessage& v) {
  if (j.is_null()) {
    return;
  }
  requireObject(j, "ClientMessage");
  readString(j, "network_name", v.NetworkName);
  readString(j, "networking_ip", v.NetworkingIp);
  readString(j, "password", v.Password);
  readString(j, "supernode_address", v.SupernodeAddress);
  readString(j, "uuid", v.Uuid);
  readInt(j, "ucID", v.UcID);
  readInt(j, "uID", v.UID);
  readList(j, "alliance", v.Alliance, [](const json& e) { return e.get<NodeAlliance>(); });
  readString(j, "clientName", v.ClientName);
  readBool(j, "routeMode", v.RouteMode);
  // A null element becomes an empty string, so the list keeps its length and order. Errors name
  // the list's key because an element has none of its own.
  readList(j, "routeModeByNetworkCardName", v.RouteModeByNetworkCardName, [](const json& e) {
    if (!e.is_string() && !e.is_null()) {
      typeError(e, "routeModeByNetworkCardName", "string");
    }
    return e.is_null() ? std::string() : e.get<std::string>();
  });
  readList(j, "routerConfig", v.RouterConfig, [](const json& e) { return e.get<RouterConfig>(); });
  readList(j, "forwardList", v.ForwardList, [](const json& e) { return e.get<ForwardList>(); });
  readString(j, "mac_address", v.MacAddress);
  readInt(j, "rateLimit", v.RateLimit);
}

json ToJson(const NodeAlliance& v) { return json(v); }
json ToJson(const RouterConfig& v) { return json(v); }
json ToJson(const ForwardList& v) { return json(v); }
json ToJson(const ClientMessage& v) { return json(v); }

// A JSON null is not an error here: from_json returns early and the result is a default object.
// The other FromJson functions behave the same way.
Result<NodeAlliance> NodeAllianceFromJson(const json& j) {
  return guarded<NodeAlliance>([&] { return j.get<NodeAlliance>(); });
}
Result<RouterConfig> RouterConfigFromJson(const json& j) {
  return guarded<RouterConfig>([&] { return j.get<RouterConfig>(); });
}
Result<ForwardList> ForwardListFromJson(const json& j) {
  return guarded<ForwardList>([&] { return j.get<ForwardList>(); });
}
Result<ClientMessage> ClientMessageFromJson(const json& j) {
  return guarded<ClientMessage>([&] { return j.get<ClientMessage>(); });
}

// Broken JSON text is reported through JsonError and a wrong field type through guarded. Unlike
// the FromJson functions, a top-level null is refused, because requireObject runs first.
Result<RespMessage> ParseRespMessage(std::string_view text) {
  auto parsed = orvel::json::ParseJson(text);
  if (!parsed.ok()) {
    return detail::JsonError(parsed.error());
  }
  return guarded<RespMessage>([&] {
    const json& j = parsed.value();
    requireObject(j, "RespMessage");
    RespMessage r;
    readInt(j, "code", r.Code);
    readString(j, "message", r.Message);
    return r;
  });
}

Result<RespClientLogin> ParseRespClientLogin(std::string_view text) {
  auto parsed = orvel::json::ParseJson(text);
  if (!parsed.ok()) {
    return detail::JsonError(parsed.error());
  }
  return guarded<RespClientLogin>([&] {
    const json& j = parsed.value();
    requireObject(j, "RespClientLogin");
    RespClientLogin r;
    readInt(j, "code", r.Code);
    readString(j, "message", r.Message);
    // Without a data member r.Data stays as constructed; a null one gives it a default
    // ClientMessage. A wrong type inside data fails the whole reply, code and message included.
    if (const json* d = Member(j, "data"); d != nullptr) {
      r.Data = d->get<ClientMessage>();
    }
    return r;
  });
}

// Writes one compact line and keeps non-ASCII text as UTF-8. The replace handler puts U+FFFD in
// place of invalid bytes; the default handler would throw, and no guarded call stands around this
// one.
std::string ToJSONText(const ClientMessage& v) {
  return json(v).dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace orvel::cloud
