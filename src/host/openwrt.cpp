/*
 * Writes the virtual device's interface, firewall zone, forwardings and routes into OpenWrt's
 * configuration, and takes them out again, by running uci and the init scripts. Adding follows one
 * pattern: stage the settings, commit the package, reload the service. Removing first reads "uci
 * show" through parseUciShow to find the current index of an anonymous section, then deletes by
 * that index. Steps gives such a run one shared deadline and sequence stops it at the first error,
 * so a failed setting is not followed by the commit or reload. Nothing is remembered between
 * calls; the uci output is the only record.
 */
#include "host/openwrt.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include "log/log.h"

namespace orvel::host {
namespace {

using namespace std::chrono_literals;

// This one name serves as interface section, device, zone name, forwarding end and route
// interface. The remove functions search for it, so entries written under another name are not
// found.
const std::string kDev(kVirtualDevice);

// A run of steps sharing one time limit, like the shell script each of them replaces: a step
// runs only when the ones before it succeeded, and the limit covers them all.
class Steps {
 public:
  // Keeps a reference to env, which must outlive this object. The clock starts here, not at the
  // first step.
  Steps(const RoutingEnv& env, std::chrono::milliseconds limit)
      : env_(env), deadline_(std::chrono::steady_clock::now() + limit) {}

  Error Run(const std::vector<std::string>& argv) { return RunCapture(argv).error; }

  // Each step gets what the earlier ones left over: with a 10 s limit and 4 s used, the next may
  // run 6 s.
  CommandResult RunCapture(const std::vector<std::string>& argv) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    // The cast drops fractions, so less than a millisecond left counts as none. The program is
    // then not started, and the result looks like that of a command killed on time-out.
    if (left <= 0ms) {
      CommandResult r;
      r.timedOut = true;
      r.error = Error("signal: killed");
      return r;
    }
    CommandSpec spec;
    spec.argv = argv;
    spec.timeout = left;
    return env_.Runner().Run(spec);
  }

  Error Uci(std::vector<std::string> words) {
    // words was taken by value, so putting the program in front does not touch the caller's list.
    words.insert(words.begin(), env_.paths.uciProgram);
    return Run(words);
  }

  CommandResult UciShow(const std::string& what) { return RunCapture({env_.paths.uciProgram, "show", what}); }

  Error Reload(const std::string& service) {
    return Run({env_.paths.At(env_.paths.initDir) + "/" + service, "reload"});
  }

 private:
  const RoutingEnv& env_;
  std::chrono::steady_clock::time_point deadline_;
};

// Runs each step while the previous ones succeeded; the first error.
Error sequence(Steps& s, const std::vector<std::function<Error()>>& steps) {
  for (const auto& step : steps) {
    if (auto err = step()) {
      return err;
    }
  }
  return {};
}

// The text inside uci's quoting: 'a' -> a, 'it'\''s' -> it's, 'a' 'b' -> a b.
std::string unquote(std::string_view v) {
  std::string out;
  bool inQuote = false;
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    // Quotes toggle the state and are dropped. A backslash escapes only outside quotes, so 'a\b'
    // keeps its backslash, while in 'it'\''s' the middle \' stands between two quoted parts and
    // yields the apostrophe.
    if (c == '\'') {
      inQuote = !inQuote;
    } else if (!inQuote && c == '\\' && i + 1 < v.size()) {
      out += v[++i];
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<int> forwardingIndicesTouchingDev(const std::vector<UciSection>& sections) {
  std::vector<int> out;
  for (const auto& s : sections) {
    if (s.type != "forwarding") {
      continue;
    }
    auto dest = s.options.find("dest");
    auto src = s.options.find("src");
    // Either end is enough, so both lan-to-device and device-to-lan sections are returned. The
    // index counts forwarding sections only, as @forwarding[N] does.
    if ((dest != s.options.end() && dest->second == kDev) || (src != s.options.end() && src->second == kDev)) {
      out.push_back(s.index);
    }
  }
  return out;
}

// The route section values EnableRoutingForOpenWRT writes for one entry; an error (already
// logged) when the entry is skipped.
struct RouteValues {
  std::string target, netmask, gateway;
};
std::optional<RouteValues> routeValues(const SubnetRoute& r) {
  auto sm = calculateSubnetMask(r.Subnet);
  if (!sm.ok()) {
    LOG_ERROR("calculateSubnetMask error:{}", sm.error().message());
    return std::nullopt;
  }
  if (!IsIPv4(r.Via)) {
    LOG_ERROR("invalid via address {:?}", r.Via);
    return std::nullopt;
  }
  return RouteValues{sm->network, sm->mask, r.Via};
}

}  // namespace

// Collects anonymous sections only. From firewall.@zone[1].name='lan' it takes type zone, index 1
// and option name with value lan; the line firewall.@zone[1]=zone merely opens the section. Named
// sections such as network.lan have no ".@" and are skipped, as are lines it cannot read.
std::vector<UciSection> parseUciShow(const std::vector<std::string>& lines) {
  std::vector<UciSection> out;
  for (const auto& line : lines) {
    auto eq = line.find('=');
    if (eq == std::string::npos) {
      continue;
    }
    // Only the part before the first "=" is searched, so brackets or ".@" inside a value cannot be
    // mistaken for a section. The view points into line and must not outlive it.
    std::string_view key(line.data(), eq);
    auto at = key.find(".@");
    auto open = key.find('[');
    auto close = key.find(']');
    if (at == std::string_view::npos || open == std::string_view::npos || close == std::string_view::npos ||
        open < at || close < open) {
      continue;
    }
    std::string type(key.substr(at + 2, open - at - 2));
    int index = -1;
    auto digits = key.substr(open + 1, close - open - 1);
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    // The digits must be used up entirely and be non-negative, so a relative index such as [-1] is
    // not recorded as a section.
    if (ec != std::errc() || p != digits.data() + digits.size() || index < 0) {
      continue;
    }
    auto rest = key.substr(close + 1);
    // Lines are grouped with the section just before them. Were a section's lines interrupted by
    // another's, it would appear twice in the result.
    if (out.empty() || out.back().type != type || out.back().index != index) {
      out.push_back(UciSection{type, index, {}});
    }
    if (rest.size() > 1 && rest.front() == '.') {
      out.back().options[std::string(rest.substr(1))] = unquote(std::string_view(line).substr(eq + 1));
    }
  }
  return out;
}

bool CheckOpenWRTInterface(const RoutingEnv& env) {
  Steps s(env, env.timeout);
  // Any error means false, a time-out or a uci that cannot start as well as an absent section.
  return !s.UciShow("network." + kDev).error;
}

Error AddOpenWRTInterface(const RoutingEnv& env) {
  Steps s(env, env.timeout);
  // The section must be created with its type before options can be set on it. It is a named
  // section, so running this again overwrites the same entry instead of adding a second.
  auto err = sequence(s, {
                             [&] { return s.Uci({"set", "network." + kDev + "=interface"}); },
                             [&] { return s.Uci({"set", "network." + kDev + ".proto=none"}); },
                             [&] { return s.Uci({"set", "network." + kDev + ".device=" + kDev}); },
                             [&] { return s.Uci({"commit", "network"}); },
                             [&] { return s.Reload("network"); },
                         });
  if (err) {
    return Error(fmt::format("AddOpenWRTInterface Err: {}", err.message()));
  }
  return {};
}

Error RemoveOpenWRTInterface(const RoutingEnv& env) {
  Steps s(env, env.timeout);
  // Nothing to remove counts as success and avoids reloading the network.
  if (s.UciShow("network." + kDev).error) {
    return {};
  }
  auto err = sequence(s, {
                             [&] { return s.Uci({"delete", "network." + kDev}); },
                             [&] { return s.Uci({"commit", "network"}); },
                             [&] { return s.Reload("network"); },
                         });
  if (err) {
    return Error(fmt::format("RemoveOpenWRTInterface Err: {}", err.message()));
  }
  return {};
}

Error AddOpenWRTFirewall(const RoutingEnv& env) {
  Steps s(env, env.timeout);
  // "uci add" appends an anonymous section, and [-1] addresses the last one of that type, so these
  // settings must directly follow the add.
  const std::string z = "firewall.@zone[-1].";
  auto err = sequence(s, {
                             [&] { return s.Uci({"add", "firewall", "zone"}); },
                             [&] { return s.Uci({"set", z + "name=" + kDev}); },
                             [&] { return s.Uci({"set", z + "network=" + kDev}); },
                             [&] { return s.Uci({"set", z + "input=ACCEPT"}); },
                             [&] { return s.Uci({"set", z + "output=ACCEPT"}); },
                             [&] { return s.Uci({"set", z + "forward=ACCEPT"}); },
                             [&] { return s.Uci({"set", z + "masq=1"}); },
                             [&] { return s.Uci({"commit", "firewall"}); },
                             [&] { return s.Reload("firewall"); },
                         });
  if (err) {
    return Error(fmt::format("AddOpenWRTFirewall Err: {}", err.message()));
  }
  return {};
}

// Deletes the first zone carrying the device's name. The index is read afresh because anonymous
// sections are renumbered when others are added or deleted. Finding no such zone is success
// without a commit or reload, but failing to read the configuration is an error.
Error RemoveOpenWRTFirewall(const RoutingEnv& env) {
  Steps s(env, env.timeout);
  auto show = s.UciShow("firewall");
  if (show.error) {
    return Error(fmt::format("RemoveOpenWRTFirewall Err: {}", show.error.message()));
  }
  std::optional<int> index;
  for (const auto& sec : parseUciShow(show.stdoutLines)) {
    auto name = sec.options.find("name");
    if (sec.type == "zone" && name != sec.options.end() && name->second == kDev) {
      index = sec.index;
      break;
    }
  }
  if (!index) {
    return {};
  }
  auto err = sequence(s, {
                             [&] { return s.Uci({"delete", fmt::format("firewall.@zone[{}]", *index)}); },
                             [&] { return s.Uci({"commit", "firewall"}); },
                             [&] { return s.Reload("firewall"); },
                         });
  if (err) {
    return Error(fmt::format("RemoveOpenWRTFirewall Err: {}", err.message()));
  }
  return {};
}

Result<bool> CheckOpenWRTForwardingRules(const RoutingEnv& env) {
  Steps s(env, env.timeout);
  auto show = s.UciShow("firewall");
  if (show.error) {
    return Error(fmt::format("CheckOpenWRTForwardingRules lan->OrvelNet Err: {}", show.error.message()));
  }
  // A single section touching the device, in either direction, is enough for true; it does not
  // show that both directions exist.
  return !forwardingIndicesTouchingDev(parseUciShow(show.stdoutLines)).empty();
}

// Removes every forwarding that touches the device, not just the surplus ones, so the caller has
// to add the wanted pair again. It commits but does not reload; AddOpenWRTForwardingRules reloads
// after its own commit.
Error CleanDuplicateOpenWRTForwardingRules(const RoutingEnv& env) {
  Steps s(env, 15s);
  auto show = s.UciShow("firewall");
  if (show.error) {
    return Error(fmt::format("CleanDuplicateOpenWRTForwardingRules Err: {}", show.error.message()));
  }
  auto indices = forwardingIndicesTouchingDev(parseUciShow(show.stdoutLines));
  // Highest first, so deleting one section does not shift the indices still to delete.
  std::sort(indices.begin(), indices.end(), std::greater<>());
  // A repeated index would delete a second section, the one that moved into the freed place. With
  // indices 2 and 5, 5 goes first; the other way round, the old 5 would have become 4.
  indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
  for (int i : indices) {
    if (auto err = s.Uci({"delete", fmt::format("firewall.@forwarding[{}]", i)})) {
      return Error(fmt::format("CleanDuplicateOpenWRTForwardingRules Err: {}", err.message()));
    }
  }
  // Without deletions there is nothing to commit.
  if (!indices.empty()) {
    if (auto err = s.Uci({"commit", "firewall"})) {
      return Error(fmt::format("CleanDuplicateOpenWRTForwardingRules Err: {}", err.message()));
    }
  }
  return {};
}

// Clears out existing forwardings first, so repeated calls end with one pair instead of piling up.
// The check, the cleaning and the adding each have a time limit of their own, so the whole call
// can take longer than env.timeout.
Error AddOpenWRTForwardingRules(const RoutingEnv& env) {
  auto exists = CheckOpenWRTForwardingRules(env);
  if (!exists.ok()) {
    return Error(fmt::format("CheckOpenWRTForwardingRules Err: {}", exists.error().message()));
  }
  if (*exists) {
    if (auto err = CleanDuplicateOpenWRTForwardingRules(env)) {
      return Error(fmt::format("CleanDuplicateOpenWRTForwardingRules Err: {}", err.message()));
    }
  }
  Steps s(env, env.timeout);
  // The meaning of [-1] moves during the sequence: after the second add it refers to the
  // device-to-lan section, so each src and dest must stay behind its own add.
  const std::string f = "firewall.@forwarding[-1].";
  auto err = sequence(s, {
                             [&] { return s.Uci({"add", "firewall", "forwarding"}); },
                             [&] { return s.Uci({"set", f + "src=lan"}); },
                             [&] { return s.Uci({"set", f + "dest=" + kDev}); },
                             [&] { return s.Uci({"add", "firewall", "forwarding"}); },
                             [&] { return s.Uci({"set", f + "src=" + kDev}); },
                             [&] { return s.Uci({"set", f + "dest=lan"}); },
                             [&] { return s.Uci({"commit", "firewall"}); },
                             [&] { return s.Reload("firewall"); },
                         });
  if (err) {
    return Error(fmt::format("AddOpenWRTForwardingRules Err: {}", err.message()));
  }
  return {};
}

Result<SubnetMask> calculateSubnetMask(std::string_view cidr) {
  auto fail = [&] { return Error(fmt::format("ParseCIDR failed: invalid CIDR address: {}", cidr)); };
  if (!IsIPv4CIDR(cidr)) {
    return fail();
  }
  auto slash = cidr.find('/');
  auto ip = parseIPv4(cidr.substr(0, slash));
  int bits = 0;
  std::from_chars(cidr.data() + slash + 1, cidr.data() + cidr.size(), bits);
  if (!ip) {
    return fail();
  }
  // /0 needs its own case, since shifting a 32-bit value by 32 is undefined.
  std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  std::array<unsigned, 4> m{mask >> 24, (mask >> 16) & 0xff, (mask >> 8) & 0xff, mask & 0xff};
  return SubnetMask{fmt::format("{}.{}.{}.{}", (*ip)[0] & m[0], (*ip)[1] & m[1], (*ip)[2] & m[2], (*ip)[3] & m[3]),
                    fmt::format("{}.{}.{}.{}", m[0], m[1], m[2], m[3])};
}

// Adds one route section per entry, each with its own time limit, commit and reload. An empty via
// or subnet, or a failing command, ends the call with an error, while routes from earlier entries
// stay committed. An entry that does not parse is logged and skipped.
Error EnableRoutingForOpenWRT(const RoutingConfig& config, const RoutingEnv& env) {
  auto iface = GetLocalInterface(env.net);
  if (!iface.ok()) {
    return Error(fmt::format("GetLocalInterface error:{}", iface.error().message()));
  }
  // Refers into iface, which therefore has to live as long as the loop.
  const std::string& src = iface->Addr;
  for (const auto& r : config.RouterConfig) {
    if (r.Via.empty() || r.Subnet.empty()) {
      return Error("via or Subnet is empty");
    }
    auto v = routeValues(r);
    if (!v) {
      continue;
    }
    Steps s(env, env.timeout);
    const std::string rt = "network.@route[-1].";
    auto err = sequence(s, {
                               [&] { return s.Uci({"add", "network", "route"}); },
                               [&] { return s.Uci({"set", rt + "interface=" + kDev}); },
                               [&] { return s.Uci({"set", rt + "target=" + v->target}); },
                               [&] { return s.Uci({"set", rt + "netmask=" + v->netmask}); },
                               [&] { return s.Uci({"set", rt + "gateway=" + v->gateway}); },
                               [&] { return s.Uci({"set", rt + "source=" + src}); },
                               [&] { return s.Uci({"commit", "network"}); },
                               [&] { return s.Reload("network"); },
                           });
    if (err) {
      return Error(fmt::format("EnableRoutingForOpenWRT error:{}", err.message()));
    }
  }
  return {};
}

// Works entry by entry and keeps going: bad entries and failed commands are logged, and the call
// still returns success. Only a failed lookup of the local interface is returned as an error.
Error DisableRoutingForOpenWRT(const RoutingConfig& config, const RoutingEnv& env) {
  auto iface = GetLocalInterface(env.net);
  if (!iface.ok()) {
    return Error(fmt::format("GetLocalInterface error:{}", iface.error().message()));
  }
  const std::string& src = iface->Addr;
  for (const auto& r : config.RouterConfig) {
    if (r.Via.empty() || r.Subnet.empty()) {
      LOG_WARN("via or Subnet is empty, skip delete route");
      continue;
    }
    auto v = routeValues(r);
    if (!v) {
      continue;
    }
    Steps s(env, 15s);
    // Read again for each entry, because the previous deletion may have shifted the route indices.
    auto show = s.UciShow("network");
    Error err = show.error;
    if (!err) {
      std::optional<int> index;
      for (const auto& sec : parseUciShow(show.stdoutLines)) {
        // An option missing from the section counts as a mismatch, so a half-written route is left
        // alone.
        auto is = [&](const char* opt, const std::string& want) {
          auto it = sec.options.find(opt);
          return it != sec.options.end() && it->second == want;
        };
        // All five values must agree, which spares routes the user made to the same target. The
        // source is the current local address, so a route written while the host had a different
        // address does not match.
        if (sec.type == "route" && is("interface", kDev) && is("target", v->target) && is("netmask", v->netmask) &&
            is("gateway", v->gateway) && is("source", src)) {
          index = sec.index;
          break;
        }
      }
      if (index) {
        err = sequence(s, {
                              [&] { return s.Uci({"delete", fmt::format("network.@route[{}]", *index)}); },
                              [&] { return s.Uci({"commit", "network"}); },
                              [&] { return s.Reload("network"); },
                          });
      }
    }
    if (err) {
      LOG_ERROR("DisableRoutingForOpenWRT error:{}", err.message());
    } else {
      LOG_INFO("Successfully deleted route for subnet {} via {}", r.Subnet, r.Via);
    }
  }
  return {};
}

}  // namespace orvel::host
