#pragma once
// Plain sockets for the API server scenarios: connections opened inside a chosen network
// namespace (from a given source address), raw requests, and reading the answer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "support/netns.h"

namespace orvel::testing {

// A connected TCP socket to to:port from source (any when empty), -1 on failure.
inline int ConnectIPv4(const std::string& to, int port, const std::string& source = "") {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  if (!source.empty()) {
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &src.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, to.c_str(), &dst.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool SendText(int fd, const std::string& text) {
  std::size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
    if (n <= 0) {
      return false;
    }
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Everything until the peer closes or limit passes.
inline std::string ReadAll(int fd, std::chrono::milliseconds limit) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      break;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      break;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// True when the peer has closed (or reset) the connection within limit.
inline bool ClosedWithin(int fd, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return false;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      return false;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      return true;
    }
  }
}

// The status code of a raw HTTP answer (0 when there is none).
inline int StatusOf(const std::string& answer) {
  if (answer.rfind("HTTP/1.", 0) != 0 || answer.size() < 12) {
    return 0;
  }
  return std::atoi(answer.substr(9, 3).c_str());
}

// The body of a raw HTTP answer.
inline std::string BodyOf(const std::string& answer) {
  auto pos = answer.find("\r\n\r\n");
  return pos == std::string::npos ? "" : answer.substr(pos + 4);
}

// One request on a fresh connection; the raw answer ("" when the connection failed).
inline std::string Exchange(const std::string& to, int port, const std::string& request, const std::string& source = "",
                            std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  int fd = ConnectIPv4(to, port, source);
  if (fd < 0) {
    return "";
  }
  std::string out = SendText(fd, request) ? ReadAll(fd, limit) : "";
  ::close(fd);
  return out;
}

}  // namespace orvel::testing
