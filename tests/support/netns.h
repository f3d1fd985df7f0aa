#pragma once
// Network namespaces for tests: test bodies run on a thread of their own inside a fresh or a
// named namespace, and the host-network set-up and iptables/route dumps the routing tests
// compare.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/command_runner.h"

namespace orvel::testing {

// Moves the calling thread into the named namespace (/run/netns/NAME); sockets it makes and
// threads it starts stay there. Empty when it did, otherwise why not.
inline std::string EnterNetns(const std::string& name) {
  int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
    std::string why = "cannot enter namespace " + name + ": " + std::strerror(errno);
    if (fd >= 0) {
      ::close(fd);
    }
    return why;
  }
  ::close(fd);
  return "";
}

// InNetns's name for a namespace of the body's own.
inline const std::string kFreshNetns;

// Runs fn on a thread of its own inside the named namespace, or with kFreshNetns inside a
// fresh one (unshare(2) on that thread; the kernel deletes it when the thread ends). The host
// functions, the commands they start and the threads those start all see only that
// namespace. Empty when fn ran; otherwise why the namespace could not be had.
template <class F>
std::string InNetns(const std::string& name, F&& fn) {
  std::string why;
  std::exception_ptr failure;
  std::thread t([&] {
    if (name.empty()) {
      if (::geteuid() != 0) {
        why = "needs root for network namespaces";
        return;
      }
      if (::unshare(CLONE_NEWNET) != 0) {
        why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
        return;
      }
    } else if (why = EnterNetns(name); !why.empty()) {
      return;
    }
    try {
      fn();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  t.join();
  if (failure) {
    std::rethrow_exception(failure);
  }
  return why;
}

inline host::CommandResult Sh(const std::vector<std::string>& argv) {
  host::CommandSpec spec;
  spec.argv = argv;
  spec.timeout = std::chrono::seconds(20);
  return host::SystemRunner()->Run(spec);
}

// Must succeed; records a test failure otherwise.
inline void Must(const std::vector<std::string>& argv) {
  auto r = Sh(argv);
  std::string text;
  for (const auto& w : argv) {
    text += w + " ";
  }
  EXPECT_FALSE(r.error) << text << ": " << r.error.message();
}

// iptables-save without comments and packet counters, so two dumps compare as rule sets.
// prefix runs it elsewhere ({"ip", "netns", "exec", NS}).
inline std::vector<std::string> Prefixed(std::vector<std::string> prefix, const std::vector<std::string>& argv) {
  prefix.insert(prefix.end(), argv.begin(), argv.end());
  return prefix;
}

inline std::string IptablesDump(const std::vector<std::string>& prefix = {}) {
  auto out = Sh(Prefixed(prefix, {"iptables-save"})).Output();
  std::istringstream in(out);
  std::string line, kept;
  static const std::regex counters(R"(\[\d+:\d+\])");
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') {
      continue;
    }
    kept += std::regex_replace(line, counters, "") + "\n";
  }
  return kept;
}

inline std::string Routes(const std::vector<std::string>& prefix = {}) {
  return Sh(Prefixed(prefix, {"ip", "route", "show"})).Output();
}

// How many lines of text equal line (trailing blanks aside: ip prints one after some routes).
inline int CountLines(const std::string& text, std::string line) {
  auto trim = [](std::string& s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\r')) {
      s.pop_back();
    }
  };
  trim(line);
  std::istringstream in(text);
  std::string l;
  int n = 0;
  while (std::getline(in, l)) {
    trim(l);
    n += l == line ? 1 : 0;
  }
  return n;
}

// The virtual device as the core makes it: a TAP device held open by this process (so its
// link is up), removed when the object goes. Made on the calling thread's namespace.
class TapDevice {
 public:
  explicit TapDevice(const std::string& name) {
    fd_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd_ < 0) {
      ADD_FAILURE() << "open /dev/net/tun: " << std::strerror(errno);
      return;
    }
    ifreq ifr{};
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd_, TUNSETIFF, &ifr) != 0) {
      ADD_FAILURE() << "TUNSETIFF " << name << ": " << std::strerror(errno);
    }
  }
  ~TapDevice() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  TapDevice(const TapDevice&) = delete;
  TapDevice& operator=(const TapDevice&) = delete;

 private:
  int fd_ = -1;
};

// The lab's LAN: lan0 (a veth) with lanAddr and the default route, a second LAN lan2
// 192.168.88.2/24, and the virtual device OrvelNet 10.77.0.2/24. The filter and nat tables
// exist, as on any real host (iptables-nft creates them on first use).
inline std::unique_ptr<TapDevice> MakeHostNetwork(const std::string& lanAddr = "192.168.77.2/24",
                                                  const std::string& gateway = "192.168.77.1") {
  Must({"ip", "link", "set", "lo", "up"});
  for (const char* lan : {"lan0", "lan2"}) {
    Must({"ip", "link", "add", lan, "type", "veth", "peer", "name", std::string(lan) + "p"});
    Must({"ip", "link", "set", std::string(lan) + "p", "up"});
  }
  Must({"ip", "addr", "add", lanAddr, "dev", "lan0"});
  Must({"ip", "link", "set", "lan0", "up"});
  Must({"ip", "route", "add", "default", "via", gateway, "dev", "lan0"});
  Must({"ip", "addr", "add", "192.168.88.2/24", "dev", "lan2"});
  Must({"ip", "link", "set", "lan2", "up"});
  auto tap = std::make_unique<TapDevice>("OrvelNet");
  Must({"ip", "addr", "add", "10.77.0.2/24", "dev", "OrvelNet"});
  Must({"ip", "link", "set", "OrvelNet", "up"});
  for (const char* table : {"filter", "nat"}) {
    Sh({"iptables", "-t", table, "-A", table == std::string("nat") ? "POSTROUTING" : "INPUT", "-s", "192.0.2.1",
        "-j", "ACCEPT"});
    Sh({"iptables", "-t", table, "-D", table == std::string("nat") ? "POSTROUTING" : "INPUT", "-s", "192.0.2.1",
        "-j", "ACCEPT"});
  }
  return tap;
}

// Passes every command to the real runner, remembering each (words joined by blanks); programs
// named in rename run under another name (a missing one, to play a host without the tool).
class RecordingRunner : public host::CommandRunner {
 public:
  explicit RecordingRunner(std::map<std::string, std::string> rename = {}) : rename_(std::move(rename)) {}
  host::CommandResult Run(const host::CommandSpec& spec) override {
    std::string text;
    for (const auto& w : spec.argv) {
      text += (text.empty() ? "" : " ") + w;
    }
    {
      std::lock_guard lock(mu_);
      calls_.push_back(text);
    }
    auto s = spec;
    if (auto it = rename_.find(s.argv[0]); it != rename_.end()) {
      s.argv[0] = it->second;
    }
    return host::SystemRunner()->Run(s);
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Calls whose text begins with prefix.
  int Count(const std::string& prefix) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& c : calls_) {
      n += c.rfind(prefix, 0) == 0 ? 1 : 0;
    }
    return n;
  }

 private:
  std::map<std::string, std::string> rename_;
  mutable std::mutex mu_;  // guards below
  std::vector<std::string> calls_;
};

}  // namespace orvel::testing
