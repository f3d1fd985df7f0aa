#pragma once
// A sandbox for name look-ups: a child process in fresh mount and network namespaces, where
// /etc/hosts, /etc/resolv.conf and /etc/nsswitch.conf are the test's own and lo is up, and a
// small DNS responder to run in it on 127.0.0.1:53. The namespaces end with the child.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/resolve.h"
#include "support/temp_dir.h"

namespace orvel::net::testing {

// A DNS server on 127.0.0.1:53 answering A and AAAA from a table: NXDOMAIN for unknown names,
// an empty answer for a known name without records of the asked type. Silent drops every query.
class DnsResponder {
 public:
  struct Records {
    std::vector<std::string> a;
    std::vector<std::string> aaaa;
  };

  DnsResponder(std::map<std::string, Records> zone, bool silent) : zone_(std::move(zone)), silent_(silent) {}
  ~DnsResponder() {
    stop_ = true;
    if (thread_.joinable()) {
      thread_.join();
    }
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }

  std::string Start() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      return std::string("dns bind: ") + std::strerror(errno);
    }
    thread_ = std::thread([this] { serve(); });
    return "";
  }

  // Blocks until n queries have arrived.
  void WaitForQueries(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return queries_ >= n; });
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) {
        continue;
      }
      unsigned char q[512];
      sockaddr_storage from{};
      socklen_t fromLen = sizeof from;
      ssize_t n = ::recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n < 12) {
        continue;
      }
      {
        std::lock_guard lock(mu_);
        ++queries_;
      }
      cv_.notify_all();
      if (silent_) {
        continue;
      }
      auto reply = answer(q, static_cast<std::size_t>(n));
      if (!reply.empty()) {
        ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
      }
    }
  }

  std::vector<unsigned char> answer(const unsigned char* q, std::size_t n) const {
    std::size_t pos = 12;
    std::string name;
    while (pos < n && q[pos] != 0) {
      std::size_t len = q[pos];
      if (len > 63 || pos + 1 + len > n) {
        return {};
      }
      if (!name.empty()) {
        name += '.';
      }
      for (std::size_t i = 0; i < len; ++i) {
        name += static_cast<char>(std::tolower(q[pos + 1 + i]));
      }
      pos += 1 + len;
    }
    if (pos + 5 > n) {
      return {};
    }
    pos += 1;  // the root label
    const int qtype = (q[pos] << 8) | q[pos + 1];
    pos += 4;  // type and class
    std::vector<unsigned char> r(q, q + pos);
    r[2] = 0x81;  // QR, RD
    r[3] = 0x80;  // RA, NOERROR
    r[6] = r[7] = r[8] = r[9] = r[10] = r[11] = 0;
    auto it = zone_.find(name);
    if (it == zone_.end()) {
      r[3] |= 3;  // NXDOMAIN
      return r;
    }
    const auto& list = qtype == 1 ? it->second.a : qtype == 28 ? it->second.aaaa : std::vector<std::string>{};
    for (const auto& addr : list) {
      unsigned char raw[16];
      const int family = qtype == 1 ? AF_INET : AF_INET6;
      const std::size_t len = qtype == 1 ? 4 : 16;
      ::inet_pton(family, addr.c_str(), raw);
      const unsigned char rr[] = {0xc0, 0x0c, 0, static_cast<unsigned char>(qtype), 0, 1, 0, 0, 0, 60, 0,
                                  static_cast<unsigned char>(len)};
      r.insert(r.end(), rr, rr + sizeof rr);
      r.insert(r.end(), raw, raw + len);
      ++r[7];
    }
    return r;
  }

  std::map<std::string, Records> zone_;
  bool silent_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;  // guards below
  std::condition_variable cv_;
  int queries_ = 0;
};

struct Sandbox {
  std::string hosts;
  std::string resolvConf = "nameserver 127.0.0.1\n";
  // Asks for DNS before the files: c-ares would follow it unless told the order.
  std::string nsswitch = "hosts: dns files\n";
};

inline std::string bringLoopbackUp() {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  std::string why = ok ? "" : std::string("lo up: ") + std::strerror(errno);
  if (s >= 0) {
    ::close(s);
  }
  return why;
}

// Runs body in a child inside the sandbox and returns what it returned; "skip: ..." when
// the sandbox cannot be made here.
inline std::string InSandbox(const Sandbox& box, const std::function<std::string()>& body) {
  if (::geteuid() != 0) {
    return "skip: needs root for mount and network namespaces";
  }
  orvel::testing::TempDir dir;
  const std::vector<std::pair<std::string, std::string>> files = {
      {"/etc/hosts", box.hosts}, {"/etc/resolv.conf", box.resolvConf}, {"/etc/nsswitch.conf", box.nsswitch}};
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::ofstream(dir / std::to_string(i)) << files[i].second;
  }
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    return std::string("skip: pipe: ") + std::strerror(errno);
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipeFds[0]);
    std::string out;
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
      out = std::string("skip: unshare: ") + std::strerror(errno);
    } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      out = std::string("skip: make / private: ") + std::strerror(errno);
    } else {
      for (std::size_t i = 0; i < files.size() && out.empty(); ++i) {
        if (!std::filesystem::exists(files[i].first)) {
          std::ofstream(files[i].first).flush();  // a bind needs something to cover
        }
        if (::mount((dir / std::to_string(i)).c_str(), files[i].first.c_str(), nullptr, MS_BIND, nullptr) != 0) {
          out = "skip: bind " + files[i].first + ": " + std::strerror(errno);
        }
      }
      if (out.empty()) {
        if (auto why = bringLoopbackUp(); !why.empty()) {
          out = "skip: " + why;
        } else {
          out = body();
        }
      }
    }
    [[maybe_unused]] auto w = ::write(pipeFds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "child failed with status " + std::to_string(status);
  }
  return out;
}

// "10.0.0.1:80 [fd00::1]:80" or "error: <message>".
inline std::string Text(const Result<std::vector<Endpoint>>& r) {
  if (!r.ok()) {
    return "error: " + r.error().message();
  }
  std::string out;
  for (const auto& e : *r) {
    out += (out.empty() ? "" : " ") + e.ToString();
  }
  return out;
}

}  // namespace orvel::net::testing

#define SKIP_IF_SANDBOX_MISSING(got)            \
  if ((got).rfind("skip: ", 0) == 0) {          \
    GTEST_SKIP() << (got).substr(6);            \
  }
