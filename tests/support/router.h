#pragma once
// A home router for port-mapping tests: Debian's miniupnpd (UPnP IGD and NAT-PMP) in a network
// namespace of its own, its LAN side on a veth whose other end is in the client's namespace,
// its WAN side on a veth to a third, isolated namespace (miniupnpd refuses private WAN
// addresses, so the WAN gets 100.128.0.1, which no packet is ever sent to). Everything made
// here is removed in the destructor: miniupnpd is stopped by its PID, the namespaces deleted.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/command_runner.h"
#include "support/netns.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace orvel::testing {

// How many times what occurs in text (log lines, listings).
inline int Occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size())) {
    ++n;
  }
  return n;
}

// The number of M-SEARCH datagrams (UDP to 239.255.255.250:1900) a namespace has sent since
// WatchSsdp: an nftables counter in the namespace's output path.
inline void WatchSsdp(const std::string& ns) {
  Sh({"ip", "netns", "exec", ns, "nft", "add", "table", "inet", "ssdpwatch"});
  Sh({"ip", "netns", "exec", ns, "nft", "add", "chain", "inet", "ssdpwatch", "out",
           "{ type filter hook output priority 0 ; policy accept ; }"});
  Sh({"ip", "netns", "exec", ns, "nft", "add", "rule", "inet", "ssdpwatch", "out", "ip", "daddr",
           "239.255.255.250", "udp", "dport", "1900", "counter"});
}
inline int SsdpSearches(const std::string& ns) {
  auto out = Sh({"ip", "netns", "exec", ns, "nft", "list", "chain", "inet", "ssdpwatch", "out"}).Output();
  std::smatch m;
  static const std::regex counter(R"(counter packets (\d+))");
  return std::regex_search(out, m, counter) ? std::stoi(m[1]) : -1;
}

struct RouterOptions {
  bool natpmp = true;  // answer NAT-PMP (off: port 5351 closed, the client is refused)
  // The WAN address; a private one makes miniupnpd refuse every mapping ("network failure").
  std::string wan = "100.128.0.1/24";
};

class Router {
 public:
  using Options = RouterOptions;

  // Makes the router and WAN namespaces; moves lanIf out of clientNs into the router and gives
  // it lanAddr (CIDR). Null with a reason when this machine cannot do it.
  static std::unique_ptr<Router> Create(const std::string& clientNs, const std::string& lanIf,
                                        const std::string& lanAddr, std::string& why) {
    if (::geteuid() != 0) {
      why = "needs root for network namespaces";
      return nullptr;
    }
    if (::access("/usr/sbin/miniupnpd", X_OK) != 0 || ::access("/usr/sbin/nft", X_OK) != 0) {
      why = "needs miniupnpd-nftables and nftables (scripts/setup-deps)";
      return nullptr;
    }
    std::unique_ptr<Router> r(new Router());
    if (!r->setUp(clientNs, lanIf, lanAddr, why)) {
      return nullptr;
    }
    return r;
  }

  ~Router() {
    Stop();
    for (const auto& h : hosts_) {
      Sh({"ip", "netns", "del", h});
    }
    Sh({"ip", "netns", "del", ns_});
    Sh({"ip", "netns", "del", wan_});
  }

  const std::string& ns() const { return ns_; }

  // Starts miniupnpd; false when it did not come up.
  bool Start(RouterOptions o = RouterOptions()) {
    Stop();
    Sh({"ip", "-n", ns_, "addr", "flush", "dev", "wan0"});
    Sh({"ip", "-n", ns_, "addr", "add", o.wan, "dev", "wan0"});
    std::string net = subnet_;
    std::ostringstream conf;
    conf << "ext_ifname=wan0\nlistening_ip=" << lanIf_ << "\nhttp_port=5555\nenable_natpmp="
         << (o.natpmp ? "yes" : "no") << "\nenable_upnp=yes\nsecure_mode=no\nsystem_uptime=no\nipv6_disable=yes\n"
         << "notify_interval=60\nuuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b\nforce_igd_desc_v1=yes\n"
         << "lease_file=" << (dir_ / "leases") << "\nallow 1024-65535 " << net << " 1024-65535\n"
         << "deny 0-65535 0.0.0.0/0 0-65535\n";
    WriteFile(dir_ / "miniupnpd.conf", conf.str());
    pid_t pid = ::fork();
    if (pid == 0) {
      int fd = ::open((dir_ / "miniupnpd.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
      std::string confPath = dir_ / "miniupnpd.conf";
      std::string pidPath = dir_ / "miniupnpd.pid";
      ::execlp("ip", "ip", "netns", "exec", ns_.c_str(), "/usr/sbin/miniupnpd", "-f", confPath.c_str(), "-d", "-P",
               pidPath.c_str(), nullptr);
      ::_exit(127);
    }
    pid_ = pid;
    // Up once its HTTP port listens.
    return WaitUntil(
        [&] {
          auto out = Sh({"ip", "netns", "exec", ns_, "ss", "-Hltn", "sport = :5555"}).Output();
          return out.find("5555") != std::string::npos;
        },
        std::chrono::seconds(20), std::chrono::milliseconds(100));
  }

  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      for (int i = 0; i < 50; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
          pid_ = 0;
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = 0;
    }
  }

  // Drops every NAT-PMP request on the router: the client gets no answer at all.
  void DropNatPmp() {
    Sh({"ip", "netns", "exec", ns_, "nft", "add", "table", "inet", "natpmpdrop"});
    Sh({"ip", "netns", "exec", ns_, "nft", "add", "chain", "inet", "natpmpdrop", "in",
             "{ type filter hook input priority -10 ; policy accept ; }"});
    Sh({"ip", "netns", "exec", ns_, "nft", "add", "rule", "inet", "natpmpdrop", "in", "udp", "dport", "5351",
             "drop"});
  }

  // Another host on the router's LAN (cidr, default route via the router) in a namespace of
  // its own, which the destructor deletes; its name, or "" with why. The first call puts the
  // LAN side on a bridge, so call it before Start.
  std::string AddLanHost(const std::string& cidr, std::string& why) {
    if (!bridged_) {
      for (const auto& s : std::vector<std::vector<std::string>>{
               {"ip", "-n", ns_, "link", "add", "br0", "type", "bridge", "mcast_snooping", "0"},
               {"ip", "-n", ns_, "addr", "del", lanAddr_, "dev", lanIf_},
               {"ip", "-n", ns_, "link", "set", lanIf_, "master", "br0"},
               {"ip", "-n", ns_, "addr", "add", lanAddr_, "dev", "br0"},
               {"ip", "-n", ns_, "link", "set", "br0", "up"},
               // Where br_netfilter is loaded, frames between LAN hosts pass the forward
               // hook, whose policy drops: the LAN itself is not the router's to filter.
               {"ip", "netns", "exec", ns_, "nft", "insert", "rule", "inet", "filter", "forward", "iifname", "br0",
                "oifname", "br0", "accept"}}) {
        if (auto r = Sh(s); r.error) {
          why = "bridge set-up failed: " + s[3] + " " + r.Output();
          return "";
        }
      }
      lanIf_ = "br0";
      bridged_ = true;
    }
    std::string host = ns_ + "-h" + std::to_string(hosts_.size());
    std::string port = "lh" + std::to_string(hosts_.size());
    if (Sh({"ip", "netns", "add", host}).error) {
      why = "cannot create a network namespace";
      return "";
    }
    hosts_.push_back(host);
    for (const auto& s : std::vector<std::vector<std::string>>{
             {"ip", "-n", host, "link", "set", "lo", "up"},
             {"ip", "-n", ns_, "link", "add", port, "type", "veth", "peer", "name", "eth0", "netns", host},
             {"ip", "-n", ns_, "link", "set", port, "master", "br0"},
             {"ip", "-n", ns_, "link", "set", port, "up"},
             {"ip", "-n", host, "addr", "add", cidr, "dev", "eth0"},
             {"ip", "-n", host, "link", "set", "eth0", "up"},
             {"ip", "-n", host, "route", "add", "default", "via", lanAddr_.substr(0, lanAddr_.find('/'))}}) {
      if (auto r = Sh(s); r.error) {
        why = "LAN host set-up failed: " + s[3] + " " + r.Output();
        return "";
      }
    }
    return host;
  }

  // Counts the NAT-PMP requests reaching the router, and among them the TCP mapping requests
  // with a lifetime (adds; a delete has lifetime 0). Runs before DropNatPmp's rule.
  void WatchNatPmp() {
    Sh({"ip", "netns", "exec", ns_, "nft", "add", "table", "inet", "natpmpwatch"});
    Sh({"ip", "netns", "exec", ns_, "nft", "add", "chain", "inet", "natpmpwatch", "in",
        "{ type filter hook input priority -20 ; policy accept ; }"});
    Sh({"ip", "netns", "exec", ns_, "nft", "add", "rule", "inet", "natpmpwatch", "in", "udp", "dport", "5351",
        "counter"});
    // UDP payload: version (byte 0), opcode 2 = TCP (byte 1), ..., lifetime (bytes 8-11).
    Sh({"ip", "netns", "exec", ns_, "nft", "add", "rule", "inet", "natpmpwatch", "in", "udp", "dport", "5351",
        "@th,72,8", "2", "@th,128,32", "!=", "0", "counter"});
  }
  // {all requests, TCP adds} since WatchNatPmp.
  std::pair<int, int> NatPmpRequests() const {
    auto out = Sh({"ip", "netns", "exec", ns_, "nft", "list", "chain", "inet", "natpmpwatch", "in"}).Output();
    static const std::regex counter(R"(counter packets (\d+))");
    std::vector<int> n;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), counter); it != std::sregex_iterator(); ++it) {
      n.push_back(std::stoi((*it)[1]));
    }
    return n.size() == 2 ? std::pair<int, int>{n[0], n[1]} : std::pair<int, int>{-1, -1};
  }

  // miniupnpd's lease file: one "PROTO:EXT:CLIENT:INT:EXPIRY:DESC" line per mapping.
  std::string Leases() const { return ReadFile(dir_ / "leases"); }
  // True when the lease file holds a mapping of port (external and internal) for proto.
  bool Mapped(const std::string& proto, int port, const std::string& client) const {
    std::string want = proto + ":" + std::to_string(port) + ":" + client + ":" + std::to_string(port) + ":";
    std::istringstream in(Leases());
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(want, 0) == 0) {
        return true;
      }
    }
    return false;
  }
  // The description of that mapping ("" when none).
  std::string Description(const std::string& proto, int port, const std::string& client) const {
    std::string want = proto + ":" + std::to_string(port) + ":" + client + ":" + std::to_string(port) + ":";
    std::istringstream in(Leases());
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(want, 0) == 0) {
        auto rest = line.substr(want.size());
        auto colon = rest.find(':');
        return colon == std::string::npos ? "" : rest.substr(colon + 1);
      }
    }
    return "";
  }
  // The dnat rules miniupnpd keeps in its nftables chain.
  std::string NatChain() const {
    return Sh({"ip", "netns", "exec", ns_, "nft", "list", "chain", "inet", "filter", "prerouting_miniupnpd"})
        .Output();
  }
  std::string Log() const { return ReadFile(dir_ / "miniupnpd.log"); }

 private:
  Router() {
    static int n = 0;
    std::string id = std::to_string(::getpid()) + "-" + std::to_string(n++);
    ns_ = "orvel-rt-" + id;
    wan_ = "orvel-wan-" + id;
  }

  bool setUp(const std::string& clientNs, const std::string& lanIf, const std::string& lanAddr, std::string& why) {
    lanIf_ = lanIf;
    lanAddr_ = lanAddr;
    auto slash = lanAddr.find('/');
    auto ip = lanAddr.substr(0, slash);
    subnet_ = ip.substr(0, ip.rfind('.')) + ".0" + lanAddr.substr(slash);
    if (Sh({"ip", "netns", "add", ns_}).error || Sh({"ip", "netns", "add", wan_}).error) {
      why = "cannot create a network namespace";
      return false;
    }
    std::vector<std::vector<std::string>> steps = {
        {"ip", "-n", ns_, "link", "set", "lo", "up"},
        {"ip", "-n", wan_, "link", "set", "lo", "up"},
        {"ip", "-n", clientNs, "link", "set", lanIf, "netns", ns_},
        {"ip", "-n", ns_, "addr", "add", lanAddr, "dev", lanIf},
        {"ip", "-n", ns_, "link", "set", lanIf, "up"},
        {"ip", "link", "add", "wan0", "netns", ns_, "type", "veth", "peer", "name", "wan1", "netns", wan_},
        {"ip", "-n", wan_, "addr", "add", "100.128.0.2/24", "dev", "wan1"},
        {"ip", "-n", ns_, "link", "set", "wan0", "up"},
        {"ip", "-n", wan_, "link", "set", "wan1", "up"},
        {"ip", "netns", "exec", ns_, "sysctl", "-qw", "net.ipv4.ip_forward=1"},
    };
    for (const auto& s : steps) {
      if (auto r = Sh(s); r.error) {
        why = "router set-up failed: " + s[3] + " " + r.error.message();
        return false;
      }
    }
    // The chains miniupnpd 2.3.1 expects (its default names).
    WriteFile(dir_ / "skeleton.nft", R"(table inet filter {
  chain forward { type filter hook forward priority 0; policy drop; jump miniupnpd; }
  chain miniupnpd { }
  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }
  chain postrouting { type nat hook postrouting priority 100; policy accept; jump postrouting_miniupnpd; }
  chain prerouting_miniupnpd { }
  chain postrouting_miniupnpd { }
}
)");
    if (auto r = Sh({"ip", "netns", "exec", ns_, "nft", "-f", dir_ / "skeleton.nft"}); r.error) {
      why = "nft skeleton: " + r.error.message() + r.Output();
      return false;
    }
    return true;
  }

  TempDir dir_;
  std::string ns_, wan_, lanIf_, lanAddr_, subnet_;
  bool bridged_ = false;
  std::vector<std::string> hosts_;  // namespaces of AddLanHost
  pid_t pid_ = 0;
};

}  // namespace orvel::testing
