/* udp-echo PORT: answers every datagram on 127.0.0.1:PORT with the same bytes. Runs until killed. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: udp-echo PORT\n");
    return 2;
  }
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int buf = 4 << 20;
  /* The FORCE options may exceed the system limit but need CAP_NET_ADMIN. The result is ignored:
     without the privilege the echo runs with default buffers. */
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buf, sizeof buf);
  struct sockaddr_in a = {0};
  a.sin_family = AF_INET;
  a.sin_port = htons((unsigned short)atoi(argv[1]));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, (struct sockaddr*)&a, sizeof a) != 0) {
    perror("udp-echo: bind");
    return 1;
  }
  /* Larger than any UDP payload over IPv4 (65507 bytes), so no datagram is cut. */
  char data[65536];
  for (;;) {
    struct sockaddr_storage from;
    /* Reset on every pass, because recvfrom overwrites it with the actual address length. */
    socklen_t fl = sizeof from;
    ssize_t n = recvfrom(fd, data, sizeof data, 0, (struct sockaddr*)&from, &fl);
    if (n >= 0) {
      sendto(fd, data, (size_t)n, 0, (struct sockaddr*)&from, fl);
    }
  }
}
