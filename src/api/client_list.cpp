/*
 * Turns the cloud's device array into the list to display. Each object entry is copied, given a
 * default osType, a subnet flag and a linkType taken from the peer table, then filtered and put in
 * one of three groups that are joined at the end. Non-object entries are dropped, and input that
 * is not an array comes back as it is.
 */
#include "api/client_list.h"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace orvel::api {
namespace {

std::string text(const nlohmann::json& entry, const char* key) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Cloud numbers may arrive as integers or floats; they are truncated.
bool number(const nlohmann::json& entry, const char* key, std::int64_t& out) {
  // On failure out keeps its old value, so online can start from 0 and read a missing status as
  // not online.
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_number()) {
    return false;
  }
  out = it->is_number_float() ? static_cast<std::int64_t>(std::trunc(it->get<double>())) : it->get<std::int64_t>();
  return true;
}

bool online(const nlohmann::json& entry) {
  std::int64_t s = 0;
  return number(entry, "status", s) && s == 2;
}

bool equalFold(std::string_view a, std::string_view b) {
  // The size check must come first, because std::equal reads as many characters from b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

}  // namespace

nlohmann::json BuildClientList(const nlohmann::json& devices, const ClientListInput& in) {
  std::vector<nlohmann::json> self;
  std::vector<nlohmann::json> on;
  std::vector<nlohmann::json> off;
  if (!devices.is_array()) {
    return devices;
  }
  for (nlohmann::json entry : devices) {  // a copy: the cached reply is never changed
    if (!entry.is_object()) {
      continue;
    }
    if (!entry.contains("osType")) {
      entry["osType"] = "other";
    }
    std::int64_t clientId = 0;
    // Without hasId, a missing clientId would stay 0 and could match a route whose DestinationID
    // is 0.
    bool hasId = number(entry, "clientId", clientId);
    entry["subnet"] = hasId && std::any_of(in.routes.begin(), in.routes.end(), [&](const cloud::RouterConfig& r) {
                        return r.DestinationID == clientId;
                      });

    std::string ip = text(entry, "networking_ip");
    std::string mac = text(entry, "MAC");
    const PeerRow* peer = nullptr;
    for (const auto& row : in.peers) {
      // Missing identifiers match nothing (an empty text would match every row).
      if ((!mac.empty() && equalFold(row.macaddr, mac)) ||
          (!ip.empty() && row.ip4addr.find(ip) != std::string::npos)) {
        peer = &row;
        break;
      }
    }
    std::string_view link = kLinkOffline;
    if (online(entry)) {
      // Any mode other than "p2p" counts as relayed; an online device with no peer row is unknown.
      link = peer == nullptr ? kLinkUnknown : peer->mode == "p2p" ? kLinkDirect : kLinkRelay;
    }
    bool isSelf = !ip.empty() && ip == in.ownIp;
    // Overrides the status, so this device shows as itself even when the cloud reports it offline.
    if (isSelf) {
      link = kLinkSelf;
    }
    entry["linkType"] = link;

    if (!in.name.empty() && text(entry, "name").find(in.name) == std::string::npos && ip != in.name) {
      continue;
    }
    if (isSelf) {
      self.push_back(std::move(entry));
    } else if (online(entry)) {
      on.push_back(std::move(entry));
    } else {
      off.push_back(std::move(entry));
    }
  }
  auto byName = [](const nlohmann::json& a, const nlohmann::json& b) { return text(a, "name") < text(b, "name"); };
  // Stable, so devices with equal names keep the cloud's order; missing names compare as "" and
  // come first.
  std::stable_sort(on.begin(), on.end(), byName);
  std::stable_sort(off.begin(), off.end(), byName);

  nlohmann::json out = nlohmann::json::array();
  for (auto* group : {&self, &on, &off}) {
    for (auto& e : *group) {
      out.push_back(std::move(e));
    }
  }
  return out;
}

}  // namespace orvel::api
