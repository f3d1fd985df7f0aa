// fakecore: a stand-in for the VPN core program. It accepts the core's command line, answers
// the UDP management protocol, prints "[OK]" once "registered", and can be scripted to
// misbehave. See README.md in this folder for the command line, environment and script.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "build_config.h"

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Filled once by parseArgs. Only ip, community and at least one supernode are required; any other
// field stays empty when its option is absent.
struct Args {
  std::vector<std::string> all;  // argv without the program
  std::string ip, community, key, mac, dev, local, external;
  std::vector<std::string> supernodes;
  bool verbose = false;
  std::string forced;
};

// One script line. atMs counts from process start; 0, the default for a line without "@", makes
// main run it before any socket is bound.
struct Action {
  long long atMs = 0;
  std::string verb;
  std::string rest;  // everything after the verb
  int order = 0;
};

struct Edge {
  std::string ip, mac, mode, desc;
};

// The state shared by the whole program. Script actions change it through run, while the main loop
// and answer read it. Everything happens on one thread, so no locking is needed.
struct State {
  Args args;
  std::string argv0;
  std::string password = orvel::build::kMgmtPassword;
  std::string recordPath;
  int mgmtFd = -1;
  int mgmtPort = 5644;
  int sockFd = -1;
  int sockPort = 0;
  int tapFd = -1;
  bool tap = false;
  // Earliest time, in milliseconds since start, at which the main loop may print the "[OK]" line.
  // With 0 this happens on its first pass.
  long long okAtMs = 0;
  bool okEnabled = true;
  bool registered = false;
  bool ignoreStop = false;  // acknowledge a stop request but keep running
  bool refuseStop = false;  // answer keep_running 1
  bool split = false;
  bool noEnd = false;
  bool silent = false;
  std::string replyError;
  long long stopDelayMs = 0;
  int currentOverride = -1;  // -1: the first supernode is current once registered
  std::vector<Edge> edges;
  // Name, then the sent and received counts. A vector rather than a map keeps the packetstats rows
  // in this order, with new names from "pkt" lines added at the end.
  std::vector<std::pair<std::string, std::pair<long long, long long>>> pkts = {
      {"transop", {0, 0}}, {"p2p", {0, 0}}, {"super", {0, 0}}, {"super_broadcast", {0, 0}}};
  Clock::time_point start = Clock::now();
  // -1 means no exit is planned. answer sets it after an accepted stop, and the main loop returns
  // exitCode once this time is reached.
  long long exitAtMs = -1;
  int exitCode = 0;
};

State st;

// Uses the steady clock, so a change of the system time does not shift script times or the stop
// delay.
long long nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - st.start).count();
}

// Loops because write may accept only part of the data. An interrupted call is retried; on any
// other error the rest is dropped without a report.
void writeAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    off += static_cast<size_t>(n);
  }
}

void say(const std::string& line) { writeAll(1, line + "\n"); }

std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char c = s[++i];
      out += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Describes the running process as one JSON line, or does nothing if no record path was given. It
// must be called again after each port change, since the record holds the ports as they were when
// it was written.
void writeRecord() {
  if (st.recordPath.empty()) {
    return;
  }
  json r;
  r["pid"] = ::getpid();
  r["argv0"] = st.argv0;
  r["args"] = st.args.all;
  r["mgmt_port"] = st.mgmtPort;
  r["sock_port"] = st.sockPort;
  r["tap"] = st.tap;
  const char* limit = std::getenv("ORVEL_LIMIT");
  r["orvel_limit"] = limit ? limit : "";
  // The text goes to a temporary file beside the target and is then renamed over it, so a reader
  // polling the path finds either the old record or the complete new one.
  std::string tmp = st.recordPath + ".tmp";
  {
    // The inner scope closes and flushes the stream before the rename; without it the renamed file
    // could still be empty.
    std::ofstream out(tmp, std::ios::trunc);
    out << r.dump() << "\n";
  }
  std::rename(tmp.c_str(), st.recordPath.c_str());
}

// Expects addr in network byte order and port in host order. Port 0 lets the kernel pick a free
// one. Returns -1 on failure, otherwise a descriptor that the caller owns.
int bindUdp(uint32_t addr, int port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Asks the kernel for the real port, which differs from the requested one when that was 0. The
// zeroed address makes a failed lookup return 0.
int boundPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Listens on loopback only. The new socket is bound before the old one is closed, so a failed move
// leaves the old management port working.
bool bindMgmt(int port) {
  int fd = bindUdp(htonl(INADDR_LOOPBACK), port);
  if (fd < 0) {
    writeAll(2, "fakecore: cannot bind management port " + std::to_string(port) + ": " + std::strerror(errno) + "\n");
    return false;
  }
  if (st.mgmtFd >= 0) {
    ::close(st.mgmtFd);
  }
  st.mgmtFd = fd;
  st.mgmtPort = boundPort(fd);
  return true;
}

// Binds on all interfaces. If the wanted port is taken it falls back to one chosen by the kernel,
// and if that fails too the current socket is kept. sockPort therefore need not equal the
// argument.
void bindSock(int port) {
  int fd = bindUdp(htonl(INADDR_ANY), port);
  if (fd < 0) {
    fd = bindUdp(htonl(INADDR_ANY), 0);
  }
  if (fd < 0) {
    return;
  }
  if (st.sockFd >= 0) {
    ::close(st.sockFd);
  }
  st.sockFd = fd;
  st.sockPort = boundPort(fd);
}

// FAKECORE_PORT_FILE: a test moves the core's UDP socket by writing a port number there; the
// move shows in the next info reply.
void followPortFile() {
  const char* path = std::getenv("FAKECORE_PORT_FILE");
  if (path == nullptr || *path == '\0') {
    return;
  }
  std::ifstream in(path);
  long port = 0;
  static long tried = 0;  // a taken port is tried once, not on every request
  // Skips unreadable or out-of-range content and the port already in use. Example: the file says
  // 7000 but 7000 is taken, so bindSock ends up on, say, 41234. The next request reads 7000 again,
  // finds it equal to tried and stays on 41234 instead of hopping to another port.
  if (!(in >> port) || port <= 0 || port > 65535 || port == st.sockPort || port == tried) {
    return;
  }
  tried = port;
  bindSock(static_cast<int>(port));
  writeRecord();
}

// Stores the raw arguments first, then walks them. Unknown options are skipped without an error.
bool parseArgs(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    st.args.all.push_back(argv[i]);
  }
  auto& a = st.args;
  auto value = [&](size_t& i) -> std::string { return i + 1 < a.all.size() ? a.all[++i] : std::string(); };
  for (size_t i = 0; i < a.all.size(); ++i) {
    const std::string& o = a.all[i];
    if (o == "-a") {
      a.ip = value(i);
    } else if (o == "-c") {
      a.community = value(i);
    } else if (o == "-k") {
      a.key = value(i);
    } else if (o == "-l") {
      a.supernodes.push_back(value(i));
    } else if (o == "-m") {
      a.mac = value(i);
    } else if (o == "-d") {
      a.dev = value(i);
    } else if (o == "-p") {
      a.local = value(i);
    } else if (o == "-e") {
      a.external = value(i);
    } else if (o == "-L") {
      // The value is consumed and dropped; otherwise the loop would examine it as an option of its
      // own.
      value(i);
    } else if (o == "-vvv") {
      a.verbose = true;
    } else if (o == "-S1" || o == "-S2") {
      a.forced = o;
    }
  }
  // Reports only the first missing option, checked in the order -a, -c, -l. main then exits with
  // status 2.
  std::string missing;
  if (a.ip.empty()) {
    missing = "-a";
  } else if (a.community.empty()) {
    missing = "-c";
  } else if (a.supernodes.empty()) {
    missing = "-l";
  }
  if (!missing.empty()) {
    writeAll(2, "fakecore: missing option " + missing + "\n");
    return false;
  }
  return true;
}

// Returns quietly without root rights, without a device name, or when FAKECORE_NO_TAP is set to
// anything but an empty string or "0". Failing to open or attach the device ends the setup; later
// failures are reported, but the device still counts as created.
void createTap() {
  if (::geteuid() != 0 || st.args.dev.empty()) {
    return;
  }
  const char* noTap = std::getenv("FAKECORE_NO_TAP");
  if (noTap && *noTap && std::string(noTap) != "0") {
    return;
  }
  auto fail = [](const std::string& what) { say("fakecore: tap device not created: " + what + ": " + std::strerror(errno)); };
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    fail("open /dev/net/tun");
    return;
  }
  ifreq ifr{};
  ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
  // ifr starts zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name stays terminated. A
  // longer name is cut.
  std::strncpy(ifr.ifr_name, st.args.dev.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    fail("TUNSETIFF");
    ::close(fd);
    return;
  }
  // The interface ioctls for addresses and flags go through an ordinary socket, not through the
  // tun descriptor.
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  unsigned m[6];
  // The hardware address is set only if all six hex parts parse; otherwise the device keeps the
  // one the kernel gave it.
  if (std::sscanf(st.args.mac.c_str(), "%x:%x:%x:%x:%x:%x", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5]) == 6) {
    ifr.ifr_hwaddr.sa_family = ARPHRD_ETHER;
    for (int i = 0; i < 6; ++i) {
      ifr.ifr_hwaddr.sa_data[i] = static_cast<char>(m[i]);
    }
    if (::ioctl(s, SIOCSIFHWADDR, &ifr) != 0) {
      fail("SIOCSIFHWADDR");
    }
  }
  // Uses a fresh ifreq per call because address, flags and hardware address share one union inside
  // it. Text that is not an IPv4 address is skipped without a message.
  auto setAddr = [&](unsigned long req, const std::string& text, const char* what) {
    ifreq r{};
    std::memcpy(r.ifr_name, ifr.ifr_name, IFNAMSIZ);
    auto* sin = reinterpret_cast<sockaddr_in*>(&r.ifr_addr);
    sin->sin_family = AF_INET;
    if (::inet_pton(AF_INET, text.c_str(), &sin->sin_addr) == 1 && ::ioctl(s, req, &r) != 0) {
      fail(what);
    }
  };
  setAddr(SIOCSIFADDR, st.args.ip, "SIOCSIFADDR");
  // Follows the address, because Linux gives a newly set address a default mask that would replace
  // an earlier one. The info reply reports this same mask.
  setAddr(SIOCSIFNETMASK, "255.255.255.0", "SIOCSIFNETMASK");
  ifreq f{};
  std::memcpy(f.ifr_name, ifr.ifr_name, IFNAMSIZ);
  // Reads the current flags first, so that bringing the device up adds two bits and leaves the
  // others as they were.
  if (::ioctl(s, SIOCGIFFLAGS, &f) == 0) {
    f.ifr_flags |= IFF_UP | IFF_RUNNING;
    if (::ioctl(s, SIOCSIFFLAGS, &f) != 0) {
      fail("SIOCSIFFLAGS");
    }
  }
  ::close(s);
  st.tapFd = fd;  // kept open: the device lives as long as this process
  st.tap = true;
  say("fakecore: created tap device " + std::string(ifr.ifr_name));
}

// Reads lines of the form "@ms verb rest", where "@ms" is optional. Blank lines and lines starting
// with "#" are skipped, and a carriage return at the end of a line is removed.
std::vector<Action> parseScript(const std::string& text) {
  std::vector<Action> out;
  std::istringstream in(text);
  std::string line;
  int order = 0;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    size_t b = line.find_first_not_of(" \t");
    if (b == std::string::npos || line[b] == '#') {
      continue;
    }
    line = line.substr(b);
    Action a;
    a.order = order++;
    if (line[0] == '@') {
      size_t sp = line.find(' ');
      // For "@1500 exit 3" the space is at 5, so four characters from position 1 give 1500, and
      // line becomes "exit 3" for the split below.
      a.atMs = std::atoll(line.substr(1, sp - 1).c_str());
      line = sp == std::string::npos ? "" : line.substr(line.find_first_not_of(' ', sp));
    }
    size_t sp = line.find(' ');
    a.verb = line.substr(0, sp);
    // Only the one space after the verb is removed. Further spaces stay in rest, so "stdout" can
    // print indented text.
    a.rest = sp == std::string::npos ? "" : line.substr(sp + 1);
    out.push_back(a);
  }
  // The sort must be stable: lines with equal times run in script order, so "edges-clear" followed
  // by "edge" leaves the new edge in place.
  std::stable_sort(out.begin(), out.end(), [](const Action& x, const Action& y) { return x.atMs < y.atMs; });
  return out;
}

std::vector<std::string> words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> w;
  std::string x;
  while (in >> x) {
    w.push_back(x);
  }
  return w;
}

// A verb with no argument switches its setting on; any text other than these three words, such as
// "off", switches it off.
bool onOff(const std::string& rest) { return rest.empty() || rest == "on" || rest == "1" || rest == "true"; }

// Accepts "TERM", "SIGTERM" or a number such as "15". An unknown name ends up as 0.
int signalNumber(const std::string& name) {
  static const std::map<std::string, int> names = {{"KILL", SIGKILL}, {"TERM", SIGTERM}, {"SEGV", SIGSEGV},
                                                   {"ABRT", SIGABRT}, {"INT", SIGINT},   {"HUP", SIGHUP},
                                                   {"QUIT", SIGQUIT}, {"BUS", SIGBUS},   {"USR1", SIGUSR1}};
  std::string n = name;
  if (n.rfind("SIG", 0) == 0) {
    n = n.substr(3);
  }
  auto it = names.find(n);
  return it != names.end() ? it->second : std::atoi(name.c_str());
}

// Carries out one action. A verb that lacks its required arguments fails its own condition and
// falls through to the last branch, where it is reported as unknown.
void run(const Action& a) {
  const auto w = words(a.rest);
  if (a.verb == "stdout") {
    writeAll(1, unescape(a.rest) + "\n");
  } else if (a.verb == "stderr") {
    writeAll(2, unescape(a.rest) + "\n");
  } else if (a.verb == "stdout-raw") {
    // Adds no newline, so a script can leave an output line unfinished and complete it with a
    // later action.
    writeAll(1, unescape(a.rest));
  } else if (a.verb == "stdout-fill" && !w.empty()) {
    // "stdout-fill 5 z" prints "zzzzz" and a newline; without a second word the fill character is
    // "x".
    writeAll(1, std::string(std::stoul(w[0]), w.size() > 1 ? w[1][0] : 'x') + "\n");
  } else if (a.verb == "exit") {
    std::exit(w.empty() ? 0 : std::atoi(w[0].c_str()));
  } else if (a.verb == "signal" && !w.empty()) {
    // The default handling is restored before raising, so the signal has its normal effect even if
    // the process was started with it ignored.
    int sig = signalNumber(w[0]);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
  } else if (a.verb == "port" && !w.empty()) {
    bindSock(std::atoi(w[0].c_str()));
    writeRecord();
  } else if (a.verb == "mgmt-port" && !w.empty()) {
    bindMgmt(std::atoi(w[0].c_str()));
    writeRecord();
  } else if (a.verb == "ok-delay" && !w.empty()) {
    st.okAtMs = std::atoll(w[0].c_str());
  } else if (a.verb == "no-ok") {
    // While registration is held back, the supernodes reply also shows no current supernode,
    // unless "supernode-current" overrides it.
    st.okEnabled = false;
  } else if (a.verb == "ignore-stop") {
    st.ignoreStop = onOff(a.rest);
  } else if (a.verb == "refuse-stop") {
    st.refuseStop = onOff(a.rest);
  } else if (a.verb == "stop-delay" && !w.empty()) {
    st.stopDelayMs = std::atoll(w[0].c_str());
  } else if (a.verb == "split") {
    st.split = onOff(a.rest);
  } else if (a.verb == "no-end") {
    st.noEnd = onOff(a.rest);
  } else if (a.verb == "silent") {
    st.silent = onOff(a.rest);
  } else if (a.verb == "reply-error") {
    st.replyError = a.rest == "off" ? "" : a.rest;
  } else if (a.verb == "edge" && w.size() >= 2) {
    // Takes address, hardware address, then optional mode and description. The description is a
    // single word, because the arguments were split at whitespace.
    st.edges.push_back({w[0], w[1], w.size() > 2 ? w[2] : "p2p", w.size() > 3 ? w[3] : ""});
  } else if (a.verb == "edges-clear") {
    st.edges.clear();
  } else if (a.verb == "pkt" && w.size() >= 3) {
    auto v = std::make_pair(std::atoll(w[1].c_str()), std::atoll(w[2].c_str()));
    auto it = std::find_if(st.pkts.begin(), st.pkts.end(), [&](const auto& p) { return p.first == w[0]; });
    if (it != st.pkts.end()) {
      it->second = v;
    } else {
      st.pkts.push_back({w[0], v});
    }
  } else if (a.verb == "supernode-current" && !w.empty()) {
    st.currentOverride = std::atoi(w[0].c_str());
  } else {
    say("fakecore: unknown script line: " + a.verb + " " + a.rest);
  }
}

// Sends one JSON object and a newline as one datagram, or as two when split is on. A text of 11
// bytes then goes out as 5 and 6 bytes, neither of which parses alone.
void sendObj(const sockaddr_in& to, const json& obj) {
  std::string text = obj.dump() + "\n";
  auto send = [&](const std::string& part) {
    ::sendto(st.mgmtFd, part.data(), part.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  };
  if (st.split && text.size() > 2) {
    size_t half = text.size() / 2;
    send(text.substr(0, half));
    send(text.substr(half));
  } else {
    send(text);
  }
}

// Handles one request of the form "kind tag:x:password command". The checks run in a fixed order:
// silence, the scripted error, the request's shape, the password, then the command. A valid
// request is answered by begin, zero or more rows, and end.
void answer(const std::string& req, const sockaddr_in& from) {
  if (st.silent) {
    return;
  }
  auto w = words(req);
  std::string kind = w.size() > 0 ? w[0] : "";
  std::string tagSpec = w.size() > 1 ? w[1] : "";
  std::string cmd = w.size() > 2 ? w[2] : "";
  std::string tag = tagSpec.substr(0, tagSpec.find(':'));
  std::string pw;
  // The password is everything after the second colon, so it may contain colons itself. For "w
  // 7:1:abc stop" the tag is "7" and the password "abc"; the middle field is not looked at.
  if (auto c2 = tagSpec.find(':', tagSpec.find(':') + 1); tagSpec.find(':') != std::string::npos && c2 != std::string::npos) {
    pw = tagSpec.substr(c2 + 1);
  }
  // Each reply object carries the request's tag, which lets the client match replies to requests.
  auto obj = [&](const char* type) { return json{{"_tag", tag}, {"_type", type}}; };
  auto error = [&](const std::string& text) {
    json e = obj("error");
    e["error"] = text;
    sendObj(from, e);
  };
  if (!st.replyError.empty()) {
    error(st.replyError);
    return;
  }
  if ((kind != "r" && kind != "w") || tag.empty() || cmd.empty()) {
    error("badreq");
    return;
  }
  // Only writes need the password; reads are answered without one.
  if (kind == "w" && pw != st.password) {
    error("badauth");
    return;
  }
  // Rows are gathered before anything is sent, so an unknown command gets a lone error and no
  // begin.
  std::vector<json> rows;
  bool stopNow = false;
  if (cmd == "info" && kind == "r") {
    // Must come before the row is built, so that this very reply already shows a moved port.
    followPortFile();
    json r = obj("row");
    r["version"] = "fakecore-1.0";
    r["macaddr"] = st.args.mac;
    r["ip4addr"] = st.args.ip;
    r["ip4netmask"] = "255.255.255.0";
    r["sockaddr"] = "0.0.0.0:" + std::to_string(st.sockPort);
    rows.push_back(r);
  } else if (cmd == "edges" && kind == "r") {
    for (const auto& e : st.edges) {
      json r = obj("row");
      r["mode"] = e.mode;
      r["version"] = "fakecore-1.0";
      r["ip4addr"] = e.ip;
      r["purgeable"] = 1;
      r["local"] = 0;
      r["macaddr"] = e.mac;
      r["sockaddr"] = "127.0.0.1:0";
      r["desc"] = e.desc;
      r["last_p2p"] = 0;
      r["last_sent_query"] = 0;
      r["last_seen"] = static_cast<long long>(std::time(nullptr));
      rows.push_back(r);
    }
  } else if (cmd == "supernodes" && kind == "r") {
    for (size_t i = 0; i < st.args.supernodes.size(); ++i) {
      json r = obj("row");
      // An override applies to every row alike. Without one, only the first supernode is marked
      // current, and only after registration.
      int current = st.currentOverride >= 0 ? st.currentOverride : (st.registered && i == 0 ? 1 : 0);
      r["version"] = "fakecore-1.0";
      r["purgeable"] = 0;
      r["current"] = current;
      r["macaddr"] = "02:00:00:00:00:0" + std::to_string(i % 10);
      r["sockaddr"] = st.args.supernodes[i];
      r["selection"] = "load = 0";
      r["last_seen"] = static_cast<long long>(std::time(nullptr));
      r["uptime"] = nowMs() / 1000;
      rows.push_back(r);
    }
  } else if (cmd == "packetstats" && kind == "r") {
    for (const auto& [type, v] : st.pkts) {
      json r = obj("row");
      r["type"] = type;
      r["tx_pkt"] = v.first;
      r["rx_pkt"] = v.second;
      rows.push_back(r);
    }
  } else if (cmd == "stop" && kind == "w") {
    json r = obj("row");
    r["keep_running"] = st.refuseStop ? 1 : 0;
    rows.push_back(r);
    // With refuseStop the reply says 1 and the process runs on. With ignoreStop the reply says 0
    // but it runs on all the same.
    stopNow = !st.refuseStop && !st.ignoreStop;
  } else {
    error("unknowncmd");
    return;
  }
  json begin = obj("begin");
  begin["cmd"] = cmd;
  sendObj(from, begin);
  for (const auto& r : rows) {
    sendObj(from, r);
  }
  if (!st.noEnd) {
    sendObj(from, obj("end"));
  }
  // Only schedules the exit, after the replies have been sent; the main loop does the actual
  // return. A further stop during the delay sets the time anew.
  if (stopNow) {
    say("fakecore: stop requested");
    st.exitAtMs = nowMs() + st.stopDelayMs;
    st.exitCode = 0;
  }
}

}  // namespace

// Returns 2 for bad arguments or an unreadable script file and 1 if the management port cannot be
// bound.
int main(int argc, char** argv) {
  st.argv0 = argc > 0 ? argv[0] : "";
  if (!parseArgs(argc, argv)) {
    return 2;
  }
  if (const char* p = std::getenv("FAKECORE_MGMT_PASSWORD"); p && *p) {
    st.password = p;
  }
  if (const char* p = std::getenv("FAKECORE_RECORD"); p && *p) {
    st.recordPath = p;
  }
  // Read before the script runs, so an "ok-delay" line overrides it.
  if (const char* p = std::getenv("FAKECORE_OK_DELAY_MS"); p && *p) {
    st.okAtMs = std::atoll(p);
  }
  std::string script;
  if (const char* p = std::getenv("FAKECORE_SCRIPT"); p && *p) {
    std::ifstream in(p);
    if (!in) {
      writeAll(2, std::string("fakecore: cannot read script ") + p + "\n");
      return 2;
    }
    script.assign(std::istreambuf_iterator<char>(in), {});
    // Ends a last line that has no newline, so text appended below starts on a line of its own.
    script += "\n";
  }
  if (const char* p = std::getenv("FAKECORE_SCRIPT_TEXT"); p && *p) {
    script += p;
  }
  // Misbehaviour of the first instance only: the one that creates the mark file.
  const char* firstMark = std::getenv("FAKECORE_FIRST_MARK");
  const char* firstScript = std::getenv("FAKECORE_FIRST_SCRIPT_TEXT");
  if (firstMark && *firstMark && firstScript && *firstScript) {
    // O_EXCL makes the open fail if the file exists, so even among processes started together only
    // one gets a descriptor and the extra script. Deleting the file arms it again.
    int fd = ::open(firstMark, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      writeAll(fd, std::to_string(::getpid()) + "\n");
      ::close(fd);
      script += "\n";
      script += firstScript;
    }
  }
  auto actions = parseScript(script);
  // Shared with the main loop below, so each action runs at most once.
  size_t next = 0;
  // Settings without a time apply before anything happens.
  while (next < actions.size() && actions[next].atMs <= 0) {
    run(actions[next++]);
  }

  int mgmtPort = 5644;
  if (const char* p = std::getenv("FAKECORE_MGMT_PORT"); p && *p) {
    mgmtPort = std::atoi(p);
  }
  if (!bindMgmt(mgmtPort)) {
    return 1;
  }
  int localPort = 0;
  if (auto c = st.args.local.rfind(':'); c != std::string::npos) {
    localPort = std::atoi(st.args.local.c_str() + c + 1);
  }
  bindSock(localPort);
  createTap();
  // Comes after the sockets and the device, because the record reports the ports actually bound
  // and whether the device exists.
  writeRecord();

  say("fakecore: community " + st.args.community + ", address " + st.args.ip + ", supernode " + st.args.supernodes[0]);
  if (st.args.verbose) {
    say("fakecore: verbose output on");
  }

  // Larger than any UDP payload, so a request is not cut.
  std::vector<char> buf(65536);
  // Each pass runs the actions that are due, then registration, then the exit check, and then
  // sleeps until the next of these times or an incoming datagram.
  for (;;) {
    long long now = nowMs();
    while (next < actions.size() && actions[next].atMs <= now) {
      run(actions[next++]);
    }
    // Checked after the actions, so an "ok-delay" or "no-ok" due in this pass still takes effect.
    if (st.okEnabled && !st.registered && now >= st.okAtMs) {
      st.registered = true;
      say("[OK] edge <<< ================ >>> supernode " + st.args.supernodes[0]);
    }
    if (st.exitAtMs >= 0 && now >= st.exitAtMs) {
      return st.exitCode;
    }
    // -1 stands for nothing planned, in which case poll waits without limit. consider keeps the
    // earliest time and ignores negative ones.
    long long wake = -1;
    auto consider = [&](long long at) {
      if (at >= 0 && (wake < 0 || at < wake)) {
        wake = at;
      }
    };
    if (next < actions.size()) {
      consider(actions[next].atMs);
    }
    if (st.okEnabled && !st.registered) {
      consider(st.okAtMs);
    }
    consider(st.exitAtMs);
    // With now at 1200, an action at 1500 and an exit at 1350, wake is 1350 and the timeout 150
    // ms. A time already past gives 0, so poll returns at once.
    int timeout = wake < 0 ? -1 : static_cast<int>(std::max(0LL, wake - now));
    // Built anew on each pass, because a "mgmt-port" action may have replaced the descriptor.
    pollfd p{st.mgmtFd, POLLIN, 0};
    int r = ::poll(&p, 1, timeout);
    if (r > 0 && (p.revents & POLLIN)) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(st.mgmtFd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n > 0) {
        answer(std::string(buf.data(), static_cast<size_t>(n)), from);
      }
    }
  }
}
