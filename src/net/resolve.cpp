// Name resolution with c-ares: it reads /etc/hosts and /etc/resolv.conf itself and speaks DNS
// on its own sockets, so nothing here needs the C library's name-service modules. c-ares is
// driven by poll() on the sockets it reports (ares_getsock/ares_process_fd), never by its
// fd_set entry points: the daemon raises its descriptor limit past FD_SETSIZE.
#include "net/resolve.h"

#include <arpa/inet.h>
#include <ares.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>

namespace orvel::net {

// An Endpoint that was never filled has neither family and gives "".
std::string Endpoint::Host() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (family() == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&addr)->sin_addr, buf, sizeof buf);
    return buf;
  }
  if (family() == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    std::string out = buf;
    if (in6->sin6_scope_id != 0) {
      char name[IF_NAMESIZE] = {};
      out += "%";
      // The index is written as a number when the interface has no name any more; ParseNumeric
      // reads both forms back.
      out += ::if_indextoname(in6->sin6_scope_id, name) != nullptr ? std::string(name)
                                                                    : std::to_string(in6->sin6_scope_id);
    }
    return out;
  }
  return "";
}

std::string Endpoint::ToString() const {
  if (family() == AF_INET) {
    return Host() + ":" + std::to_string(ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port));
  }
  if (family() == AF_INET6) {
    return "[" + Host() + "]:" + std::to_string(ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port));
  }
  return "";
}

namespace {

// The interface index of an IPv6 zone ("eth0" or "2"); nullopt when there is no such interface.
std::optional<std::uint32_t> zoneIndex(const std::string& zone) {
  if (zone.empty()) {
    return std::nullopt;
  }
  // An all-digit zone is taken as the index itself, without asking whether such an interface
  // exists; 0 is refused because it stands for no scope. Anything else, such as "2x", is looked up
  // as a name.
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), n);
  if (ec == std::errc() && end == zone.data() + zone.size()) {
    return n == 0 ? std::nullopt : std::optional<std::uint32_t>(n);
  }
  unsigned idx = ::if_nametoindex(zone.c_str());
  return idx == 0 ? std::nullopt : std::optional<std::uint32_t>(idx);
}

}  // namespace

// Tries IPv4, then IPv6 with an optional zone. out is written only on success, so a caller's value
// survives a false return.
bool ParseNumeric(std::string_view host, std::uint16_t port, Endpoint& out) {
  bool bracketed = false;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    bracketed = true;
  }
  if (host.find('\0') != std::string_view::npos) {
    return false;
  }
  std::string h(host);
  Endpoint e;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&e.addr);
  // Brackets belong to IPv6 only: "[1.2.3.4]" is not an address.
  if (!bracketed && ::inet_pton(AF_INET, h.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    e.len = sizeof(sockaddr_in);
    out = e;
    return true;
  }
  // Starts again from zeroed storage for the IPv6 attempt.
  e = Endpoint{};
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&e.addr);
  std::uint32_t scope = 0;
  // A link-local address names its interface: "fe80::1%eth0".
  if (auto pct = h.find('%'); pct != std::string::npos) {
    auto idx = zoneIndex(h.substr(pct + 1));
    if (!idx) {
      return false;
    }
    scope = *idx;
    // inet_pton takes no zone, so it is cut off here and goes into sin6_scope_id instead.
    h.resize(pct);
  }
  if (::inet_pton(AF_INET6, h.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    v6->sin6_scope_id = scope;
    e.len = sizeof(sockaddr_in6);
    out = e;
    return true;
  }
  return false;
}

namespace {

using Clock = std::chrono::steady_clock;

// Initialises c-ares once for the process, even when several threads resolve at the same time. The
// status is kept, so a failure is reported to every later caller and not tried again.
int libraryInit() {
  static std::once_flag once;
  static int status = ARES_SUCCESS;
  std::call_once(once, [] { status = ::ares_library_init(ARES_LIB_INIT_ALL); });
  return status;
}

// What one look-up collected; written only by the callback, on the calling thread.
struct Answer {
  // In host byte order; onAnswer converts it for each address, since the look-up itself is given
  // no service.
  std::uint16_t port = 0;
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<Endpoint> found;
};

// c-ares calls this once per look-up, with any outcome: from within ares_getaddrinfo, from
// ares_process_fd, or from ares_destroy when Resolve gives up early. It owns res and must free it
// on every path.
void onAnswer(void* arg, int status, int /*timeouts*/, ares_addrinfo* res) {
  auto* a = static_cast<Answer*>(arg);
  a->done = true;
  a->status = status;
  if (status == ARES_SUCCESS && res != nullptr) {
    for (auto* n = res->nodes; n != nullptr; n = n->ai_next) {
      // Zeroed storage and the port set before the comparison let the duplicate check below
      // compare plain bytes.
      Endpoint e;
      if (n->ai_family == AF_INET && n->ai_addrlen >= sizeof(sockaddr_in)) {
        std::memcpy(&e.addr, n->ai_addr, sizeof(sockaddr_in));
        reinterpret_cast<sockaddr_in*>(&e.addr)->sin_port = htons(a->port);
        e.len = sizeof(sockaddr_in);
      } else if (n->ai_family == AF_INET6 && n->ai_addrlen >= sizeof(sockaddr_in6)) {
        std::memcpy(&e.addr, n->ai_addr, sizeof(sockaddr_in6));
        reinterpret_cast<sockaddr_in6*>(&e.addr)->sin6_port = htons(a->port);
        e.len = sizeof(sockaddr_in6);
      } else {
        continue;
      }
      // The hosts file and the two queries may name one address twice.
      bool seen = std::any_of(a->found.begin(), a->found.end(), [&](const Endpoint& f) {
        return f.len == e.len && std::memcmp(&f.addr, &e.addr, e.len) == 0;
      });
      if (!seen) {
        a->found.push_back(e);
      }
    }
  }
  if (res != nullptr) {
    ::ares_freeaddrinfo(res);
  }
}

// A name that does not exist and a name without addresses of the wanted family read the same to
// the user. Codes not listed get c-ares' own text.
std::string statusText(int status) {
  switch (status) {
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
      return "no such host";
    case ARES_EBADNAME:
      return "not a valid host name";
    case ARES_ETIMEOUT:
      return "timed out (no answer from the DNS servers)";
    case ARES_ECONNREFUSED:
      return "no DNS server reachable (connection refused)";
    case ARES_ESERVFAIL:
      return "DNS server failure";
    case ARES_EREFUSED:
      return "DNS server refused the query";
    case ARES_EBADRESP:
    case ARES_EFORMERR:
      return "malformed DNS answer";
    default:
      return ::ares_strerror(status);
  }
}

// Owns the c-ares channel, so that every early return in Resolve also cancels the pending query.
struct Channel {
  ares_channel ch = nullptr;
  Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ~Channel() {
    if (ch != nullptr) {
      ::ares_destroy(ch);  // a pending query's callback runs here with ARES_EDESTRUCTION
    }
  }
};

struct WakeFd {
  int fd = -1;
  WakeFd() = default;
  WakeFd(const WakeFd&) = delete;
  WakeFd& operator=(const WakeFd&) = delete;
  ~WakeFd() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
};

}  // namespace

// Blocks the calling thread. Numeric addresses are answered at once, before stop and deadline are
// looked at; names go to c-ares, whose sockets are polled here until onAnswer sets answer.done,
// the deadline passes or stop is requested.
Result<std::vector<Endpoint>> Resolve(std::string_view host, std::uint16_t port, const ResolveOptions& options) {
  const std::string name(host);
  auto fail = [&name](const std::string& what) { return Error("lookup " + name + ": " + what); };
  Endpoint numeric;
  if (ParseNumeric(host, port, numeric)) {
    if (options.family != AF_UNSPEC && numeric.family() != options.family) {
      return fail("address of the wrong family");
    }
    return std::vector<Endpoint>{numeric};
  }
  // c-ares gets the name as a C string, which a NUL inside would cut short.
  if (name.empty() || name.find('\0') != std::string::npos) {
    return fail("not a valid host name");
  }
  if (options.stop.stop_requested()) {
    return fail("stopped");
  }
  if (Clock::now() >= options.deadline) {
    return fail("timed out");
  }
  if (int rc = libraryInit(); rc != ARES_SUCCESS) {
    return fail(std::string("resolver library: ") + ::ares_strerror(rc));
  }

  // Declared before the channel: destroying the channel may still call back into it.
  Answer answer;
  answer.port = port;
  Channel channel;
  ares_options opts{};
  // Files then DNS whatever nsswitch.conf or host.conf say; c-ares reads both to pick an order.
  char lookups[] = "fb";
  opts.lookups = lookups;
  if (int rc = ::ares_init_options(&channel.ch, &opts, ARES_OPT_LOOKUPS); rc != ARES_SUCCESS) {
    // Keeps the destructor from destroying a channel that was never set up.
    channel.ch = nullptr;
    return fail(std::string("cannot read the resolver configuration: ") + ::ares_strerror(rc));
  }

  // Must be declared before onStop: destruction runs in reverse, so the callback is removed, and
  // waited for if it is running, before its descriptor is closed.
  WakeFd wake;
  std::optional<std::stop_callback<std::function<void()>>> onStop;
  if (options.stop.stop_possible()) {
    wake.fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake.fd < 0) {
      return fail(std::string("eventfd: ") + std::strerror(errno));
    }
    // Runs on the thread that requests the stop, or right here if that has already happened. The
    // write makes the descriptor readable and so ends a poll() in progress. It is never read back,
    // because the loop returns on its next pass.
    onStop.emplace(options.stop, std::function<void()>([fd = wake.fd] {
                     std::uint64_t one = 1;
                     [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
                   }));
  }

  ares_addrinfo_hints hints{};
  hints.ai_family = options.family;
  hints.ai_socktype = SOCK_STREAM;
  // Our own order (IPv4 first) instead of c-ares' sort, which probes a route per address.
  hints.ai_flags = ARES_AI_NOSORT;
  ::ares_getaddrinfo(channel.ch, name.c_str(), nullptr, &hints, onAnswer, &answer);

  // The callback may already have run inside ares_getaddrinfo, for instance for a name in the
  // hosts file; then the loop is skipped.
  while (!answer.done) {
    if (options.stop.stop_requested()) {
      return fail("stopped");
    }
    auto now = Clock::now();
    if (now >= options.deadline) {
      return fail("timed out");
    }
    // ares_getsock returns a bit mask, and an entry of socks means something only where its
    // readable or writable bit is set.
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    int bits = ::ares_getsock(channel.ch, socks, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM + 1];
    nfds_t n = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) {
        events |= POLLIN;
      }
      if (ARES_GETSOCK_WRITABLE(bits, i)) {
        events |= POLLOUT;
      }
      if (events != 0) {
        fds[n++] = pollfd{socks[i], events, 0};
      }
    }
    // The wake descriptor goes after the c-ares sockets, so this count keeps it out of the loop
    // that calls ares_process_fd.
    const nfds_t aresCount = n;
    if (wake.fd >= 0) {
      fds[n++] = pollfd{wake.fd, POLLIN, 0};
    }
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(options.deadline - now);
    timeval maxtv{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
    timeval tv{};
    // Gives the sooner of our deadline and c-ares' next retry, so neither is slept through.
    timeval* wait = ::ares_timeout(channel.ch, &maxtv, &tv);
    // Rounded up to whole milliseconds: 1 s and 200 µs becomes 1001. Rounding down would make the
    // last fraction a busy loop of zero waits. The cap of 60000 keeps the value within int; a
    // longer wait just takes another pass.
    int ms = static_cast<int>(std::min<long long>(
        static_cast<long long>(wait->tv_sec) * 1000 + (wait->tv_usec + 999) / 1000, 60000));
    int rc = ::poll(fds, n, ms);
    if (rc < 0) {
      // A signal only starts a new pass, which checks stop and deadline again and works out the
      // remaining time afresh.
      if (errno == EINTR) {
        continue;
      }
      return fail(std::string("poll: ") + std::strerror(errno));
    }
    bool any = false;
    for (nfds_t i = 0; i < aresCount && !answer.done; ++i) {
      if (fds[i].revents == 0) {
        continue;
      }
      any = true;
      // Errors and hang-ups count as readable, so that c-ares reads the socket, sees the failure
      // and can move on.
      bool readable = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
      bool writable = (fds[i].revents & POLLOUT) != 0;
      ::ares_process_fd(channel.ch, readable ? fds[i].fd : ARES_SOCKET_BAD, writable ? fds[i].fd : ARES_SOCKET_BAD);
    }
    if (!any && !answer.done) {
      ::ares_process_fd(channel.ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // retries and c-ares' own time-outs
    }
  }
  if (answer.status != ARES_SUCCESS) {
    return fail(statusText(answer.status));
  }
  // A successful answer can still be empty here, when onAnswer skipped every entry.
  if (answer.found.empty()) {
    return fail("no such host");
  }
  // Stable, so each family keeps the order of the answer: v6a, v4a, v6b, v4b becomes v4a, v4b,
  // v6a, v6b.
  std::stable_partition(answer.found.begin(), answer.found.end(),
                        [](const Endpoint& e) { return e.family() == AF_INET; });
  return std::move(answer.found);
}

}  // namespace orvel::net
