// SSDP search, device address checks and the bounded HTTP exchange of the UPnP client.
#include "portmap/upnp_net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "net/http_response.h"

namespace orvel::portmap {
namespace {

// Longest single wait, so a cancel is seen promptly.
constexpr std::chrono::milliseconds kSlice{100};
// Room for the status line and headers of a device's answer, beyond its body cap.
constexpr std::size_t kHeaderRoom = 16 * 1024;
// An SSDP answer is a few hundred bytes; anything longer than this is dropped, not truncated.
constexpr std::size_t kMaxDatagram = 2048;

// Owns one descriptor and closes it on every return path, so the error returns below need no
// cleanup. Keep it as a single local: a copy would close the same number a second time.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
};

using net::AsciiLower;
using net::TrimHeaderSpace;

// Calls fn(name in lower case, value) for every header line of head (status line excluded).
template <class F>
void forEachHeader(std::string_view head, F&& fn) {
  // Cuts off the first line. A head without any line break has no header lines, so fn is never
  // called for it.
  auto eol = head.find('\n');
  head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 1);
  while (!head.empty()) {
    eol = head.find('\n');
    auto line = head.substr(0, eol);
    head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 1);
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      fn(AsciiLower(TrimHeaderSpace(line.substr(0, colon))), TrimHeaderSpace(line.substr(colon + 1)));
    }
  }
}

std::uint32_t asNumber(const Ipv4& ip) {
  return (std::uint32_t(ip[0]) << 24) | (std::uint32_t(ip[1]) << 16) | (std::uint32_t(ip[2]) << 8) | ip[3];
}

// Why nothing may be sent to ip: not a unicast host address, or this host itself.
std::string unicastProblem(const Ipv4& ip, const std::vector<host::Interface>& local) {
  if (ip[0] == 127) {
    return "a loopback address";
  }
  // From 224 up lie multicast, the reserved range and 255.255.255.255.
  if (ip[0] == 0 || ip[0] >= 224) {
    return "not a unicast address";
  }
  for (const auto& i : local) {
    // An interface entry whose address is not dotted IPv4 parses to nullopt, which never equals
    // ip, so such entries drop out without a separate test.
    if (ParseDottedIPv4(i.Addr) == ip) {
      return "an address of this host";
    }
  }
  return "";
}

// Poll timeout for one slice, from 0 to 100 ms. Rounding up matters at the end: with 0.4 ms left,
// rounding down would give 0 and waitFor would spin until the deadline. A deadline already past
// gives 0.
int remainingMs(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, kSlice.count()));
}

// Waits for events on fd until deadline or stop, a slice at a time. Error text or "".
std::string waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline, const std::stop_token& stop) {
  for (;;) {
    // Both checks come before the poll, so a cancelled or expired wait fails even if fd is ready
    // at that moment.
    if (stop.stop_requested()) {
      return "cancelled";
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return "i/o timeout";
    }
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, remainingMs(deadline));
    // An error or hang-up on the descriptor also counts as ready; the caller's next system call on
    // it then reports the cause. A slice that ran out (0) or a signal (EINTR) goes round the loop
    // again.
    if (r > 0) {
      return "";
    }
    if (r < 0 && errno != EINTR) {
      return std::strerror(errno);
    }
  }
}

// One device answer kept within its body cap; the framing itself is net's response reader.
class BoundedReply {
 public:
  explicit BoundedReply(std::size_t maxBody) : reader_(net::ResponseReader::Limits{kHeaderRoom, 100}), maxBody_(maxBody) {}

  // "" while fine.
  std::string Feed(std::string_view data) {
    // The reader passes body bytes to sink() while it parses, so a body over the cap can fail here
    // in the middle of a piece. checkLength() runs after it because the announced length is known
    // only once the head has been parsed.
    auto why = reader_.Feed(data, sink());
    return why.empty() ? checkLength() : explain(why);
  }
  std::string Finish() {
    auto why = reader_.Finish();
    return why.empty() ? "" : explain(why);
  }
  bool Done() const { return reader_.Done(); }
  // Moves the collected reply out, so call it once, after Done() holds or Finish() returned "".
  HttpReply Take() {
    reply_.status = reader_.Head().status;
    return std::move(reply_);
  }
  // Lets HttpExchange fill in localAddr before any data arrives; Take() later hands out the same
  // object.
  HttpReply& reply() { return reply_; }

 private:
  net::BodySink sink() {
    return [this](std::string_view piece) {
      // Compares with the room left instead of adding sizes, which could overflow. The body never
      // grows past maxBody_, so the subtraction cannot wrap: with a cap of 65536 and 65000 bytes
      // held, a piece of 536 fits and one of 537 is refused whole.
      if (piece.size() > maxBody_ - reply_.body.size()) {
        tooLarge_ = true;
        return false;
      }
      reply_.body.append(piece);
      return true;
    };
  }
  // A body announced beyond the cap is refused before any of it arrives.
  std::string checkLength() {
    // A reply that announces no length passes here and is held to the cap by sink() alone.
    auto length = reader_.ContentLength();
    if (reader_.HeadDone() && length && *length > maxBody_) {
      return fmt::format("body larger than {} bytes", maxBody_);
    }
    return "";
  }
  // When sink() refuses a piece, the reader can only report that in its own words; tooLarge_ keeps
  // the real reason for the message.
  std::string explain(const std::string& why) const {
    return tooLarge_ ? fmt::format("body larger than {} bytes", maxBody_) : why;
  }

  net::ResponseReader reader_;
  std::size_t maxBody_;
  HttpReply reply_;
  bool tooLarge_ = false;
};

}  // namespace

std::optional<Ipv4> ParseDottedIPv4(std::string_view text) {
  // inet_pton(AF_INET) takes exactly four decimal parts without leading zeros' octal meaning.
  if (text.empty() || text.size() > 15) {
    return std::nullopt;
  }
  std::string s(text);
  in_addr a{};
  if (::inet_pton(AF_INET, s.c_str(), &a) != 1) {
    return std::nullopt;
  }
  Ipv4 out{};
  // in_addr holds network byte order, so the bytes are copied as they lie and out[0] is the first
  // octet written.
  std::memcpy(out.data(), &a, 4);
  return out;
}

std::string DottedIPv4(const Ipv4& ip) { return fmt::format("{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3]); }

Result<HttpUrl> ParseHttpUrl(std::string_view url) {
  // The path of this URL goes into a request line later, where a space or line break would change
  // the request's structure.
  for (unsigned char c : url) {
    if (c <= 0x20 || c >= 0x7f) {
      return Error("URL holds a space or control character");
    }
  }
  if (url.size() < 7 || AsciiLower(url.substr(0, 7)) != "http://") {
    return Error(fmt::format("URL {} is not http://", url));
  }
  auto rest = url.substr(7);
  // The authority ends at the first of these characters, or at the end of the URL. The delimiter
  // stays in the text so that the path can be cut from it below.
  auto slash = rest.find_first_of("/?#");
  auto authority = rest.substr(0, slash);
  HttpUrl out;
  auto colon = authority.find(':');
  // Only a literal address is accepted, so no name is ever looked up and the host checked is the
  // host connected to. A user part before the address fails here as well.
  auto ip = ParseDottedIPv4(authority.substr(0, colon));
  if (!ip) {
    return Error(fmt::format("URL {} does not name an IPv4 address", url));
  }
  out.host = *ip;
  if (colon != std::string_view::npos) {
    auto text = authority.substr(colon + 1);
    unsigned port = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    // The end pointer test refuses trailing text such as "80x"; a number too large for unsigned
    // sets ec. Without a colon the port keeps its default from HttpUrl.
    if (text.empty() || ec != std::errc() || p != text.data() + text.size() || port < 1 || port > 65535) {
      return Error(fmt::format("URL {} has a bad port", url));
    }
    out.port = static_cast<std::uint16_t>(port);
  }
  // Built from the parsed numbers, not copied from the URL, so the Host header and error texts
  // name exactly the address and port used, the port included even when the URL left it out.
  out.authority = fmt::format("{}:{}", DottedIPv4(out.host), out.port);
  if (slash != std::string_view::npos) {
    auto path = rest.substr(slash);
    // A fragment is never sent to a server. "?a=1#b" becomes "/?a=1" and "#b" becomes "/", since a
    // request target has to begin with a slash.
    path = path.substr(0, path.find('#'));
    out.path = path.empty() || path[0] != '/' ? "/" + std::string(path) : std::string(path);
  }
  return out;
}

// Returns "" when url may be contacted, otherwise the reason why not. servicesOf calls it for the
// LOCATION and again for each control URL, and dereferences ParseHttpUrl's result for the same
// text without a check; that relies on the parse here having succeeded.
std::string DeviceUrlProblem(std::string_view url, std::string_view responder, std::string_view arrivalIf,
                             const std::vector<host::Interface>& local) {
  auto parsed = ParseHttpUrl(url);
  if (!parsed.ok()) {
    return parsed.error().message();
  }
  auto from = ParseDottedIPv4(responder);
  if (!from) {
    return fmt::format("the answer came from {}, not an IPv4 address", responder);
  }
  // Compares parsed octets, not text. A device may only name itself: an answer that points to
  // another host is refused even if that host is on the same LAN.
  if (parsed->host != *from) {
    return fmt::format("{} names {}, not {} that answered", url, DottedIPv4(parsed->host), responder);
  }
  if (auto why = unicastProblem(*from, local); !why.empty()) {
    return fmt::format("{} is {}", responder, why);
  }
  if ((*from)[0] == 169 && (*from)[1] == 254) {
    return fmt::format("{} is a link-local address", responder);
  }
  const auto addr = asNumber(*from);
  // An interface can be listed several times, once for each address. An entry that does not fit
  // moves on to the next one, and the first subnet that contains the responder decides.
  for (const auto& i : local) {
    if (i.Name != arrivalIf) {
      continue;
    }
    auto mine = ParseDottedIPv4(i.Addr);
    auto mask = ParseDottedIPv4(i.Mask);
    if (!mine || !mask) {
      continue;
    }
    const auto m = asNumber(*mask);
    if (m == 0xffffffffu || (addr & m) != (asNumber(*mine) & m)) {
      continue;
    }
    // The subnet's own network and broadcast addresses are no device (a /31 has neither).
    if (m != 0xfffffffeu && ((addr & ~m) == 0 || (addr & ~m) == ~m)) {
      return fmt::format("{} is not a host address of {}", responder, host::calculateNetwork(i.Addr, i.Mask));
    }
    return "";
  }
  return fmt::format("{} is not on a subnet of {}", responder, arrivalIf);
}

// Lighter than DeviceUrlProblem: with no arrival interface to go by, it makes no subnet or
// link-local test. Returns "" when addr may be used.
std::string RouterAddressProblem(std::string_view addr, const std::vector<host::Interface>& local) {
  auto ip = ParseDottedIPv4(addr);
  if (!ip) {
    return fmt::format("{} is not an IPv4 address", addr);
  }
  if (auto why = unicastProblem(*ip, local); !why.empty()) {
    return fmt::format("{} is {}", addr, why);
  }
  return "";
}

std::optional<std::string> SsdpLocation(std::string_view datagram) {
  if (datagram.substr(0, 9) != "HTTP/1.1 " && datagram.substr(0, 9) != "HTTP/1.0 ") {
    return std::nullopt;
  }
  // The prefix test above guarantees at least nine characters, without which this substr could
  // throw. A datagram that ends right there yields an empty view and is refused.
  if (datagram.substr(9, 3) != "200") {
    return std::nullopt;
  }
  std::optional<std::string> location;
  forEachHeader(datagram, [&](const std::string& name, std::string_view value) {
    // The first LOCATION with a value wins; later ones are ignored.
    if (name == "location" && !location && !value.empty()) {
      location = std::string(value);
    }
  });
  return location;
}

Result<std::vector<SsdpAnswer>> SsdpSearch(std::string_view target, std::chrono::milliseconds wait,
                                           std::stop_token stop, std::size_t maxAnswers) {
  Fd s{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  if (s.fd < 0) {
    return Error(fmt::format("socket: {}", std::strerror(errno)));
  }
  int on = 1;
  int ttl = 2;
  unsigned char loop = 0;  // this host's own SSDP service is never asked
  // IP_PKTINFO makes the kernel report the interface each datagram came in on. Without it
  // arrivalIf would stay empty and every answer would be dropped below.
  if (::setsockopt(s.fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0 ||
      ::setsockopt(s.fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0 ||
      ::setsockopt(s.fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0) {
    return Error(fmt::format("setsockopt: {}", std::strerror(errno)));
  }
  // MX tells devices within how many seconds to spread their answers. It is whole seconds, so a
  // wait of 2000 ms gives 2, while 100 ms gives 0 and is raised to 1.
  const auto mx = std::clamp<long long>(wait.count() / 1000, 1, 5);
  const std::string search = fmt::format(
      "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nST: {}\r\nMAN: \"ssdp:discover\"\r\nMX: {}\r\n\r\n",
      target, mx);
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(1900);
  ::inet_pton(AF_INET, "239.255.255.250", &group.sin_addr);
  // The request goes out once and is not repeated. The listening time starts only after it.
  if (::sendto(s.fd, search.data(), search.size(), 0, reinterpret_cast<const sockaddr*>(&group), sizeof group) < 0) {
    return Error(fmt::format("sendto 239.255.255.250:1900: {}", std::strerror(errno)));
  }
  std::vector<SsdpAnswer> out;
  std::set<std::string> seen;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // Timeout, cancel and a poll error all end the search the same way, and whatever was collected
  // is returned as success, possibly an empty list. The caller has to look at stop itself.
  while (waitFor(s.fd, POLLIN, deadline, stop).empty()) {
    for (;;) {
      char buf[kMaxDatagram];
      char control[CMSG_SPACE(sizeof(in_pktinfo))];
      sockaddr_in from{};
      iovec iov{buf, sizeof buf};
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      // With MSG_TRUNC the call returns the datagram's real length even when it exceeds the
      // buffer, which lets the next test recognise an oversized one.
      ssize_t n = ::recvmsg(s.fd, &msg, MSG_TRUNC);
      if (n < 0) {
        break;  // EAGAIN: wait for more; anything else ends this round too
      }
      if ((msg.msg_flags & MSG_TRUNC) != 0 || static_cast<std::size_t>(n) > sizeof buf || from.sin_family != AF_INET) {
        continue;
      }
      SsdpAnswer a;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
          in_pktinfo info{};
          // Copied out because control data need not be aligned for in_pktinfo. If the interface
          // has vanished since, the name stays empty and the answer is dropped.
          std::memcpy(&info, CMSG_DATA(c), sizeof info);
          char name[IF_NAMESIZE] = {};
          if (::if_indextoname(static_cast<unsigned>(info.ipi_ifindex), name) != nullptr) {
            a.arrivalIf = name;
          }
        }
      }
      auto location = SsdpLocation(std::string_view(buf, static_cast<std::size_t>(n)));
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
      // Keyed by answerer too: a neighbour that repeats the router's LOCATION must not hide
      // the router's own answer.
      if (!location || a.arrivalIf.empty() || out.size() >= maxAnswers ||
          !seen.insert(std::string(text) + " " + *location).second) {
        // The insert is tested last, so only answers that pass the other tests enter seen. Once
        // maxAnswers is reached, further datagrams are still read and discarded until the wait is
        // over.
        continue;
      }
      a.location = std::move(*location);
      a.responder = text;
      out.push_back(std::move(a));
    }
  }
  return out;
}

Result<HttpReply> ParseHttpResponse(std::string_view raw, std::size_t maxBody) {
  BoundedReply reply(maxBody);
  std::string why = reply.Feed(raw);
  // All the data there will ever be is in raw, so its end is treated like a closed connection and
  // Finish() decides whether the reply is complete.
  if (why.empty() && !reply.Done()) {
    why = reply.Finish();
  }
  if (!why.empty()) {
    return Error(why);
  }
  return reply.Take();
}

Result<HttpReply> HttpExchange(const HttpUrl& url, std::string_view request, std::size_t maxBody,
                               std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
  const std::string where = url.authority;
  Fd s{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  if (s.fd < 0) {
    return Error(fmt::format("socket: {}", std::strerror(errno)));
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(url.port);
  std::memcpy(&to.sin_addr, url.host.data(), 4);
  if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    // A non-blocking connect normally reports EINPROGRESS; the wait below then keeps it within the
    // deadline.
    if (errno != EINPROGRESS) {
      return Error(fmt::format("connect {}: {}", where, std::strerror(errno)));
    }
    if (auto why = waitFor(s.fd, POLLOUT, deadline, stop); !why.empty()) {
      return Error(fmt::format("connect {}: {}", where, why));
    }
    // Writable only means that the attempt is over. SO_ERROR tells whether it succeeded or, for
    // example, was refused.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      return Error(fmt::format("connect {}: {}", where, std::strerror(err)));
    }
  }
  BoundedReply reply(maxBody);
  sockaddr_in me{};
  socklen_t meLen = sizeof me;
  // Asked after the connect, when the kernel has chosen the source address for this route.
  // UPnPClient sends it as NewInternalClient, so it decides where the router forwards the port.
  if (::getsockname(s.fd, reinterpret_cast<sockaddr*>(&me), &meLen) != 0) {
    return Error(fmt::format("getsockname: {}", std::strerror(errno)));
  }
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &me.sin_addr, text, sizeof text);
  reply.reply().localAddr = text;
  // Sent as one piece where the socket allows: some routers read only the first segment.
  std::size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL turns a connection closed by the device into an EPIPE error; otherwise SIGPIPE
    // could end the process.
    ssize_t n = ::send(s.fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      return Error(fmt::format("write {}: {}", where, std::strerror(errno)));
    }
    if (auto why = waitFor(s.fd, POLLOUT, deadline, stop); !why.empty()) {
      return Error(fmt::format("write {}: {}", where, why));
    }
  }
  // Nothing is kept beyond the head limit and the body cap: the reader refuses more.
  char buf[16384];
  while (!reply.Done()) {
    ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      return Error(fmt::format("read {}: {}", where, std::strerror(errno)));
    }
    if (n < 0) {
      if (auto why = waitFor(s.fd, POLLIN, deadline, stop); !why.empty()) {
        return Error(fmt::format("read {}: {}", where, why));
      }
      continue;
    }
    // A read of 0 means the device closed the connection. Finish() then accepts the reply or names
    // what is missing.
    std::string why = n == 0 ? reply.Finish() : reply.Feed(std::string_view(buf, static_cast<std::size_t>(n)));
    if (!why.empty()) {
      return Error(fmt::format("read {}: {}", where, why));
    }
    if (n == 0) {
      break;
    }
    // While data keeps coming, waitFor is never reached, so a device that trickles bytes would
    // escape the deadline without this test. A reply that is already complete is kept even if it
    // came late.
    if (!reply.Done() && (std::chrono::steady_clock::now() >= deadline || stop.stop_requested())) {
      return Error(fmt::format("read {}: {}", where, stop.stop_requested() ? "cancelled" : "i/o timeout"));
    }
  }
  // The HTTP status is not judged here: soap() reads the UPnP error code from replies that are not
  // 2xx, while servicesOf insists on 200.
  return reply.Take();
}

}  // namespace orvel::portmap
