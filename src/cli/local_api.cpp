#include "cli/local_api.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace orvel::cli {

namespace {

// Tries to listen on the port like the daemon does; errno of the first failing step, 0 when
// the port is free.
int tryListen(int family, int port) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return errno;
  }
  // Connections of a stopped daemon linger in TIME_WAIT for a minute; they must not make
  // the port look taken. A live listener still makes bind fail.
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  int rc = 0;
  if (family == AF_INET6) {
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_any;
    sa.sin6_port = htons(static_cast<uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } else {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  int e = rc == 0 && ::listen(fd, 1) == 0 ? 0 : errno;
  ::close(fd);
  return e;
}

}  // namespace

Result<bool> CheckPort(int port) {
  // Like the daemon's wildcard listener: IPv6 "::" with IPv4 mapped in, so either family
  // holding the port counts; a host without IPv6 is asked over IPv4 alone.
  int e = tryListen(AF_INET6, port);
  if (e == EAFNOSUPPORT || e == EADDRNOTAVAIL || e == EPROTONOSUPPORT) {
    e = tryListen(AF_INET, port);
  }
  if (e != 0) {
    return Error(fmt::format("listen tcp :{}: bind: {}", port, std::strerror(e)));
  }
  return true;
}

std::string LocalURL(const std::string& path) { return fmt::format("http://127.0.0.1:{}{}", kApiPort, path); }
std::string LocalhostURL(const std::string& path) { return fmt::format("http://localhost:{}{}", kApiPort, path); }

Result<cloud::R> ApiGet(const std::string& url, std::chrono::milliseconds limit) {
  return cloud::BytesToR(cloud::httpx::GetWithTimeout(url, limit));
}

Result<cloud::R> ApiPostForm(const std::string& url, const cloud::httpx::Form& form, std::chrono::milliseconds limit) {
  return cloud::BytesToR(cloud::httpx::PostFormWithTimeout(url, form, limit));
}

Result<json::JSONObject> ApiGetObject(const std::string& url, std::chrono::milliseconds limit) {
  auto body = cloud::httpx::GetWithTimeout(url, limit);
  if (!body.ok()) {
    return body.error();
  }
  return json::ParseObject(body.value());
}

}  // namespace orvel::cli
