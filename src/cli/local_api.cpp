#include "cli/local_api.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace orvel::cli {

Result<bool> CheckPort(int port) {
  // Like a wildcard listener: IPv6 "::" with IPv4 mapped in, so either family holding the
  // port counts.
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return Error(fmt::format("socket: {}", std::strerror(errno)));
  }
  int off = 0;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = in6addr_any;
  sa.sin6_port = htons(static_cast<uint16_t>(port));
  bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd, 1) == 0;
  int e = errno;
  ::close(fd);
  if (!free) {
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
