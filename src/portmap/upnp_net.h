#pragma once
// The network side of the UPnP client, private to portmap: the SSDP search, the checks on the
// addresses a LAN answer names, and one bounded HTTP exchange with a device. Every answer
// from the LAN is untrusted: nothing here connects to an address before it passed
// DeviceUrlProblem, buffers more than its cap, or waits past its deadline.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "host/interfaces.h"
#include "util/result.h"

namespace orvel::portmap {

using Ipv4 = std::array<unsigned char, 4>;

// A strict dotted-quad IPv4 address (no names, no IPv6 forms).
std::optional<Ipv4> ParseDottedIPv4(std::string_view text);
std::string DottedIPv4(const Ipv4& ip);

// http://A.B.C.D[:PORT][/PATH]: the only URL form a UPnP device may name here.
struct HttpUrl {
  Ipv4 host{};
  std::uint16_t port = 80;
  std::string path = "/";
  std::string authority;  // "A.B.C.D:PORT", for the Host header
};
// Fails on anything else: another scheme, a host name, user information, a bad port, spaces
// or control characters anywhere (they would end up in the request line).
Result<HttpUrl> ParseHttpUrl(std::string_view url);

// Why the URL a UPnP device named (its LOCATION, or a control URL from its description) must
// not be fetched; "" when it may. It may only name the host that answered the search
// (responder), and that host must be a unicast address on a subnet of the interface the
// answer came in on (arrivalIf), not loopback, not link-local and not one of this host's own
// addresses (local: every address of every interface).
std::string DeviceUrlProblem(std::string_view url, std::string_view responder, std::string_view arrivalIf,
                             const std::vector<host::Interface>& local);

// Why this host must not send a mapping request to addr ("" when it may): loopback, an
// unspecified, multicast or broadcast address, or one of this host's own addresses.
std::string RouterAddressProblem(std::string_view addr, const std::vector<host::Interface>& local);

// The LOCATION of an SSDP answer ("HTTP/1.1 200 OK" with headers); nullopt when the datagram
// is not one or carries none.
std::optional<std::string> SsdpLocation(std::string_view datagram);

struct SsdpAnswer {
  std::string location;
  std::string responder;  // the address the answer came from
  std::string arrivalIf;  // the interface it came in on
};
// One M-SEARCH for target; collects answers until wait has passed (or stop). At most
// maxAnswers distinct LOCATIONs are kept; datagrams longer than a page are dropped.
Result<std::vector<SsdpAnswer>> SsdpSearch(std::string_view target, std::chrono::milliseconds wait,
                                           std::stop_token stop, std::size_t maxAnswers);

struct HttpReply {
  int status = 0;
  std::string body;
  std::string localAddr;  // this host's address on the connection (getsockname)
};
// Splits a complete HTTP/1.x response (Content-Length, chunked, or up to the end) into status
// and body. Fails when the body would exceed maxBody or the response is malformed.
Result<HttpReply> ParseHttpResponse(std::string_view raw, std::size_t maxBody);

// Sends request (a whole HTTP request) to url's host and port and reads the response, all
// before deadline. Reading stops, with an error, once the response exceeds maxBody plus
// room for the headers: nothing larger is ever buffered. stop ends it early.
Result<HttpReply> HttpExchange(const HttpUrl& url, std::string_view request, std::size_t maxBody,
                               std::chrono::steady_clock::time_point deadline, std::stop_token stop);

}  // namespace orvel::portmap
