/* tcp-hold: idle TCP connections for memory and limit checks.
 *   tcp-hold serve PORT           accepts on 127.0.0.1:PORT and holds every connection, until killed
 *   tcp-hold open PORT N SECONDS  opens N connections to 127.0.0.1:PORT, prints "open=N", holds
 *                                 them SECONDS, then prints "closed_by_peer=N" (connections the
 *                                 peer ended meanwhile) and exits */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static struct sockaddr_in loopback(int port) {
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons((unsigned short)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int main(int argc, char** argv) {
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  if (argc == 3 && strcmp(argv[1], "serve") == 0) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a = loopback(atoi(argv[2]));
    if (bind(fd, (struct sockaddr*)&a, sizeof a) != 0 || listen(fd, 4096) != 0) {
      perror("tcp-hold: listen");
      return 1;
    }
    for (;;) {
      int c = accept(fd, NULL, NULL);
      if (c < 0 && errno != EINTR) {
        usleep(10000);
      }
    }
  }
  if (argc == 5 && strcmp(argv[1], "open") == 0) {
    int port = atoi(argv[2]);
    int n = atoi(argv[3]);
    int seconds = atoi(argv[4]);
    int* fds = calloc((size_t)n, sizeof(int));
    int opened = 0;
    for (int i = 0; i < n; ++i) {
      fds[i] = socket(AF_INET, SOCK_STREAM, 0);
      struct sockaddr_in a = loopback(port);
      if (connect(fds[i], (struct sockaddr*)&a, sizeof a) == 0) {
        ++opened;
      }
    }
    printf("open=%d\n", opened);
    fflush(stdout);
    sleep((unsigned)seconds);
    int closed = 0;
    for (int i = 0; i < n; ++i) {
      struct pollfd p = {fds[i], POLLIN, 0};
      char b;
      if (poll(&p, 1, 0) > 0 && recv(fds[i], &b, 1, MSG_DONTWAIT) <= 0) {
        ++closed;
      }
      close(fds[i]);
    }
    printf("closed_by_peer=%d\n", closed);
    return 0;
  }
  fprintf(stderr, "usage: tcp-hold serve PORT | tcp-hold open PORT N SECONDS\n");
  return 2;
}
