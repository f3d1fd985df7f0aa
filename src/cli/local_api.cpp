#include "cli/local_api.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "log/log.h"
#include "util/host_paths.h"
#include "util/listener_owner.h"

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

using Clock = std::chrono::steady_clock;

// Waits for events on fd until deadline; false when the time ran out first.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      return false;
    }
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) {
      continue;
    }
    return rc > 0;
  }
}

struct Failure {
  bool timeout = false;
  std::string cause;
};

// "http://127.0.0.1:PORT/path" or "http://localhost:PORT/path" split into host, port and path.
bool splitLocalURL(std::string_view url, std::string& host, int& port, std::string& path) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) {
    return false;
  }
  url.remove_prefix(kScheme.size());
  auto slash = url.find('/');
  std::string_view authority = url.substr(0, slash);
  path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  auto colon = authority.rfind(':');
  host = std::string(authority.substr(0, colon));
  port = 80;
  if (colon != std::string_view::npos) {
    port = 0;
    for (char c : authority.substr(colon + 1)) {
      if (c < '0' || c > '9' || port > 65535) {
        return false;
      }
      port = port * 10 + (c - '0');
    }
  }
  return (host == "127.0.0.1" || host == "localhost") && port > 0 && port <= 65535;
}

// Decodes a chunked body; false when it is malformed or incomplete.
bool unchunk(std::string_view in, std::string& out) {
  out.clear();
  for (;;) {
    auto eol = in.find("\r\n");
    if (eol == std::string_view::npos) {
      return false;
    }
    std::size_t size = 0;
    for (char c : in.substr(0, eol)) {
      int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (d < 0) {
        break;  // a chunk extension
      }
      if (size > (cloud::httpx::kMaxBodyBytes >> 4)) {
        return false;
      }
      size = size * 16 + static_cast<std::size_t>(d);
    }
    in.remove_prefix(eol + 2);
    if (size == 0) {
      return true;
    }
    if (in.size() < size + 2) {
      return false;
    }
    out.append(in.substr(0, size));
    in.remove_prefix(size + 2);
  }
}

// One request to the daemon on loopback, without the shared HTTP client: a command needs
// neither its worker thread nor TLS. The whole request leaves in one write, with Nagle off,
// and the connection closes after the reply. A status other than 200 is an error.
Result<std::string> localRequest(const std::string& method, const std::string& url, std::string_view contentType,
                                 std::string_view body, std::chrono::milliseconds limit) {
  const std::string safeUrl = cloud::httpx::RedactURL(url);
  std::string host;
  std::string path;
  int port = 0;
  splitLocalURL(url, host, port, path);  // the callers checked it
  auto deadline = Clock::now() + limit;
  auto fail = [&](const Failure& f) -> Result<std::string> {
    LOG_ERROR("{} {} 失败: {}", method, safeUrl, f.cause);
    return f.timeout ? cloud::httpx::ErrTimeout() : cloud::httpx::ErrRequest();
  };
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    return fail({false, std::strerror(errno)});
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // "localhost" is loopback by definition
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno != EINPROGRESS) {
      return fail({false, fmt::format("connect: {}", std::strerror(errno))});
    }
    if (!waitFor(fd, POLLOUT, deadline)) {
      return fail({true, "connect timed out"});
    }
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      return fail({false, fmt::format("connect: {}", std::strerror(err))});
    }
  }
  std::string request = fmt::format("{} {} HTTP/1.1\r\nHost: {}:{}\r\nUser-Agent: orvel-cli\r\nAccept: */*\r\n",
                                    method, path, host, port);
  if (method != "GET") {
    request += fmt::format("Content-Type: {}\r\nContent-Length: {}\r\n", contentType, body.size());
  }
  request += "Connection: close\r\n\r\n";
  request.append(body);
  std::string_view out = request;
  while (!out.empty()) {
    ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!waitFor(fd, POLLOUT, deadline)) {
        return fail({true, "send timed out"});
      }
      continue;
    }
    if (n <= 0) {
      return fail({false, fmt::format("send: {}", std::strerror(errno))});
    }
    out.remove_prefix(static_cast<std::size_t>(n));
  }
  // The reply, until the daemon closes; bounded like every answer kept in memory.
  constexpr std::size_t kHeaderRoom = 64u << 10;
  std::string reply;
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      reply.append(buf, static_cast<std::size_t>(n));
      if (reply.size() > cloud::httpx::kMaxBodyBytes + kHeaderRoom) {
        std::string cause = fmt::format("响应超过上限 {} 字节", cloud::httpx::kMaxBodyBytes);
        LOG_ERROR("{} {} 读取响应失败: {}", method, safeUrl, cause);
        return Error(cause);
      }
      continue;
    }
    if (n == 0) {
      break;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno != EAGAIN) {
      return fail({false, fmt::format("recv: {}", std::strerror(errno))});
    }
    if (!waitFor(fd, POLLIN, deadline)) {
      return fail({true, "reply timed out"});
    }
  }
  auto headerEnd = reply.find("\r\n\r\n");
  if (!reply.starts_with("HTTP/1.") || reply.size() < 12 || headerEnd == std::string::npos) {
    return fail({false, "malformed HTTP response"});
  }
  std::string_view head = std::string_view(reply).substr(0, headerEnd + 2);
  std::string_view statusLine = head.substr(0, head.find("\r\n"));
  if (statusLine.substr(9, 3) != "200") {
    LOG_ERROR("{} {} 失败状态码: {}", method, safeUrl, statusLine.substr(9));
    return cloud::httpx::ErrStatus();
  }
  std::string lower(head);
  for (char& c : lower) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  std::string_view payload = std::string_view(reply).substr(headerEnd + 4);
  if (lower.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
    std::string decoded;
    if (!unchunk(payload, decoded)) {
      return fail({false, "malformed chunked body"});
    }
    return decoded;
  }
  if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
    std::size_t length = std::strtoull(lower.c_str() + at + 17, nullptr, 10);
    if (payload.size() < length) {
      return fail({false, "unexpected EOF"});
    }
    payload = payload.substr(0, length);
  }
  return std::string(payload);
}

}  // namespace

Error CheckDaemonListener(int port) {
  auto owner = LocalListenerOwner(HostPaths::Default(), static_cast<std::uint16_t>(port));
  if (!owner.ok()) {
    return Error(fmt::format("无法确认端口{}上的程序: {}", port, owner.error().message()));
  }
  if (owner.value() != ListenerOwner::Root) {
    return Error(fmt::format("端口{}上监听的不是以root运行的主程序，不会向它发送账号和密码", port));
  }
  return {};
}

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

// Whether url names this host's API, which is asked directly; anything else (another
// device's API) goes through the shared HTTP client.
bool isLocal(const std::string& url) {
  std::string host;
  std::string path;
  int port = 0;
  return splitLocalURL(url, host, port, path);
}

Result<std::string> ApiGetBody(const std::string& url, std::chrono::milliseconds limit) {
  if (!isLocal(url)) {
    return cloud::httpx::GetWithTimeout(url, limit);
  }
  return localRequest("GET", url, "", "", limit);
}

Result<cloud::R> ApiGet(const std::string& url, std::chrono::milliseconds limit) {
  return cloud::BytesToR(ApiGetBody(url, limit));
}

Result<cloud::R> ApiPostForm(const std::string& url, const cloud::httpx::Form& form, std::chrono::milliseconds limit) {
  if (!isLocal(url)) {
    return cloud::BytesToR(cloud::httpx::PostFormWithTimeout(url, form, limit));
  }
  return cloud::BytesToR(
      localRequest("POST", url, "application/x-www-form-urlencoded", cloud::httpx::EncodeForm(form), limit));
}

Result<json::JSONObject> ApiGetObject(const std::string& url, std::chrono::milliseconds limit) {
  auto body = ApiGetBody(url, limit);
  if (!body.ok()) {
    return body.error();
  }
  return json::ParseObject(body.value());
}

}  // namespace orvel::cli
