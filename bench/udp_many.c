/* udp-many PORT CLIENTS HOLD_SECONDS: CLIENTS clients, each a socket of its own, send one
 * datagram each to 127.0.0.1:PORT and wait for the answer (an unanswered client sends again
 * once a second, for at most 10 s). Prints "answered=N clients=M ready" once every client is
 * answered or the time is up, then keeps every socket open for HOLD_SECONDS (so the relay's
 * sessions stay alive while it is measured) and exits. */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: udp-many PORT CLIENTS HOLD_SECONDS\n");
    return 2;
  }
  int port = atoi(argv[1]);
  int clients = atoi(argv[2]);
  int hold = atoi(argv[3]);
  if (port < 1 || port > 65535 || clients < 1 || clients > 100000 || hold < 0) {
    fprintf(stderr, "udp-many: bad arguments\n");
    return 2;
  }
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  struct sockaddr_in to = {0};
  to.sin_family = AF_INET;
  to.sin_port = htons((unsigned short)port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int ep = epoll_create1(0);
  int* fds = calloc((size_t)clients, sizeof *fds);
  char* answered = calloc((size_t)clients, 1);
  if (ep < 0 || fds == NULL || answered == NULL) {
    perror("udp-many");
    return 1;
  }
  int open = 0;
  for (int i = 0; i < clients; ++i) {
    fds[i] = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    if (fds[i] < 0 || connect(fds[i], (struct sockaddr*)&to, sizeof to) != 0) {
      fprintf(stderr, "udp-many: client %d: %s\n", i, strerror(errno));
      if (fds[i] >= 0) {
        close(fds[i]);
      }
      fds[i] = -1;
      continue;
    }
    struct epoll_event ev = {.events = EPOLLIN, .data.u32 = (unsigned)i};
    epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &ev);
    ++open;
  }
  int got = 0;
  double deadline = now() + 10;
  double resend = 0;
  char msg[32];
  char buf[2048];
  struct epoll_event events[256];
  while (got < open && now() < deadline) {
    if (now() >= resend) {
      for (int i = 0; i < clients; ++i) {
        if (fds[i] >= 0 && !answered[i]) {
          int n = snprintf(msg, sizeof msg, "client %d", i);
          (void)send(fds[i], msg, (size_t)n, 0);
        }
      }
      resend = now() + 1;
    }
    int n = epoll_wait(ep, events, 256, 100);
    for (int k = 0; k < n; ++k) {
      int i = (int)events[k].data.u32;
      ssize_t r;
      while ((r = recv(fds[i], buf, sizeof buf, 0)) >= 0) {
        int len = snprintf(msg, sizeof msg, "client %d", i);
        if (!answered[i] && r == len && memcmp(buf, msg, (size_t)len) == 0) {
          answered[i] = 1;
          ++got;
        }
      }
    }
  }
  printf("answered=%d clients=%d ready\n", got, clients);
  fflush(stdout);
  sleep((unsigned)hold);
  for (int i = 0; i < clients; ++i) {
    if (fds[i] >= 0) {
      close(fds[i]);
    }
  }
  return got == clients ? 0 : 1;
}
