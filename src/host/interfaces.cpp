/*
 * Lists the host's IPv4 addresses with their masks and hardware addresses, and works out which of
 * them faces the outside. On an OpenFi host the interface named br-lan is taken outright;
 * elsewhere GetLocalIP lets the kernel choose a source address through a UDP socket, and that text
 * is then matched against the listing. GetInterfaces and cidrOf each take a fresh getifaddrs
 * snapshot, so an address that vanishes between probe and listing ends as an error, not as a stale
 * record. IPv6 addresses drop out unless they are IPv4-mapped.
 */
#include "host/interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "host/os_type.h"
#include "net/resolve.h"

namespace orvel::host {
namespace {

using Ipv4 = std::array<unsigned char, 4>;

std::string dotted(const Ipv4& a) { return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]); }

// The IPv4 bytes of a socket address: AF_INET, or AF_INET6 holding an IPv4-mapped address.
std::optional<Ipv4> ipv4Of(const sockaddr* sa) {
  // getifaddrs leaves the address null for an interface that has none, so this is an ordinary
  // case.
  if (sa == nullptr) {
    return std::nullopt;
  }
  if (sa->sa_family == AF_INET) {
    Ipv4 out{};
    std::memcpy(out.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return out;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* b = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr.s6_addr;
    for (int i = 0; i < 10; ++i) {
      if (b[i] != 0) {
        return std::nullopt;
      }
    }
    if (b[10] != 0xff || b[11] != 0xff) {
      return std::nullopt;
    }
    return Ipv4{b[12], b[13], b[14], b[15]};
  }
  return std::nullopt;
}

// The mask of an IPv4 entry; a 16-byte mask keeps its last four bytes.
Ipv4 maskOf(const sockaddr* sa) {
  if (sa == nullptr) {
    return Ipv4{};
  }
  if (sa->sa_family == AF_INET) {
    Ipv4 out{};
    std::memcpy(out.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return out;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* b = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr.s6_addr;
    return Ipv4{b[12], b[13], b[14], b[15]};
  }
  return Ipv4{};
}

int prefixLength(const Ipv4& mask) {
  std::uint32_t m = (std::uint32_t{mask[0]} << 24) | (std::uint32_t{mask[1]} << 16) | (std::uint32_t{mask[2]} << 8) |
                    std::uint32_t{mask[3]};
  int ones = std::countl_one(m);
  // The ones < 32 test must come first: shifting a 32-bit value by 32 is undefined.
  if (ones < 32 && (m << ones) != 0) {
    return 0;  // not one unbroken run of ones
  }
  return ones;
}

std::string linkName(const char* ifaName) {
  std::string name = ifaName != nullptr ? ifaName : "";
  auto colon = name.find(':');  // an address label such as eth0:1 belongs to eth0
  return colon == std::string::npos ? name : name.substr(0, colon);
}

// Owns the getifaddrs list and frees it on every return path. Entries point into the list, so they
// must not be used after this object is gone.
struct IfAddrs {
  ifaddrs* head = nullptr;
  ~IfAddrs() {
    if (head != nullptr) {
      freeifaddrs(head);
    }
  }
};

// The CIDR of the first usable address that `pick` accepts, over up, non-loopback interfaces.
template <class Pick>
Result<std::string> cidrOf(Pick pick) {
  IfAddrs ifs;
  if (getifaddrs(&ifs.head) != 0) {
    return Error(fmt::format("get interfaces failed: {}", std::strerror(errno)));
  }
  for (ifaddrs* a = ifs.head; a != nullptr; a = a->ifa_next) {
    // Point-to-point or odd entries can lack a netmask; without one no prefix can be formed, so
    // they are passed over here, whereas GetInterfaces lists them with mask 0.0.0.0.
    if ((a->ifa_flags & IFF_UP) == 0 || (a->ifa_flags & IFF_LOOPBACK) != 0 || a->ifa_netmask == nullptr) {
      continue;
    }
    auto ip = ipv4Of(a->ifa_addr);
    if (!ip || !pick(linkName(a->ifa_name), dotted(*ip))) {
      continue;
    }
    // The network of address/prefix, as a CIDR text would parse (a broken mask gives /0).
    int bits = prefixLength(maskOf(a->ifa_netmask));
    std::uint32_t m = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    Ipv4 net{};
    for (int i = 0; i < 4; ++i) {
      net[i] = (*ip)[i] & static_cast<unsigned char>(m >> (24 - 8 * i));
    }
    return fmt::format("{}/{}", dotted(net), bits);
  }
  return Error("no valid IP address found");
}

}  // namespace

void to_json(nlohmann::json& j, const Interface& v) {
  j = nlohmann::json{{"name", v.Name}, {"addr", v.Addr}, {"mac", v.Mac}, {"mask", v.Mask}, {"subnet", v.Subnet}};
}

std::optional<Ipv4> parseIPv4(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(text);
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    Ipv4 out{};
    std::memcpy(out.data(), &a4, 4);
    return out;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = a6;
    return ipv4Of(reinterpret_cast<const sockaddr*>(&sa));
  }
  return std::nullopt;
}

std::string calculateNetwork(std::string_view address, std::string_view mask) {
  if (address.empty() || mask.empty()) {
    return "";
  }
  auto ip = parseIPv4(address);
  if (!ip) {
    return "Invalid IP address";
  }
  auto m = parseIPv4(mask);
  if (!m) {
    return "Invalid subnet mask";
  }
  Ipv4 net{};
  for (int i = 0; i < 4; ++i) {
    net[i] = (*ip)[i] & (*m)[i];
  }
  return fmt::format("{}/{}", dotted(net), prefixLength(*m));
}

// Compares the masked bytes directly, so the mask need not be one unbroken run. Text that does not
// parse gives false, the same answer as two different subnets.
bool IsSameSubnet(std::string_view a, std::string_view b, std::string_view mask) {
  auto m = parseIPv4(mask);
  auto x = parseIPv4(a);
  auto y = parseIPv4(b);
  if (!m || !x || !y) {
    return false;
  }
  for (int i = 0; i < 4; ++i) {
    if (((*x)[i] & (*m)[i]) != ((*y)[i] & (*m)[i])) {
      return false;
    }
  }
  return true;
}

// Works in three passes: fix the order of names, collect hardware addresses, then emit one record
// per IPv4 address. An interface with two addresses yields two records sharing name and MAC; one
// without IPv4 yields none.
Result<std::vector<Interface>> GetInterfaces() {
  IfAddrs ifs;
  if (getifaddrs(&ifs.head) != 0) {
    std::string err = std::strerror(errno);
    std::printf("Error: %s\n", err.c_str());
    std::fflush(stdout);
    return Error(err);
  }
  // Interfaces in the kernel's index order, as the system lists them.
  std::vector<std::string> order;
  // If this call fails, order stays empty and the next loop fills it in getifaddrs order instead.
  if (struct if_nameindex* idx = ::if_nameindex(); idx != nullptr) {
    for (struct if_nameindex* p = idx; p->if_index != 0 && p->if_name != nullptr; ++p) {
      order.emplace_back(p->if_name);
    }
    if_freenameindex(idx);
  }
  std::map<std::string, std::string> macs;
  // Hardware addresses arrive as separate AF_PACKET entries, so they are gathered before any
  // record is built and do not depend on where they stand in the list.
  for (ifaddrs* a = ifs.head; a != nullptr; a = a->ifa_next) {
    std::string name = linkName(a->ifa_name);
    if (std::find(order.begin(), order.end(), name) == order.end()) {
      order.push_back(name);
    }
    if (a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      bool nonzero = false;
      std::string mac;
      // sll_addr holds eight bytes while sll_halen may claim more, hence the second bound.
      for (int i = 0; i < ll->sll_halen && i < 8; ++i) {
        nonzero = nonzero || ll->sll_addr[i] != 0;
        mac += fmt::format("{}{:02x}", i == 0 ? "" : ":", ll->sll_addr[i]);
      }
      // An all-zero address, as loopback has, counts as no hardware address.
      macs[name] = nonzero ? mac : "";
    }
  }
  std::vector<Interface> out;
  for (const auto& name : order) {
    for (ifaddrs* a = ifs.head; a != nullptr; a = a->ifa_next) {
      if (linkName(a->ifa_name) != name) {
        continue;
      }
      auto ip = ipv4Of(a->ifa_addr);
      if (!ip) {
        continue;
      }
      Interface rec;
      rec.Name = name;
      rec.Addr = dotted(*ip);
      rec.Mask = dotted(maskOf(a->ifa_netmask));
      // For a name without a packet entry, operator[] inserts and returns "".
      rec.Mac = macs[name];
      rec.Subnet = calculateNetwork(rec.Addr, rec.Mask);
      out.push_back(std::move(rec));
    }
  }
  return out;
}

// Tries the probes in order and returns at the first that yields an address. A probe that is
// malformed, has no route or fails on a socket call is reported on stdout and the next one is
// tried.
std::string GetLocalIP(const NetEnv& env) {
  for (const auto& probe : env.probes) {
    // The last colon is the separator, so "[::1]:80" splits into "[::1]" and "80", and the
    // brackets are then stripped.
    auto colon = probe.rfind(':');
    std::string host = colon == std::string::npos ? probe : probe.substr(0, colon);
    std::string port = colon == std::string::npos ? "" : probe.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    // Probes are numeric: nothing is looked up, so no name-service modules are needed.
    net::Endpoint dest;
    std::uint16_t portNum = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), portNum);
    // The whole port text must be consumed: "80x" stops early and 99999 overflows 16 bits, and
    // both reject the probe.
    const bool portOk = port.empty() || (ec == std::errc() && end == port.data() + port.size());  // "" is 0
    std::string local;
    if (portOk && net::ParseNumeric(host, portNum, dest)) {
      int fd = ::socket(dest.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (fd >= 0) {
        // connect() on UDP only picks the route and source address; nothing is sent.
        if (::connect(fd, dest.sa(), dest.len) == 0) {
          sockaddr_storage ss{};
          socklen_t len = sizeof ss;
          if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
            char buf[INET6_ADDRSTRLEN] = {0};
            if (ss.ss_family == AF_INET) {
              inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, buf, sizeof buf);
            } else {
              inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, buf, sizeof buf);
            }
            local = buf;
          }
        }
        ::close(fd);
      }
    }
    if (!local.empty()) {
      return local;
    }
    std::printf("Failed to connect to server %s\n", probe.c_str());
    std::fflush(stdout);
  }
  return "";
}

Result<Interface> GetOpenFiLocalInterface() {
  auto list = GetInterfaces();
  if (!list.ok()) {
    return list.error();
  }
  // The first br-lan record wins when the bridge has several IPv4 addresses.
  for (const auto& rec : list.value()) {
    if (rec.Name == "br-lan") {
      return rec;
    }
  }
  return Error("not found");
}

Result<Interface> GetLocalInterface(const NetEnv& env) {
  if (IsOpenFi(env.paths, env.runner)) {
    return GetOpenFiLocalInterface();
  }
  std::string ip = GetLocalIP(env);
  if (ip.empty()) {
    return Error("no localIP");
  }
  auto list = GetInterfaces();
  if (!list.ok()) {
    return list.error();
  }
  // Records hold dotted IPv4 only, so an IPv6 source address found by the probe ends in "not
  // found".
  for (const auto& rec : list.value()) {
    if (rec.Addr == ip) {
      return rec;
    }
  }
  return Error("not found");
}

Result<std::string> GetOpenFiLocalCIDR() {
  return cidrOf([](const std::string& name, const std::string&) { return name == "br-lan"; });
}

Result<std::string> GetLocalCIDR(const NetEnv& env) {
  if (IsOpenFi(env.paths, env.runner)) {
    return GetOpenFiLocalCIDR();
  }
  std::string ip = GetLocalIP(env);
  if (ip.empty()) {
    return Error("no localIP");
  }
  // cidrOf skips down and loopback interfaces, so this search is narrower than the one in
  // GetLocalInterface.
  return cidrOf([&ip](const std::string&, const std::string& addr) { return addr == ip; });
}

Result<std::string> GatewayFor(std::string_view address) {
  auto ip = parseIPv4(address);
  if (!ip) {
    return Error("ParseIP failed");
  }
  (*ip)[3] = 1;
  return dotted(*ip);
}

Result<std::string> GetGateway(const NetEnv& env) {
  auto iface = GetLocalInterface(env);
  if (!iface.ok()) {
    return Error(fmt::format("GetLocalInterface error:{}", iface.error().message()));
  }
  return GatewayFor(iface->Addr);
}

Result<std::string> GetMacAddress(std::string_view address) {
  auto list = GetInterfaces();
  if (!list.ok()) {
    return Error(fmt::format("获取网卡信息失败: {}", list.error().message()));
  }
  for (const auto& rec : list.value()) {
    // A text comparison, so address must be written in plain dotted form. A matching interface
    // without a hardware address succeeds with "".
    if (rec.Addr == address) {
      return rec.Mac;
    }
  }
  return Error("没有找到对应的网卡");
}

}  // namespace orvel::host
