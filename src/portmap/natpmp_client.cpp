// NAT-PMP (RFC 6886) on libnatpmp. libnatpmp keeps the RFC's retransmission schedule itself;
// this file owns the waiting, so that every exchange is bounded and can be cancelled.
#include <arpa/inet.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>
#include <natpmp.h>

#include "host/interfaces.h"
#include "portmap/portmap.h"
#include "portmap/upnp_net.h"

namespace orvel::portmap {

struct NatPMPClient::Reply {
  int publicPort = 0;
  std::string address;
};

namespace {

// Longest single sleep, so a cancel is seen promptly.
constexpr std::chrono::milliseconds kSlice{100};

Result<int> protocolNumber(const std::string& protocol) {
  if (protocol == "udp") {
    return NATPMP_PROTOCOL_UDP;
  }
  if (protocol == "tcp") {
    return NATPMP_PROTOCOL_TCP;
  }
  return Error(fmt::format("unknown protocol {}", protocol));
}

std::string natpmpError(int code) { return fmt::format("{} ({})", strnatpmperr(code), code); }

}  // namespace

NatPMPClient::NatPMPClient(std::string gateway, Timings timings, std::stop_token stop)
    : gateway_(std::move(gateway)), timings_(timings), stop_(std::move(stop)) {}

// protocol 0 asks for the public address.
Result<NatPMPClient::Reply> NatPMPClient::exchange(int protocol, int privatePort, int publicPort, int lifetime) {
  last_ = NatPmpFailure::Other;
  // Internal port 0 would remove every mapping of this host.
  if (protocol != 0 && (privatePort < 1 || privatePort > 65535 || publicPort < 0 || publicPort > 65535)) {
    return Error(fmt::format("invalid port {}", privatePort));
  }
  in_addr gw{};
  if (::inet_pton(AF_INET, gateway_.c_str(), &gw) != 1) {
    return Error(fmt::format("invalid gateway address {}", gateway_));
  }
  // Whatever a LAN or a misconfiguration makes of the gateway, requests never go to this host.
  auto local = host::GetInterfaces();
  if (!local.ok()) {
    return Error(fmt::format("could not list this host's addresses: {}", local.error().message()));
  }
  if (auto why = RouterAddressProblem(gateway_, local.value()); !why.empty()) {
    return Error(fmt::format("not sending to the gateway {}: {}", gateway_, why));
  }
  natpmp_t n{};
  if (int r = initnatpmp(&n, 1, gw.s_addr); r < 0) {
    return Error(fmt::format("cannot reach the gateway {}: {}", gateway_, natpmpError(r)));
  }
  struct Closer {
    natpmp_t* n;
    ~Closer() { closenatpmp(n); }
  } closer{&n};
  int r = protocol == 0 ? sendpublicaddressrequest(&n)
                        : sendnewportmappingrequest(&n, protocol, static_cast<uint16_t>(privatePort),
                                                    static_cast<uint16_t>(publicPort), static_cast<uint32_t>(lifetime));
  if (r < 0) {
    return Error(fmt::format("send to {}:{}: {}", gateway_, kNatPmpPort, natpmpError(r)));
  }
  const auto deadline = std::chrono::steady_clock::now() + timings_.natpmpAnswer;
  natpmpresp_t resp{};
  for (;;) {
    if (stop_.stop_requested()) {
      return Error("cancelled");
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      last_ = NatPmpFailure::NoAnswer;
      return Error(fmt::format("read udp {}:{}: i/o timeout", gateway_, kNatPmpPort));
    }
    auto wait = std::min<std::chrono::microseconds>(
        kSlice, std::chrono::duration_cast<std::chrono::microseconds>(deadline - now));
    timeval tv{};
    if (getnatpmprequesttimeout(&n, &tv) == 0) {
      wait = std::min<std::chrono::microseconds>(wait, std::chrono::seconds(tv.tv_sec) +
                                                           std::chrono::microseconds(tv.tv_usec));
    }
    // A retry already due shows as a negative time-out: read (and resend) at once.
    wait = std::max<std::chrono::microseconds>(wait, std::chrono::microseconds(0));
    // poll, not select: the daemon may hold more descriptors than an fd_set has room for.
    pollfd p{n.s, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
    errno = 0;
    r = readnatpmpresponseorretry(&n, &resp);
    int err = errno;
    if (r == NATPMP_TRYAGAIN) {
      continue;
    }
    if (r == NATPMP_ERR_NOGATEWAYSUPPORT) {
      // Either an ICMP port unreachable (at once) or the ninth try went unanswered.
      if (err == ECONNREFUSED) {
        last_ = NatPmpFailure::Refused;
        return Error(fmt::format("read udp {}:{}: connection refused", gateway_, kNatPmpPort));
      }
      last_ = NatPmpFailure::NoAnswer;
      return Error(fmt::format("read udp {}:{}: i/o timeout", gateway_, kNatPmpPort));
    }
    if (r < 0) {
      return Error(natpmpError(r));
    }
    break;
  }
  Reply reply;
  if (protocol == 0) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &resp.pnu.publicaddress.addr, text, sizeof text);
    reply.address = text;
  } else {
    reply.publicPort = resp.pnu.newportmapping.mappedpublicport;
  }
  last_ = NatPmpFailure::None;
  return reply;
}

Result<int> NatPMPClient::AddPortMapping(const std::string& protocol, int externalPort, int internalPort,
                                         const std::string&, int lifetimeSeconds) {
  if (lifetimeSeconds <= 0) {
    last_ = NatPmpFailure::Other;
    return Error("timeout must not be <= 0");
  }
  auto proto = protocolNumber(protocol);
  if (!proto.ok()) {
    last_ = NatPmpFailure::Other;
    return proto.error();
  }
  auto reply = exchange(*proto, internalPort, externalPort, lifetimeSeconds);
  if (!reply.ok()) {
    return reply.error();
  }
  return reply->publicPort;
}

Error NatPMPClient::DeletePortMapping(const std::string& protocol, int, int internalPort) {
  auto proto = protocolNumber(protocol);
  if (!proto.ok()) {
    last_ = NatPmpFailure::Other;
    return proto.error();
  }
  // RFC 6886: external port 0 and lifetime 0 remove the mapping of the internal port.
  auto reply = exchange(*proto, internalPort, 0, 0);
  return reply.error();
}

Result<std::string> NatPMPClient::GetExternalAddress() {
  auto reply = exchange(0, 0, 0, 0);
  if (!reply.ok()) {
    return reply.error();
  }
  return reply->address;
}

}  // namespace orvel::portmap
