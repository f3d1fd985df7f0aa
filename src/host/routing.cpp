/*
 * Makes the host a gateway by running iptables, ip and sysctl commands through the runner in
 * RoutingEnv. EnableRouting and NetworkSharing check each value, run the add command and store the
 * matching delete command in the caller's CleanupCommandMap. CloseRouting replays and empties that
 * map, then deletes routes derived from the configuration, so it needs the same map the enabling
 * calls filled. On OpenWrt these calls go to the uci functions instead and record nothing. The map
 * is changed without a lock. CheckLinuxRoute stands apart: it polls the routing table and blocks
 * its thread meanwhile.
 */
#include "host/routing.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <algorithm>
#include <charconv>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "host/openwrt.h"
#include "log/log.h"

namespace orvel::host {
namespace {

const std::string kDev(kVirtualDevice);

// The same rule with another iptables action ("-C", "-D") in place of "-A".
std::vector<std::string> withAction(std::vector<std::string> argv, const std::string& action) {
  // Only the first "-A" is replaced, which is the action word in the rules built here. argv is a
  // copy, so the caller can still run the original rule.
  for (auto& w : argv) {
    if (w == "-A") {
      w = action;
      break;
    }
  }
  return argv;
}

// Keeps each delete command once per key, so enabling twice does not make CloseRouting run the
// same removal twice.
void recordOnce(CleanupCommandMap& cleanup, const std::string& key, std::vector<std::string> del) {
  auto& list = cleanup[key];
  if (std::find(list.begin(), list.end(), del) == list.end()) {
    list.push_back(std::move(del));
  }
}

// Adds an iptables rule unless `iptables -C` finds it, and records its delete command under key
// when it was added here. A rule that was already there (the host's own, or left by a process
// that did not close) is not ours to remove.
Error addRuleOnce(const RoutingEnv& env, const std::vector<std::string>& add, CleanupCommandMap& cleanup,
                  const std::string& key) {
  auto text = joinWords(add);
  // An empty Error means the check succeeded, so the rule exists. Any failure of -C counts as "not
  // there"; if iptables itself cannot run, the add below fails too and its error is the one
  // returned.
  if (!runStep(env, withAction(add, "-C"))) {
    LOG_DEBUG("规则已存在，不再添加: {}", text);
    return {};
  }
  if (auto err = runStep(env, add)) {
    return Error(fmt::format("{} error:{}", text, err.message()));
  }
  LOG_INFO("{} success", text);
  // Recorded only after the add succeeded, so a failed add leaves no delete command that could hit
  // someone else's rule.
  recordOnce(cleanup, key, withAction(add, "-D"));
  return {};
}

// Both the recorded delete and the one CloseRouting builds come from here. They must match word
// for word, because CloseRouting compares whole vectors to see what it has already removed.
std::vector<std::string> routeCommand(const std::string& verb, const SubnetRoute& r, const std::string& src) {
  return {"ip", "route", verb, r.Subnet, "via", r.Via, "dev", kDev, "src", src};
}

// Why an entry cannot become a route command, or "" when it can.
std::string routeProblem(const SubnetRoute& r) {
  if (!IsIPv4CIDR(r.Subnet)) {
    return fmt::format("invalid subnet {:?}", r.Subnet);
  }
  if (!IsIPv4(r.Via)) {
    return fmt::format("invalid via address {:?}", r.Via);
  }
  return "";
}

// Logs and answers true when r must not be routed (see RouteRefusal).
bool refusedRoute(const SubnetRoute& r, const std::vector<std::string>& supernodeIPs) {
  auto why = RouteRefusal(r.Subnet, supernodeIPs);
  if (why.empty()) {
    return false;
  }
  LOG_WARN("{}", why);
  return true;
}

}  // namespace

CommandRunner& RoutingEnv::Runner() const { return runner ? *runner : *DefaultRunner(); }

OSType RoutingEnv::Os() const { return os ? *os : GetOSType(paths); }

Error runStep(const RoutingEnv& env, const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  CommandSpec spec;
  spec.argv = argv;
  // Zero, the default argument, or a negative value selects env.timeout.
  spec.timeout = timeout.count() > 0 ? timeout : env.timeout;
  return env.Runner().Run(spec).error;
}

// Words are not quoted, so the result suits messages and cannot be split back reliably. Commands
// are run from the vector instead.
std::string joinWords(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) {
      out += ' ';
    }
    out += w;
  }
  return out;
}

bool IsIPv4(std::string_view text) {
  if (text.empty() || text.size() > 15) {
    return false;
  }
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(text);
  in_addr a{};
  return ::inet_pton(AF_INET, s.c_str(), &a) == 1;
}

bool IsIPv4CIDR(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos || !IsIPv4(text.substr(0, slash))) {
    return false;
  }
  auto bits = text.substr(slash + 1);
  int n = -1;
  auto [p, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), n);
  return !bits.empty() && bits.size() <= 2 && ec == std::errc() && p == bits.data() + bits.size() && n >= 0 && n <= 32;
}

bool IsValidInterfaceName(std::string_view name) {
  if (name.empty() || name.size() > 15 || name == "." || name == ".." || name.front() == '-') {
    return false;
  }
  return std::none_of(name.begin(), name.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up would be negative and fall under the 0x20 test; the
    // cast keeps UTF-8 names acceptable.
    auto u = static_cast<unsigned char>(c);
    return c == '/' || c == ':' || c == '+' || c == '!' || u <= 0x20 || u == 0x7f;
  });
}

Error UsableInterface(std::string_view name) {
  if (!IsValidInterfaceName(name)) {
    return Error(fmt::format("invalid interface name {:?}", name));
  }
  // Looked up in the calling thread's network namespace, where the rule would apply.
  if (::if_nametoindex(std::string(name).c_str()) == 0) {
    return Error(fmt::format("no such interface {:?}", name));
  }
  return {};
}

std::string RouteRefusal(std::string_view subnet, const std::vector<std::string>& supernodeIPs) {
  if (!IsIPv4CIDR(subnet)) {
    return "";  // not a subnet at all: the caller's own check reports it
  }
  auto slash = subnet.find('/');
  auto net = parseIPv4(subnet.substr(0, slash));
  int bits = -1;
  auto b = subnet.substr(slash + 1);
  // The result needs no check, since IsIPv4CIDR has already accepted these digits.
  std::from_chars(b.data(), b.data() + b.size(), bits);
  if (!net) {
    return "";
  }
  if (bits == 0) {
    return fmt::format("网络互联的网段覆盖全部地址，不添加路由:{}", subnet);
  }
  auto word = [](const std::array<unsigned char, 4>& a) {
    // Each octet is widened before shifting: an unsigned char promotes to int, and 192 << 24 does
    // not fit a signed 32-bit int.
    return std::uint32_t{a[0]} << 24 | std::uint32_t{a[1]} << 16 | std::uint32_t{a[2]} << 8 | std::uint32_t{a[3]};
  };
  // bits is 1..32 here. The /0 return above also keeps the shift below 32, where it would be
  // undefined. For /24 the shift is 8 and the mask 0xFFFFFF00.
  const std::uint32_t mask = ~std::uint32_t{0} << (32 - bits);
  for (const auto& ip : supernodeIPs) {
    auto a = parseIPv4(ip);
    if (a && (word(*a) & mask) == (word(*net) & mask)) {
      return fmt::format("网络互联的网段包含超级节点地址{}，不添加路由:{}", ip, subnet);
    }
  }
  return "";
}

Error EnableForwarding(const RoutingEnv& env) {
  // Neither NetworkSharing nor EnableRouting calls this, and no undo command is recorded.
  if (auto err = runStep(env, {"sysctl", "-w", "net.ipv4.ip_forward=1"})) {
    return Error(fmt::format("sysctl -w net.ipv4.ip_forward=1 error:{}", err.message()));
  }
  LOG_INFO("sysctl -w net.ipv4.ip_forward=1 success");
  return {};
}

Result<std::string> GetInterfaceName(const std::string& name, const RoutingEnv& env) {
  if (!name.empty()) {
    return name;
  }
  auto iface = GetLocalInterface(env.net);
  if (!iface.ok()) {
    return Error(fmt::format("GetLocalInterface error:{}", iface.error().message()));
  }
  return iface->Name;
}

Error NetworkSharing(const RoutingConfig& config, CleanupCommandMap& cleanup, const RoutingEnv& env) {
  LOG_DEBUG("开始执行网络共享功能");
  // On OpenWrt the card list is not read and cleanup stays untouched, because forwarding is set up
  // between firewall zones rather than per card.
  if (env.Os() == OSType::OpenWRT) {
    LOG_DEBUG("检测到OpenWRT系统，使用专用处理流程");
    return AddOpenWRTForwardingRules(env);
  }
  LOG_DEBUG("共需处理 {} 个网卡配置", config.RouteModeByNetworkCardName.size());
  int i = 0;
  for (const auto& name : config.RouteModeByNetworkCardName) {
    ++i;
    LOG_DEBUG("正在处理第 {} 个网卡配置: {}", i, name);
    // A failed lookup ends the whole call, unlike an unusable name, which only skips that card.
    auto card = GetInterfaceName(name, env);
    if (!card.ok()) {
      LOG_ERROR("获取网卡名称失败: {}", card.error().message());
      return Error(fmt::format("GetInterfaceName error:{}", card.error().message()));
    }
    LOG_DEBUG("获取到网卡名称: {}", *card);
    // A name from the cloud that is no interface here (a wildcard such as "+" above all) would
    // open forwarding to every interface; it is skipped, the others are still shared.
    if (auto bad = UsableInterface(*card)) {
      LOG_WARN("网卡 {} 无法共享，已跳过: {}", *card, bad.message());
      continue;
    }
    // On failure the rules of earlier cards stay active; they are already in cleanup, so
    // CloseRouting can still remove them.
    if (auto err = NetworkSharingByNetworkCardName(*card, cleanup, env)) {
      LOG_ERROR("网卡 {} 共享配置失败: {}", *card, err.message());
      return Error(fmt::format("NetworkSharingByNetworkCardName error:{}", err.message()));
    }
    LOG_DEBUG("网卡 {} 共享配置成功", *card);
  }
  LOG_DEBUG("所有网卡共享配置完成");
  return {};
}

Error NetworkSharingByNetworkCardName(const std::string& card, CleanupCommandMap& cleanup, const RoutingEnv& env) {
  if (env.Os() == OSType::OpenWRT) {
    return AddOpenWRTForwardingRules(env);
  }
  // Checked here as well because this function can be called directly, without the loop in
  // NetworkSharing.
  if (auto bad = UsableInterface(card)) {
    return bad;
  }
  // The first rule rewrites the source of traffic leaving through card, so machines there answer
  // this host. The third lets the virtual network open connections towards card, and the second
  // lets only replies come back. Without the second, replies depend on the FORWARD chain's other
  // rules and policy.
  const std::vector<std::vector<std::string>> rules = {
      {"iptables", "-t", "nat", "-A", "POSTROUTING", "-o", card, "-j", "MASQUERADE"},
      {"iptables", "-A", "FORWARD", "-i", card, "-o", kDev, "-m", "state", "--state", "RELATED,ESTABLISHED", "-j",
       "ACCEPT"},
      {"iptables", "-A", "FORWARD", "-i", kDev, "-o", card, "-j", "ACCEPT"},
  };
  for (const auto& rule : rules) {
    if (auto err = addRuleOnce(env, rule, cleanup, card)) {
      return err;
    }
  }
  return {};
}

Error EnableRouting(const RoutingConfig& config, CleanupCommandMap& cleanup, const RoutingEnv& env) {
  if (env.Os() == OSType::OpenWRT) {
    // The same refusal applies to uci route sections: drop those entries before handing over.
    RoutingConfig kept = config;
    std::erase_if(kept.RouterConfig, [&](const SubnetRoute& r) { return refusedRoute(r, config.SupernodeIPs); });
    return EnableRoutingForOpenWRT(kept, env);
  }
  // Stored under the same key as the routes and ahead of them, so the reverse replay in
  // CloseRouting deletes the routes first and this rule last.
  if (auto err = addRuleOnce(env, {"iptables", "-t", "nat", "-A", "POSTROUTING", "-o", kDev, "-j", "MASQUERADE"},
                             cleanup, kDev)) {
    return err;
  }
  auto iface = GetLocalInterface(env.net);
  if (!iface.ok()) {
    return Error(fmt::format("GetLocalInterface error:{}", iface.error().message()));
  }
  // Used as the preferred source address of each route. It is part of the delete command too, so a
  // recorded delete keeps this address even if the host's changes later.
  const std::string& src = iface->Addr;
  for (const auto& r : config.RouterConfig) {
    // An incomplete entry stops the loop with an error; routes added before it stay in place and
    // stay recorded.
    if (r.Via.empty() || r.Subnet.empty()) {
      return Error("Via or Subnet is empty");
    }
    // The host is already attached to such a subnet, so sending it into the tunnel would compete
    // with the direct route.
    if (IsLocalSubnet(r.Subnet)) {
      LOG_WARN("网络互联的网段和本地网段相同，不需要添加路由:{}", r.Subnet);
      continue;
    }
    // problem gathers the first reason for failure: bad text, then the error of ip itself. The
    // refusal is asked only for well-formed entries, so a malformed one is reported as an error
    // instead of skipped.
    auto problem = routeProblem(r);
    if (problem.empty() && refusedRoute(r, config.SupernodeIPs)) {
      continue;
    }
    if (problem.empty()) {
      // No check comes first: ip route add treats an identical existing route as an error, and
      // that ends the call.
      problem = runStep(env, routeCommand("add", r, src)).message();
    }
    if (!problem.empty()) {
      return Error(fmt::format("ip route add {} via {} dev OrvelNet src {} error:{}", r.Subnet, r.Via, src, problem));
    }
    LOG_INFO("ip route add {} via {} dev OrvelNet src {} success", r.Subnet, r.Via, src);
    recordOnce(cleanup, kDev, routeCommand("del", r, src));
  }
  return {};
}

Error CloseRouting(const RoutingConfig* config, CleanupCommandMap& cleanup, const RoutingEnv& env) {
  // What this process added goes first, newest first per interface, each removal tried on its
  // own: a failed lookup below must not leave rules behind.
  std::set<std::vector<std::string>> replayed;
  // With [delete masquerade, delete route A, delete route B] under OrvelNet, the order run is B,
  // A, masquerade. Keys themselves go in map order, not in the order they were added.
  for (auto& [key, commands] : cleanup) {
    for (auto it = commands.rbegin(); it != commands.rend(); ++it) {
      // Noted before the command runs, so a delete that fails here is not tried again in the
      // configuration pass.
      replayed.insert(*it);
      auto text = joinWords(*it);
      if (auto err = runStep(env, *it)) {
        LOG_WARN("{} error:{}", text, err.message());
      } else {
        LOG_INFO("{} success", text);
      }
    }
  }
  // Emptied even when some commands failed, so a second call does not repeat them.
  cleanup.clear();
  // The recorded commands have already run; without a configuration there are no further routes to
  // derive.
  if (config == nullptr) {
    return {};
  }
  if (env.Os() == OSType::OpenWRT) {
    return DisableRoutingForOpenWRT(*config, env);
  }
  auto iface = GetLocalInterface(env.net);
  if (!iface.ok()) {
    return Error(fmt::format("GetLocalInterface error:{}", iface.error().message()));
  }
  const std::string& src = iface->Addr;
  // This pass covers routes that the map does not know, such as those left by a process that ended
  // without closing.
  for (const auto& r : config->RouterConfig) {
    if (r.Via.empty() || r.Subnet.empty()) {
      return Error("Via or Subnet is empty");
    }
    if (IsLocalSubnet(r.Subnet)) {
      LOG_WARN("网络互联的网段和本地网段相同，不需要添加路由:{}", r.Subnet);
      continue;
    }
    // Built with the address the host has now, so it equals a recorded command only if the address
    // is unchanged since the route was added.
    auto del = routeCommand("del", r, src);
    if (replayed.contains(del) || !RouteRefusal(r.Subnet, config->SupernodeIPs).empty()) {
      continue;  // removed above, or never added
    }
    auto problem = routeProblem(r);
    if (problem.empty()) {
      problem = runStep(env, del).message();
    }
    // Unlike the replay above, the first failure here ends the call and leaves later entries
    // untried.
    if (!problem.empty()) {
      return Error(fmt::format("ip route del {} via {} dev OrvelNet src {} error:{}", r.Subnet, r.Via, src, problem));
    }
    LOG_INFO("ip route del {} via {} dev OrvelNet src {} success", r.Subnet, r.Via, src);
  }
  return {};
}

bool IsLocalSubnet(const std::string& subnet) {
  // Asks the host directly, without RoutingEnv. If the list cannot be read the answer is false, so
  // callers go on and treat the subnet as remote.
  auto list = GetInterfaces();
  if (!list.ok()) {
    LOG_ERROR("GetInterfaces error:{}", list.error().message());
    return false;
  }
  return std::any_of(list->begin(), list->end(), [&](const Interface& i) { return i.Subnet == subnet; });
}

Error CheckLinuxRoute(const std::string& virtualIp, const std::string& dev, const RoutingEnv& env) {
  auto start = std::chrono::steady_clock::now();
  // Blocks the calling thread for up to the window: with the defaults, 10000 ms in steps of 500
  // ms, about 20 looks at the table. The steady clock keeps changes to the system time from
  // stretching or cutting it.
  while (std::chrono::steady_clock::now() - start < env.watch.window) {
    CommandSpec spec;
    spec.argv = {"ip", "route", "show"};
    spec.timeout = env.timeout;
    auto res = env.Runner().Run(spec);
    // A failed command counts as a missing route, so the add is attempted then too. The name may
    // appear anywhere in a line.
    bool present = !res.error && std::any_of(res.stdoutLines.begin(), res.stdoutLines.end(), [&](const std::string& l) {
      return l.find(dev) != std::string::npos;
    });
    // One attempt is made and the watch ends, whether or not it worked; a failure is only logged.
    if (!present) {
      if (auto err = addLinuxRoute(virtualIp, dev, env)) {
        LOG_ERROR("添加路由表失败: {}", err.message());
      }
      return {};
    }
    std::this_thread::sleep_for(env.watch.step);
  }
  return {};
}

Error addLinuxRoute(const std::string& virtualIp, const std::string& dev, const RoutingEnv& env) {
  auto ip = parseIPv4(virtualIp);
  if (!ip) {
    // Parsed as IPv6 only to choose the message; both cases return an error.
    in6_addr a6{};
    if (::inet_pton(AF_INET6, virtualIp.c_str(), &a6) == 1) {
      return Error(fmt::format("不是有效的IPv4地址: {}", virtualIp));
    }
    return Error(fmt::format("无效的IP地址: {}", virtualIp));
  }
  if (!IsValidInterfaceName(dev)) {
    return Error(fmt::format("invalid interface name {:?}", dev));
  }
  auto net = fmt::format("{}.{}.{}.0/24", (*ip)[0], (*ip)[1], (*ip)[2]);
  std::vector<std::string> argv = {"ip", "route", "add", net, "dev", dev};
  auto text = joinWords(argv);
  LOG_INFO("执行添加路由表命令: {}", text);
  CommandSpec spec;
  spec.argv = argv;
  spec.timeout = env.timeout;
  // Run directly rather than through runStep, which drops the output that the error message needs.
  // The route is not recorded for CloseRouting.
  auto res = env.Runner().Run(spec);
  std::string output;
  for (const auto* lines : {&res.stdoutLines, &res.stderrLines}) {
    for (const auto& l : *lines) {
      output += l;
      output += '\n';
    }
  }
  if (res.error) {
    LOG_ERROR("添加路由表失败, 命令: {}, 错误: {}, 输出: {}", text, res.error.message(), output);
    return Error(fmt::format("添加路由表失败: {}, 输出: {}", res.error.message(), output));
  }
  LOG_INFO("添加路由表成功");
  return {};
}

}  // namespace orvel::host
