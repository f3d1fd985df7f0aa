// UPnP IGD: our own SSDP search and bounded HTTP (upnp_net.h), libminiupnpc's parsers for the
// device description and the SOAP replies, and the WANIPConnection:1 SOAP actions. Only the
// host that answered the search, checked to be a LAN neighbour, is ever contacted; every
// exchange has a deadline and a size cap.
#include <cstdlib>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <miniupnpc/igd_desc_parse.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>
#include <miniupnpc/upnpreplyparse.h>

#include "host/interfaces.h"
#include "log/log.h"
#include "portmap/portmap.h"
#include "portmap/upnp_net.h"

namespace orvel::portmap {
namespace {

// A root description larger than this is not an IGD's; it is skipped.
constexpr std::size_t kMaxDescription = 256 * 1024;
// A SOAP reply of the actions used here is a few hundred bytes.
constexpr std::size_t kMaxSoapReply = 64 * 1024;
// Distinct LOCATIONs taken from one search; a LAN that answers more is flooding it.
constexpr std::size_t kMaxAnswers = 16;

struct Gateway {
  HttpUrl control;
  std::string controlURL;
  std::string serviceType;
  std::string localAddr;  // this host's address towards the device
};

std::string upnpError(int code) {
  const char* text = strupnperror(code);
  return text != nullptr ? fmt::format("{} ({})", text, code) : fmt::format("UPnP error {}", code);
}

std::string xmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// One SOAP action's outcome: UPNPCOMMAND_SUCCESS, a UPnP error code from the reply, or an
// error of the exchange itself (detail then says what).
struct SoapOutcome {
  int code = UPNPCOMMAND_UNKNOWN_ERROR;
  std::string value;   // the wanted output argument, when asked for and present
  std::string detail;  // why the exchange failed
  std::string text() const { return detail.empty() ? upnpError(code) : fmt::format("{}: {}", upnpError(code), detail); }
};

class UPnPClient final : public NAT {
 public:
  UPnPClient(std::vector<Gateway> gateways, Timings timings, std::stop_token stop)
      : gateways_(std::move(gateways)), timings_(timings), stop_(std::move(stop)) {}

  Result<int> AddPortMapping(const std::string& protocol, int externalPort, int internalPort,
                             const std::string& description, int) override {
    Error last;
    for (const auto& g : gateways_) {
      if (auto err = add(g, protocol, externalPort, internalPort, description)) {
        LOG_ERROR("Error adding port mapping: {}", err.message());
        last = err;
      }
    }
    if (last) {
      return Error(fmt::format("error adding port mapping: {}", last.message()));
    }
    return 0;
  }

  Error DeletePortMapping(const std::string& protocol, int externalPort, int) override {
    Error last;
    for (const auto& g : gateways_) {
      auto r = soap(g, "DeletePortMapping",
                    {{"NewRemoteHost", ""}, {"NewExternalPort", std::to_string(externalPort)}, {"NewProtocol", protocol}});
      if (r.code != UPNPCOMMAND_SUCCESS) {
        Error err(fmt::format("could not delete port mapping: {}", r.text()));
        LOG_ERROR("Error deleting port mapping: {}", err.message());
        last = err;
      } else {
        LOG_INFO("Port mapping deleted: {}", externalPort);
      }
    }
    if (last) {
      return Error(fmt::format("error deleting port mapping: {}", last.message()));
    }
    return {};
  }

  Result<std::string> GetExternalAddress() override { return Error("not implemented"); }

 private:
  Error add(const Gateway& g, const std::string& protocol, int externalPort, int internalPort,
            const std::string& description) {
    // The address this host reached the device by: with several interfaces (the VPN's own,
    // a container bridge) the first one listed is often another network's.
    if (g.localAddr.empty()) {
      return Error("could not find local IP address");
    }
    auto ext = soap(g, "GetExternalIPAddress", {}, "NewExternalIPAddress");
    if (ext.code != UPNPCOMMAND_SUCCESS) {
      return Error(fmt::format("could not get external IP address: {}", ext.text()));
    }
    // A router without a usable WAN address answers with success and an empty address; its
    // port mappings would then fail or do nothing.
    if (ext.value.empty()) {
      return Error("could not get external IP address: empty address");
    }
    LOG_INFO("External IP address: {}", ext.value);
    auto r = soap(g, "AddPortMapping",
                  {{"NewRemoteHost", ""},
                   {"NewExternalPort", std::to_string(externalPort)},
                   {"NewProtocol", protocol},
                   {"NewInternalPort", std::to_string(internalPort)},
                   {"NewInternalClient", g.localAddr},
                   {"NewEnabled", "1"},
                   {"NewPortMappingDescription", description},
                   {"NewLeaseDuration", std::to_string(kUpnpLeaseDuration)}});
    if (r.code != UPNPCOMMAND_SUCCESS) {
      return Error(fmt::format("could not add port mapping: {}", r.text()));
    }
    LOG_INFO("Port mapping added: {}", externalPort);
    return {};
  }

  // One SOAP action on the gateway's control URL (checked at discovery), bounded like the
  // description fetch. Nothing is sent once the mapper is cancelled.
  SoapOutcome soap(const Gateway& g, std::string_view action,
                   const std::vector<std::pair<const char*, std::string>>& args, const char* want = nullptr) {
    SoapOutcome out;
    if (stop_.stop_requested()) {
      out.code = UPNPCOMMAND_HTTP_ERROR;
      out.detail = "cancelled";
      return out;
    }
    std::string inner;
    for (const auto& [name, value] : args) {
      inner += fmt::format("<{0}>{1}</{0}>", name, xmlEscape(value));
    }
    std::string body = fmt::format(
        "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:{0} xmlns:u=\"{1}\">{2}</u:{0}>"
        "</s:Body></s:Envelope>\r\n",
        action, xmlEscape(g.serviceType), inner);
    std::string request = fmt::format(
        "POST {} HTTP/1.1\r\nHost: {}\r\nContent-Length: {}\r\nContent-Type: text/xml\r\n"
        "SOAPAction: \"{}#{}\"\r\nConnection: close\r\nCache-Control: no-cache\r\nPragma: no-cache\r\n\r\n{}",
        g.control.path, g.control.authority, body.size(), g.serviceType, action, body);
    auto reply = HttpExchange(g.control, request, kMaxSoapReply, std::chrono::steady_clock::now() + timings_.upnpExchange,
                              stop_);
    if (!reply.ok()) {
      out.code = UPNPCOMMAND_HTTP_ERROR;
      out.detail = reply.error().message();
      return out;
    }
    NameValueParserData data{};
    ParseNameValue(reply->body.data(), static_cast<int>(reply->body.size()), &data);
    struct Clear {
      NameValueParserData* d;
      ~Clear() { ClearNameValueList(d); }
    } clear{&data};
    if (const char* code = GetValueFromNameValueList(&data, "errorCode"); code != nullptr) {
      out.code = std::atoi(code);
      if (out.code == UPNPCOMMAND_SUCCESS) {
        out.code = UPNPCOMMAND_UNKNOWN_ERROR;
      }
      return out;
    }
    if (reply->status / 100 != 2) {
      out.code = UPNPCOMMAND_HTTP_ERROR;
      out.detail = fmt::format("HTTP status {}", reply->status);
      return out;
    }
    if (want != nullptr) {
      const char* value = GetValueFromNameValueList(&data, want);
      if (value == nullptr) {
        return out;  // UPNPCOMMAND_UNKNOWN_ERROR
      }
      out.value = value;
    }
    out.code = UPNPCOMMAND_SUCCESS;
    return out;
  }

  std::vector<Gateway> gateways_;
  Timings timings_;
  std::stop_token stop_;
};

// The WANIPConnection:1 services of the device that gave answer, each control URL checked
// like the LOCATION was: it must stay on the device's own host.
std::vector<Gateway> servicesOf(const SsdpAnswer& answer, const std::vector<host::Interface>& local,
                                std::chrono::steady_clock::time_point deadline, const std::stop_token& stop) {
  std::vector<Gateway> out;
  if (auto why = DeviceUrlProblem(answer.location, answer.responder, answer.arrivalIf, local); !why.empty()) {
    LOG_DEBUG("UPnP: ignored the search answer of {}: {}", answer.responder, why);
    return out;
  }
  auto url = ParseHttpUrl(answer.location);
  std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", url->path, url->authority);
  auto reply = HttpExchange(*url, request, kMaxDescription, deadline, stop);
  if (!reply.ok()) {
    LOG_DEBUG("UPnP: could not fetch the description of {}: {}", answer.responder, reply.error().message());
    return out;
  }
  if (reply->status != 200 || reply->body.empty()) {
    return out;
  }
  IGDdatas data{};
  parserootdesc(reply->body.data(), static_cast<int>(reply->body.size()), &data);
  for (const IGDdatas_service* svc : {&data.first, &data.second}) {
    if (kSearchTarget != svc->servicetype || svc->controlurl[0] == '\0') {
      continue;
    }
    // GetUPNPUrls builds the URLs of the "first" service: point it at this one.
    IGDdatas one = data;
    one.first = *svc;
    UPNPUrls urls{};
    GetUPNPUrls(&urls, &one, answer.location.c_str(), 0);
    struct Free {
      UPNPUrls* u;
      ~Free() { FreeUPNPUrls(u); }
    } freeUrls{&urls};
    if (urls.controlURL == nullptr || urls.controlURL[0] == '\0') {
      continue;
    }
    std::string control = urls.controlURL;
    if (auto why = DeviceUrlProblem(control, answer.responder, answer.arrivalIf, local); !why.empty()) {
      LOG_DEBUG("UPnP: ignored a service of {}: {}", answer.responder, why);
      continue;
    }
    out.push_back(Gateway{*ParseHttpUrl(control), control, svc->servicetype, reply->localAddr});
  }
  return out;
}

}  // namespace

Result<std::unique_ptr<NAT>> NewUPnPClient(const Timings& timings, std::stop_token stop) {
  auto local = host::GetInterfaces();
  if (!local.ok()) {
    return Error(fmt::format("error discovering UPnP device: error discovering devices: {}", local.error().message()));
  }
  auto wait = std::max<std::chrono::milliseconds>(std::chrono::milliseconds(100), timings.discovery);
  auto answers = SsdpSearch(kSearchTarget, wait, stop, kMaxAnswers);
  if (!answers.ok()) {
    return Error(fmt::format("error discovering UPnP device: error discovering devices: {}", answers.error().message()));
  }
  // One budget for all descriptions: a slow answerer cannot hold the mapping lock for long.
  const auto deadline = std::chrono::steady_clock::now() + timings.upnpExchange;
  std::vector<Gateway> gateways;
  for (const auto& a : answers.value()) {
    if (stop.stop_requested()) {
      break;
    }
    auto found = servicesOf(a, local.value(), deadline, stop);
    gateways.insert(gateways.end(), found.begin(), found.end());
  }
  if (gateways.empty()) {
    return Error(std::string(kNoUpnpDevice));
  }
  return std::unique_ptr<NAT>(new UPnPClient(std::move(gateways), timings, std::move(stop)));
}

}  // namespace orvel::portmap
