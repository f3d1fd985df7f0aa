/*
 * Holds what the TCP and UDP relays have in common. CreateProxy picks the relay kind from a type
 * prefix, and the common base keeps the rule's addresses, texts and logger. During operation a
 * relay asks SafeCheck about a remote address, takes its next target from GetTargetAddress and
 * reports connections coming and going through AddCurrentConnections. The admission hook and the
 * two connection totals are process-wide and atomic, so threads use them without a lock, while the
 * target rotation has a mutex of its own.
 */
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

#include <fmt/format.h>

#include "forward/proxy.h"
#include "forward/tcp_proxy.h"
#include "forward/udp_proxy.h"

namespace orvel::forward {
namespace {

// These totals move by the signed amounts given to AddCurrentConnections, so they return to zero
// only if each count up is matched by a count down.
std::atomic<std::int64_t> gTCPConnections{0};
std::atomic<std::int64_t> gUDPSessions{0};

// Admit-all from the start: relays built from the network configuration refuse nobody.
// Never destroyed: detached relay tasks may still ask it while the process exits.
std::atomic<std::shared_ptr<const AdmissionHook>>& admissionHook() {
  static auto* hook = new std::atomic<std::shared_ptr<const AdmissionHook>>(
      std::make_shared<const AdmissionHook>([](std::string_view, std::string_view) { return true; }));
  return *hook;
}

// substr cuts the length to what s has, so a string shorter than the prefix compares unequal
// instead of throwing.
bool hasPrefix(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string listenAddressOf(const std::string& ip, int port) {
  if (ip.find(':') != std::string::npos) {
    return fmt::format("[{}]:{}", ip, port);
  }
  return fmt::format("{}:{}", ip, port);
}

// "host:port" -> "host"; "[::1]:80" -> "::1".
std::string_view hostOf(std::string_view address) {
  // The last colon is taken as the start of the port, so an IPv6 address must come with its port.
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return address;
  }
  auto host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

}  // namespace

// Writes the options sparsely: zero, false and empty values are left out, except the UDP read task
// count, which is written even when 0.
void to_json(nlohmann::json& j, const RelayRuleOptions& o) {
  j = nlohmann::json::object();
  if (o.UDPPackageSize != 0) {
    j["UDPPackageSize"] = o.UDPPackageSize;
  }
  if (o.SingleProxyMaxTCPConnections != 0) {
    j["SingleProxyMaxTCPConnections"] = o.SingleProxyMaxTCPConnections;
  }
  j["SingleProxyMaxUDPReadTargetDataTaskCount"] = o.SingleProxyMaxUDPReadTargetDataTaskCount;
  if (o.UDPProxyPerformanceMode) {
    j["UDPProxyPerformanceMode"] = true;
  }
  if (o.UDPShortMode) {
    j["UDPShortMode"] = true;
  }
  if (!o.SafeMode.empty()) {
    j["SafeMode"] = o.SafeMode;
  }
}

// Resets o first, so nothing of its earlier content survives. A missing key or a value of the
// wrong JSON type leaves the default instead of failing the whole rule.
void from_json(const nlohmann::json& j, RelayRuleOptions& o) {
  o = RelayRuleOptions{};
  if (!j.is_object()) {
    return;
  }
  // The fallback also fixes the result type, which is why the 64-bit fields pass std::int64_t{0}
  // rather than a plain 0.
  auto num = [&](const char* key, auto fallback) {
    auto it = j.find(key);
    return it != j.end() && it->is_number() ? it->template get<decltype(fallback)>() : fallback;
  };
  o.UDPPackageSize = num("UDPPackageSize", 0);
  o.SingleProxyMaxTCPConnections = num("SingleProxyMaxTCPConnections", std::int64_t{0});
  o.SingleProxyMaxUDPReadTargetDataTaskCount = num("SingleProxyMaxUDPReadTargetDataTaskCount", std::int64_t{0});
  if (auto it = j.find("UDPProxyPerformanceMode"); it != j.end() && it->is_boolean()) {
    o.UDPProxyPerformanceMode = it->get<bool>();
  }
  if (auto it = j.find("UDPShortMode"); it != j.end() && it->is_boolean()) {
    o.UDPShortMode = it->get<bool>();
  }
  if (auto it = j.find("SafeMode"); it != j.end() && it->is_string()) {
    o.SafeMode = it->get<std::string>();
  }
}

// Swaps in a new hook for all relays at once. A check already running holds its own reference to
// the old hook and finishes with it.
void SetAdmissionHook(AdmissionHook hook) {
  admissionHook().store(std::make_shared<const AdmissionHook>(std::move(hook)));
}

std::int64_t GlobalTCPConnections() { return gTCPConnections.load(); }
std::int64_t GlobalUDPSessions() { return gUDPSessions.load(); }

TCPUDPProxyCommonConf::TCPUDPProxyCommonConf(std::shared_ptr<RuleLogger> logger, std::string type,
                                             std::string listenIP, std::vector<std::string> targets,
                                             int listenPort, int targetPort, std::string safeMode)
    : ProxyType(std::move(type)),
      listenIP_(std::move(listenIP)),
      listenPort_(listenPort),
      targetAddressList_(std::move(targets)),
      targetPort_(targetPort),
      safeMode_(std::move(safeMode)),
      key_(fmt::format("{}@{}:{}", ProxyType, listenIP_, listenPort_)),
      listentAddress_(listenAddressOf(listenIP_, listenPort_)),
      targetListText_(fmt::format("[{}]", fmt::join(targetAddressList_, " "))),
      log_(logger ? std::move(logger) : std::make_shared<RuleLogger>()) {}

bool TCPUDPProxyCommonConf::SafeCheck(std::string_view remoteAddress) const {
  auto hook = admissionHook().load();
  // Calling an empty std::function throws, so an empty hook is taken as admitting everyone.
  return *hook ? (*hook)(safeMode_, hostOf(remoteAddress)) : true;
}

std::string TCPUDPProxyCommonConf::String() const {
  return fmt::format("{}@{} ===> {}:{}", ProxyType, listentAddress_, targetListText_, targetPort_);
}

// Hands out the targets in rotation under the lock: with hosts a and b, successive calls return a,
// b, a. The port is the same for all of them.
std::string TCPUDPProxyCommonConf::GetTargetAddress() {
  std::lock_guard lock(targetAddressLock_);
  // The size is read while the count is not positive and then kept, so a later change to the
  // list's length would go unnoticed.
  if (targetAddressCount_ <= 0) {
    targetAddressCount_ = static_cast<std::int64_t>(targetAddressList_.size());
    targetAddressIndex_ = 0;
  }
  if (targetAddressCount_ <= 0) {
    return fmt::format(":{}", targetPort_);  // no host: the dial fails and is reported
  }
  const auto& host = targetAddressList_[targetAddressIndex_ % static_cast<std::uint64_t>(targetAddressCount_)];
  ++targetAddressIndex_;
  return fmt::format("{}:{}", host, targetPort_);
}

// Zero or a negative number selects the default limit; it does not mean "no connections".
void TCPUDPProxyCommonConf::SetMaxConnections(std::int64_t n) {
  SingleProxyMaxConnections.store(n > 0 ? n : kDefaultSingleProxyMaxConnections);
}

// n is negative when connections end. The same amount goes to this relay's count, the rule's
// counters and the process total chosen by the type prefix, so the three move together.
void TCPUDPProxyCommonConf::AddCurrentConnections(std::int64_t n) {
  CurrentConnectionsCount.fetch_add(n);
  ruleCounters_->active.Add(n);
  if (hasPrefix(ProxyType, "tcp")) {
    gTCPConnections.fetch_add(n);
  } else if (hasPrefix(ProxyType, "udp")) {
    gUDPSessions.fetch_add(n);
  }
}

// Stops at the first option the kernel refuses and returns its errno; options set before that stay
// set on the socket.
std::error_code SetTCPKeepAlive(int fd, const RelayTimings& timings) {
  const int on = 1;
  // The kernel rejects values below 1 for these options, so a configured 0 becomes 1 instead of
  // failing the call.
  const int idle = static_cast<int>(std::max<std::int64_t>(1, timings.tcpKeepAliveIdle.count()));
  const int interval = static_cast<int>(std::max<std::int64_t>(1, timings.tcpKeepAliveInterval.count()));
  const int probes = std::max(1, timings.tcpKeepAliveProbes);
  const struct {
    int level, name;
    const int* value;
  } options[] = {
      {SOL_SOCKET, SO_KEEPALIVE, &on},
      {IPPROTO_TCP, TCP_KEEPIDLE, &idle},
      {IPPROTO_TCP, TCP_KEEPINTVL, &interval},
      {IPPROTO_TCP, TCP_KEEPCNT, &probes},
  };
  for (const auto& o : options) {
    if (::setsockopt(fd, o.level, o.name, o.value, sizeof(int)) != 0) {
      return {errno, std::system_category()};
    }
  }
  return {};
}

// Matches by prefix and passes the full type on, so "tcp4" makes a TCP relay that still knows its
// variant. The match is case-sensitive, and a type with neither prefix comes back as an error. The
// relay is built here but not started.
Result<std::shared_ptr<Proxy>> CreateProxy(std::shared_ptr<RuleLogger> logger, std::string_view type,
                                           std::string_view listenIP, std::vector<std::string> targets,
                                           int listenPort, int targetPort, const RelayRuleOptions& options,
                                           const RelayTimings& timings) {
  if (hasPrefix(type, "tcp")) {
    return std::shared_ptr<Proxy>(std::make_shared<TCPProxy>(std::move(logger), std::string(type),
                                                             std::string(listenIP), std::move(targets),
                                                             listenPort, targetPort, options, timings));
  }
  if (hasPrefix(type, "udp")) {
    return std::shared_ptr<Proxy>(CreateUDPProxy(std::move(logger), type, listenIP, std::move(targets),
                                                 listenPort, targetPort, options, timings));
  }
  return Error(fmt::format("未支持的类型:{}", type));
}

}  // namespace orvel::forward
