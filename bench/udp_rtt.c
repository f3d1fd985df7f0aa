/* udp-rtt: UDP round trips through 127.0.0.1:PORT.
 *   udp-rtt window PORT SECONDS WINDOW SIZE  -> "rtt_per_s=N lost=N"
 *     keeps WINDOW datagrams of SIZE bytes in flight; a datagram unanswered for 200 ms counts
 *     as lost and is replaced.
 *   udp-rtt rate PORT SECONDS RATE SIZE      -> "sent=N received=N loss_pct=X"
 *     sends RATE datagrams per second, then waits 1 s for stragglers.
 * Every datagram carries a sequence number; only replies with a known number count. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: udp-rtt window|rate PORT SECONDS WINDOW|RATE SIZE\n");
    return 2;
  }
  int isRate = strcmp(argv[1], "rate") == 0;
  int port = atoi(argv[2]);
  double seconds = atof(argv[3]);
  long param = atol(argv[4]);
  size_t size = (size_t)atol(argv[5]);
  if (size < 8) {
    size = 8;
  }
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int buf = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buf, sizeof buf);
  struct sockaddr_in a = {0};
  a.sin_family = AF_INET;
  a.sin_port = htons((unsigned short)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, (struct sockaddr*)&a, sizeof a) != 0) {
    perror("udp-rtt: connect");
    return 1;
  }
  char out[65536], in[65536];
  memset(out, 'x', sizeof out);
  uint64_t seq = 0;

  if (isRate) {
    long total = (long)(seconds * (double)param);
    uint64_t received = 0;
    double start = now();
    for (long i = 0; i < total; ++i) {
      double due = start + (double)i / (double)param;
      for (;;) {
        double left = due - now();
        int ms = left > 0 ? (int)(left * 1000) : 0;
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, ms) > 0) {
          while (recv(fd, in, sizeof in, MSG_DONTWAIT) > 0) {
            ++received;
          }
        }
        if (now() >= due) {
          break;
        }
      }
      memcpy(out, &seq, 8);
      ++seq;
      send(fd, out, size, 0);
    }
    double end = now() + 1.0;
    while (now() < end) {
      struct pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, 50) > 0) {
        while (recv(fd, in, sizeof in, MSG_DONTWAIT) > 0) {
          ++received;
        }
      }
    }
    printf("sent=%ld received=%llu loss_pct=%.3f\n", total, (unsigned long long)received,
           total ? 100.0 * (double)(total - (long)received) / (double)total : 0.0);
    return 0;
  }

  long window = param;
  double* sentAt = calloc((size_t)window, sizeof(double));
  uint64_t* slotSeq = calloc((size_t)window, sizeof(uint64_t));
  /* Slot i carries the sequence numbers i, i + window, i + 2 * window, ... */
  for (long i = 0; i < window; ++i) {
    slotSeq[i] = (uint64_t)i;
    memcpy(out, &slotSeq[i], 8);
    sentAt[i] = now();
    send(fd, out, size, 0);
  }
  uint64_t done = 0, lost = 0;
  double start = now(), end = start + seconds;
  while (now() < end) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 20) > 0) {
      ssize_t n;
      while ((n = recv(fd, in, sizeof in, MSG_DONTWAIT)) >= 8) {
        uint64_t s;
        memcpy(&s, in, 8);
        long slot = (long)(s % (uint64_t)window);
        if (slotSeq[slot] != s) {
          continue; /* a late reply to a datagram already counted as lost */
        }
        ++done;
        slotSeq[slot] += (uint64_t)window;
        memcpy(out, &slotSeq[slot], 8);
        sentAt[slot] = now();
        send(fd, out, size, 0);
      }
    }
    double t = now();
    for (long i = 0; i < window; ++i) {
      if (t - sentAt[i] > 0.2) {
        ++lost;
        slotSeq[i] += (uint64_t)window;
        memcpy(out, &slotSeq[i], 8);
        sentAt[i] = t;
        send(fd, out, size, 0);
      }
    }
  }
  double elapsed = now() - start;
  printf("rtt_per_s=%.0f lost=%llu\n", (double)done / elapsed, (unsigned long long)lost);
  return 0;
}
