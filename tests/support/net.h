#pragma once
// Loopback sockets on ports the kernel picks, and ports that were free a moment ago.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvel::testing {

// A socket of type (SOCK_DGRAM, SOCK_STREAM; flags such as SOCK_CLOEXEC may be or-ed in)
// bound to 127.0.0.1 on a port the kernel picks, which port receives. -1 when it cannot be
// made or bound.
inline int BindLoopback(int type, int& port) {
  port = 0;
  int fd = ::socket(AF_INET, type, 0);
  if (fd < 0) {
    return -1;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

// A UDP or TCP (type) port on 127.0.0.1 that was free a moment ago.
inline int FreeLoopbackPort(int type) {
  int port = 0;
  int fd = BindLoopback(type, port);
  if (fd >= 0) {
    ::close(fd);
  }
  return port;
}

inline int FreeUdpPort() { return FreeLoopbackPort(SOCK_DGRAM); }
inline int FreeTcpPort() { return FreeLoopbackPort(SOCK_STREAM); }

}  // namespace orvel::testing
