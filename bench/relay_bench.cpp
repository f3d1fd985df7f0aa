// relay-bench: runs one of our relays standalone on 127.0.0.1 until SIGTERM or SIGINT.
//   relay-bench [--max-conns N] [--performance-mode] [--log-level 0-6] tcp|udp LISTEN_PORT HOST:PORT
// Relay log lines at or above the level go to standard error (default 0: as rules from the
// network configuration, which log nothing).
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "forward/proxy.h"
#include "forward/rule_logger.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: relay-bench [--max-conns N] [--performance-mode] [--log-level 0-6] tcp|udp LISTEN_PORT "
               "TARGET_HOST:TARGET_PORT\n");
  return 2;
}

bool parseInt(std::string_view s, long lo, long hi, long& out) {
  if (s.empty()) {
    return false;
  }
  char* end = nullptr;
  std::string copy(s);
  long v = std::strtol(copy.c_str(), &end, 10);
  if (*end != '\0' || v < lo || v > hi) {
    return false;
  }
  out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orvel::forward;
  RelayRuleOptions options;
  long level = 0;
  int i = 1;
  for (; i < argc && std::string_view(argv[i]).substr(0, 2) == "--"; ++i) {
    std::string_view a = argv[i];
    long v = 0;
    if (a == "--performance-mode") {
      options.UDPProxyPerformanceMode = true;
    } else if (a == "--max-conns" && i + 1 < argc && parseInt(argv[i + 1], 1, 1 << 20, v)) {
      options.SingleProxyMaxTCPConnections = v;
      options.SingleProxyMaxUDPReadTargetDataTaskCount = v;
      ++i;
    } else if (a == "--log-level" && i + 1 < argc && parseInt(argv[i + 1], 0, 6, v)) {
      level = v;
      ++i;
    } else {
      return usage();
    }
  }
  if (argc - i != 3) {
    return usage();
  }
  std::string type = argv[i];
  long listenPort = 0;
  std::string target = argv[i + 2];
  auto colon = target.rfind(':');
  long targetPort = 0;
  if ((type != "tcp" && type != "udp") || !parseInt(argv[i + 1], 1, 65535, listenPort) ||
      colon == std::string::npos || !parseInt(target.substr(colon + 1), 1, 65535, targetPort)) {
    return usage();
  }
  std::string host = target.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }

  // Many relayed connections need many descriptors (two sockets and two pipes each).
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  // Block the stop signals before any relay thread exists, so only sigwait sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto logger = std::make_shared<RuleLogger>(static_cast<orvel::log::Level>(level));
  auto proxy = CreateProxy(logger, type, "127.0.0.1", {host}, static_cast<int>(listenPort),
                           static_cast<int>(targetPort), options);
  if (!proxy) {
    std::fprintf(stderr, "relay-bench: %s\n", proxy.error().message().c_str());
    return 1;
  }
  (*proxy)->StartProxy();
  std::fprintf(stderr, "relay-bench: %s\n", (*proxy)->String().c_str());
  int sig = 0;
  sigwait(&stopSignals, &sig);
  (*proxy)->StopProxy();
  std::fprintf(stderr, "relay-bench: stopped, in %lld out %lld bytes\n",
               static_cast<long long>((*proxy)->GetTrafficIn()), static_cast<long long>((*proxy)->GetTrafficOut()));
  return 0;
}
