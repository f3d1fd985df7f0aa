// UPnP IGD on libminiupnpc: SSDP discovery of WANIPConnection:1 services and the SOAP actions
// on each. Every call is bounded by the library (the search by its delay, each HTTP exchange
// by its socket time-outs).
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/miniwget.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include "host/interfaces.h"
#include "log/log.h"
#include "portmap/portmap.h"

namespace orvel::portmap {
namespace {

// A root description larger than this is not an IGD's; it is skipped.
constexpr int kMaxDescription = 256 * 1024;

struct Gateway {
  std::string controlURL;
  std::string serviceType;
};

std::string upnpError(int code) {
  const char* text = strupnperror(code);
  return text != nullptr ? fmt::format("{} ({})", text, code) : fmt::format("UPnP error {}", code);
}

// The first IPv4 address of the host that is not a loopback address.
Result<std::string> localAddress() {
  auto list = host::GetInterfaces();
  if (!list.ok()) {
    return Error(fmt::format("could not get local IP address: {}", list.error().message()));
  }
  for (const auto& i : list.value()) {
    auto ip = host::parseIPv4(i.Addr);
    if (ip && (*ip)[0] != 127) {
      return i.Addr;
    }
  }
  return Error("could not find local IP address");
}

class UPnPClient final : public NAT {
 public:
  explicit UPnPClient(std::vector<Gateway> gateways) : gateways_(std::move(gateways)) {}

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
      std::string ext = std::to_string(externalPort);
      int r = UPNP_DeletePortMapping(g.controlURL.c_str(), g.serviceType.c_str(), ext.c_str(), protocol.c_str(),
                                     nullptr);
      if (r != UPNPCOMMAND_SUCCESS) {
        Error err(fmt::format("could not delete port mapping: {}", upnpError(r)));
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
  static Error add(const Gateway& g, const std::string& protocol, int externalPort, int internalPort,
                   const std::string& description) {
    auto local = localAddress();
    if (!local.ok()) {
      return local.error();
    }
    char external[40] = {};
    int r = UPNP_GetExternalIPAddress(g.controlURL.c_str(), g.serviceType.c_str(), external);
    if (r != UPNPCOMMAND_SUCCESS) {
      return Error(fmt::format("could not get external IP address: {}", upnpError(r)));
    }
    external[sizeof external - 1] = '\0';
    // A router without a usable WAN address answers with success and an empty address; its
    // port mappings would then fail or do nothing.
    if (external[0] == '\0') {
      return Error("could not get external IP address: empty address");
    }
    LOG_INFO("External IP address: {}", std::string(external));
    std::string ext = std::to_string(externalPort);
    std::string in = std::to_string(internalPort);
    std::string lease = std::to_string(kUpnpLeaseDuration);
    r = UPNP_AddPortMapping(g.controlURL.c_str(), g.serviceType.c_str(), ext.c_str(), in.c_str(), local->c_str(),
                            description.c_str(), protocol.c_str(), nullptr, lease.c_str());
    if (r != UPNPCOMMAND_SUCCESS) {
      return Error(fmt::format("could not add port mapping: {}", upnpError(r)));
    }
    LOG_INFO("Port mapping added: {}", externalPort);
    return {};
  }

  std::vector<Gateway> gateways_;
};

// The WANIPConnection:1 services of one device's root description.
std::vector<Gateway> servicesOf(const UPNPDev& dev) {
  std::vector<Gateway> out;
  int size = 0;
  int status = 0;
  char lanaddr[64] = {};
  char* desc = static_cast<char*>(miniwget_getaddr(dev.descURL, &size, lanaddr, sizeof lanaddr, dev.scope_id, &status));
  if (desc == nullptr) {
    return out;
  }
  struct Free {
    void* p;
    ~Free() { std::free(p); }
  } freeDesc{desc};
  if (size <= 0 || size > kMaxDescription) {
    return out;
  }
  IGDdatas data{};
  parserootdesc(desc, size, &data);
  for (const IGDdatas_service* svc : {&data.first, &data.second}) {
    if (kSearchTarget != svc->servicetype || svc->controlurl[0] == '\0') {
      continue;
    }
    // GetUPNPUrls builds the URLs of the "first" service: point it at this one.
    IGDdatas one = data;
    one.first = *svc;
    UPNPUrls urls{};
    GetUPNPUrls(&urls, &one, dev.descURL, dev.scope_id);
    if (urls.controlURL != nullptr && urls.controlURL[0] != '\0') {
      out.push_back(Gateway{urls.controlURL, svc->servicetype});
    }
    FreeUPNPUrls(&urls);
  }
  return out;
}

}  // namespace

Result<std::unique_ptr<NAT>> NewUPnPClient(const Timings& timings) {
  int err = UPNPDISCOVER_SUCCESS;
  int delay = static_cast<int>(std::max<long long>(100, timings.discovery.count()));
  std::string target(kSearchTarget);
  UPNPDev* devs = upnpDiscoverDevice(target.c_str(), delay, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &err);
  struct FreeList {
    UPNPDev* p;
    ~FreeList() { freeUPNPDevlist(p); }
  } freeList{devs};
  if (devs == nullptr && err != UPNPDISCOVER_SUCCESS) {
    return Error(fmt::format("error discovering UPnP device: error discovering devices: SSDP search failed ({})", err));
  }
  std::vector<Gateway> gateways;
  std::set<std::string> seen;
  for (UPNPDev* d = devs; d != nullptr; d = d->pNext) {
    if (d->descURL == nullptr || !seen.insert(d->descURL).second) {
      continue;
    }
    auto found = servicesOf(*d);
    gateways.insert(gateways.end(), found.begin(), found.end());
  }
  if (gateways.empty()) {
    return Error(std::string(kNoUpnpDevice));
  }
  return std::unique_ptr<NAT>(new UPnPClient(std::move(gateways)));
}

}  // namespace orvel::portmap
