#pragma once
// A hostile UPnP "device" for port-mapping tests: in a namespace the test made, it answers
// every M-SEARCH with the LOCATIONs it is given and serves small HTTP documents by path (a
// device description, or an endless body). With no LOCATIONs it is only an HTTP listener that
// records who reached it (a stand-in for the daemon's API on this host). It runs on a thread
// of its own inside the namespace; the destructor stops and joins it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/netns.h"

namespace orvel::testing {

struct RogueOptions {
  std::vector<std::string> locations;         // answered to each M-SEARCH (none: no SSDP at all)
  std::map<std::string, std::string> pages;   // path -> body served with a Content-Length
  std::string endlessPath;                    // this path streams a body without length or end
  long long endlessLimit = 150LL * 1024 * 1024;  // ...up to this many bytes
  int httpPort = 8080;
};

class RogueDevice {
 public:
  RogueDevice(std::string ns, RogueOptions o) : ns_(std::move(ns)), o_(std::move(o)) {
    std::atomic<int> ready{0};
    thread_ = std::thread([this, &ready] { run(ready); });
    while (ready.load() == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ok_ = ready.load() > 0;
  }
  ~RogueDevice() {
    stop_ = true;
    thread_.join();
  }
  RogueDevice(const RogueDevice&) = delete;
  RogueDevice& operator=(const RogueDevice&) = delete;

  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  int searches() const { return searches_.load(); }
  long long endlessBytes() const { return endlessBytes_.load(); }
  // The request lines received, in order.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void run(std::atomic<int>& ready) {
    if (why_ = EnterNetns(ns_); !why_.empty()) {
      ready = -1;
      return;
    }
    int udp = -1;
    if (!o_.locations.empty()) {
      udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      int on = 1;
      ::setsockopt(udp, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(1900);
      ip_mreq m{};
      ::inet_pton(AF_INET, "239.255.255.250", &m.imr_multiaddr);
      if (::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
          ::setsockopt(udp, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) {
        why_ = std::string("ssdp socket: ") + std::strerror(errno);
        ::close(udp);
        ready = -1;
        return;
      }
    }
    int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(tcp, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(o_.httpPort));
    if (::bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(tcp, 16) != 0) {
      why_ = std::string("http socket: ") + std::strerror(errno);
      ::close(tcp);
      if (udp >= 0) {
        ::close(udp);
      }
      ready = -1;
      return;
    }
    ready = 1;
    while (!stop_) {
      pollfd p[2] = {{tcp, POLLIN, 0}, {udp, POLLIN, 0}};
      if (::poll(p, udp >= 0 ? 2 : 1, 100) <= 0) {
        continue;
      }
      if (udp >= 0 && (p[1].revents & POLLIN) != 0) {
        answer(udp);
      }
      if ((p[0].revents & POLLIN) != 0) {
        int c = ::accept4(tcp, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          serve(c);
          ::close(c);
        }
      }
    }
    ::close(tcp);
    if (udp >= 0) {
      ::close(udp);
    }
  }

  void answer(int udp) {
    char buf[2048];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(udp, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0 || std::string(buf, static_cast<size_t>(n)).rfind("M-SEARCH", 0) != 0) {
      return;
    }
    ++searches_;
    int i = 0;
    for (const auto& loc : o_.locations) {
      std::string reply =
          "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: urn:schemas-upnp-org:service:WANIPConnection:1\r\n"
          "USN: uuid:rogue-" + std::to_string(i++) + "::urn:schemas-upnp-org:service:WANIPConnection:1\r\nEXT:\r\n"
          "SERVER: rogue/1 UPnP/1.1\r\nLOCATION: " + loc + "\r\n\r\n";
      ::sendto(udp, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  void serve(int c) {
    timeval tv{2, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) {
        break;
      }
      req.append(buf, static_cast<size_t>(n));
    }
    auto line = req.substr(0, req.find("\r\n"));
    {
      std::lock_guard lock(mu_);
      requests_.push_back(line);
    }
    auto sp1 = line.find(' ');
    auto sp2 = line.find(' ', sp1 + 1);
    std::string path = sp1 == std::string::npos ? "" : line.substr(sp1 + 1, sp2 - sp1 - 1);
    if (!o_.endlessPath.empty() && path == o_.endlessPath) {
      std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nConnection: close\r\n\r\n";
      ::send(c, head.data(), head.size(), MSG_NOSIGNAL);
      std::string chunk(64 * 1024, 'x');
      while (!stop_ && endlessBytes_.load() < o_.endlessLimit) {
        ssize_t n = ::send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n <= 0) {
          break;  // the client closed (or stopped reading for 2 s)
        }
        endlessBytes_ += n;
      }
      return;
    }
    auto page = o_.pages.find(path);
    std::string reply = page == o_.pages.end()
                            ? std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                            : "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " +
                                  std::to_string(page->second.size()) + "\r\nConnection: close\r\n\r\n" + page->second;
    ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
  }

  std::string ns_;
  RogueOptions o_;
  std::string why_;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> searches_{0};
  std::atomic<long long> endlessBytes_{0};
  mutable std::mutex mu_;  // guards below
  std::vector<std::string> requests_;
  std::thread thread_;
};

// A root description with one WANIPConnection:1 service whose control URL is controlURL
// (absolute, or relative to urlBase when that is given).
inline std::string RogueDescription(const std::string& controlURL, const std::string& urlBase = "") {
  return "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">" +
         (urlBase.empty() ? std::string() : "<URLBase>" + urlBase + "</URLBase>") +
         "<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType><deviceList><device>"
         "<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType><deviceList><device>"
         "<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType><serviceList><service>"
         "<serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
         "<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId><SCPDURL>/scpd.xml</SCPDURL>"
         "<controlURL>" + controlURL + "</controlURL><eventSubURL>/evt</eventSubURL>"
         "</service></serviceList></device></deviceList></device></deviceList></device></root>\n";
}

}  // namespace orvel::testing
