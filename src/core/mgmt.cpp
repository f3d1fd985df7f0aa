/*
 * Talks to the core over one kept UDP socket. The typed queries and Stop all go through exchange,
 * which takes the lock, connects if needed, sends the request and passes datagrams to a fresh
 * ReplyReader until it reports End or Failed, or the shared deadline passes. The reader cuts the
 * text into lines and joins lines into objects; the callers then turn the collected rows into
 * their own structs. Methods ending in Locked expect the caller to hold the lock. The free
 * functions at the end use one process-wide client, apart from two plain text helpers.
 */
#include "core/mgmt.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>

#include "build_config.h"
#include "core/sys_error.h"

namespace orvel::core {
namespace {

using Clock = std::chrono::steady_clock;

// Largest reply datagram we accept; the core sends one object (a few hundred bytes) per datagram.
constexpr size_t kDatagramMax = 65536;

std::string addrText(const sockaddr_in& a) {
  char ip[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

// Clamps to 0 because poll takes a negative timeout as "wait forever". The upper cap of 1 << 30 ms
// keeps the cast to int from overflowing.
int msUntil(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) {
    return 0;
  }
  return static_cast<int>(std::min<long long>(left, 1 << 30));
}

}  // namespace

MgmtClient::MgmtClient(MgmtTimings timings) : timings_(timings) {}

MgmtClient::~MgmtClient() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

// Replaces any open socket. On failure fd_ stays -1, so the next exchange tries again; port_
// changes only together with a working fd_. Connecting a UDP socket sends nothing: it fixes the
// peer, so that send needs no address and datagrams from other senders are not delivered.
Error MgmtClient::connectLocked(int port) {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  std::string target = "127.0.0.1:" + std::to_string(port);
  // Must come before the cast to uint16_t, which would wrap: 71180 would silently become 5644.
  if (port <= 0 || port > 65535) {
    return Error("dial udp " + target + ": invalid port");
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return Error("dial udp " + target + ": socket: " + ErrnoText(errno));
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    // Saved first, since close may overwrite errno.
    int e = errno;
    ::close(fd);
    return Error("dial udp " + target + ": connect: " + ErrnoText(e));
  }
  fd_ = fd;
  port_ = port;
  return {};
}

// Builds the error prefix, such as "read udp local->peer", from the socket itself. Needs an open
// fd_. len is set again before the second call because getsockname writes to it.
std::string MgmtClient::connTextLocked(const char* op) const {
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len);
  sockaddr_in peer{};
  len = sizeof peer;
  ::getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &len);
  return std::string(op) + " udp " + addrText(local) + "->" + addrText(peer);
}

// The next datagram, waiting until the deadline.
Result<std::string> MgmtClient::readDatagramLocked(Clock::time_point deadline) {
  // Larger than any UDP payload over IPv4, so recv cannot cut a datagram short.
  std::string buf(kDatagramMax, '\0');
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    // The time left is worked out anew on each pass, so interrupted waits do not extend the
    // deadline.
    int r = ::poll(&p, 1, msUntil(deadline));
    if (r < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Error(connTextLocked("read") + ": poll: " + ErrnoText(errno));
    }
    if (r == 0) {
      return Error(connTextLocked("read") + ": i/o timeout");
    }
    // Readiness can vanish between poll and recv. Without MSG_DONTWAIT the call could then block
    // past the deadline; with it, EAGAIN leads back to poll.
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) {
        continue;
      }
      return Error(connTextLocked("read") + ": read: " + ErrnoText(errno));
    }
    buf.resize(static_cast<size_t>(n));
    return buf;
  }
}

// Line ends, not datagram ends, divide the text: a tail without '\n' stays in pending_ and is
// completed by the next datagram. For example, "a\nb" passes "a\n" on and keeps "b"; a following
// "c\n" then gives the line "bc\n". Once End or Failed is reached, the status sticks and the rest
// of the text is dropped.
ReplyReader::Status ReplyReader::Feed(std::string_view datagram) {
  if (status_ != Status::More) {
    return status_;
  }
  pending_.append(datagram);
  std::size_t start = 0;
  for (auto nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n', start)) {
    status_ = onLine(std::string_view(pending_).substr(start, nl + 1 - start));
    start = nl + 1;
    if (status_ != Status::More) {
      pending_.clear();
      return status_;
    }
  }
  pending_.erase(0, start);
  if (pending_.size() > kMaxPending) {
    pending_.clear();  // no line is this long; what follows starts afresh at the next line end
  }
  return status_;
}

void ReplyReader::resetObject() {
  acc_.clear();
  depth_ = 0;
  inString_ = false;
  escaped_ = false;
  broken_ = false;
}

// Adds one line to acc_ and parses when the brackets balance. With the lines {"_type":"row", and
// "a":1} the depth is 1 after the first, so nothing is parsed yet; the second brings it to 0 and
// the joined text becomes one row. Brackets inside strings do not count, nor does a quote after a
// backslash end a string. The string and depth state carries over from line to line until
// resetObject.
ReplyReader::Status ReplyReader::onLine(std::string_view line) {
  // Track the brackets of the text so far, so that it is parsed once, when it closes, rather
  // than again after every line.
  for (char c : line) {
    if (inString_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        inString_ = false;
      }
      continue;
    }
    if (c == '"') {
      inString_ = true;
    } else if (c == '{' || c == '[') {
      ++depth_;
    } else if ((c == '}' || c == ']') && --depth_ < 0) {
      broken_ = true;
    }
  }
  acc_.append(line);
  const auto first = acc_.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) {
    return Status::More;
  }
  json::JSONObject obj = json::JSONObject::None();
  const bool closed = !broken_ && depth_ == 0 && !inString_;
  if (acc_[first] == '{' && closed) {
    obj = json::ParseObject(acc_);
  }
  // Only worth trying when acc_ holds more than this line; otherwise it would repeat the parse
  // above or try an object that is still open.
  if (obj.IsNone() && acc_.size() != line.size()) {
    // The text before this line was not an object after all; the line may be one by itself.
    obj = json::ParseObject(line);
  }
  if (obj.IsNone()) {
    // Not an object's start, a closed text that is no object, or too long to be a row: skip.
    if (acc_[first] != '{' || closed || broken_ || acc_.size() > kMaxObject) {
      resetObject();
    }
    return Status::More;
  }
  // The object is complete, so the next line must start with clean bracket state. Objects whose
  // type is none of the three below are dropped without ending the reply.
  resetObject();
  std::string type = obj.GetString("_type");
  if (type == "row") {
    rows_.push_back(std::move(obj));
  } else if (type == "end") {
    return Status::End;
  } else if (type == "error") {
    failure_ = Error("edgeObj.GetString(_type) == error:" + obj.GetString("error"));
    return Status::Failed;
  }
  return Status::More;
}

// Hands out the rows as plain JSON values, so these callers do not depend on the document model
// used inside exchange.
Result<std::vector<Row>> MgmtClient::GetData(const std::string& request, int port) {
  auto rows = exchange(request, port);
  if (!rows) {
    return rows.error();
  }
  std::vector<Row> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    out.push_back(row.ToJson());
  }
  return out;
}

// Holds the lock from the connection check to the last datagram, so two callers cannot read each
// other's replies in mid-exchange. Asking for another port replaces the socket. Rows collected
// before a timeout or an error are discarded with the local reader.
Result<std::vector<json::JSONObject>> MgmtClient::exchange(const std::string& request, int port) {
  std::lock_guard lock(mu_);
  if (fd_ < 0 || port_ != port) {
    if (Error e = connectLocked(port)) {
      return e;
    }
  }
  // Taken after the lock, so time spent waiting for another caller does not count. Sending and all
  // reads share this one limit.
  const auto deadline = Clock::now() + timings_.exchange;

  for (;;) {
    pollfd p{fd_, POLLOUT, 0};
    int r = ::poll(&p, 1, msUntil(deadline));
    if (r < 0 && errno == EINTR) {
      continue;
    }
    if (r <= 0) {
      return Error(connTextLocked("write") + ": i/o timeout");
    }
    ssize_t n = ::send(fd_, request.data(), request.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) {
        continue;
      }
      return Error(connTextLocked("write") + ": write: " + ErrnoText(errno));
    }
    break;
  }

  ReplyReader reader;
  for (;;) {
    // Needed besides the timeout in poll: with 0 ms left, poll still reports data already queued,
    // so a steady flow of datagrams could otherwise keep the loop alive past the deadline.
    if (Clock::now() >= deadline) {
      return Error("ReadString timeout");
    }
    auto datagram = readDatagramLocked(deadline);
    if (!datagram) {
      return datagram.error();
    }
    switch (reader.Feed(*datagram)) {
      case ReplyReader::Status::End:
        // Rows() returns a reference; the move hands the vector over without copying it, which is
        // fine as the reader ends here.
        return std::move(reader.Rows());
      case ReplyReader::Status::Failed:
        return reader.Failure();
      case ReplyReader::Status::More:
        break;
    }
  }
}

// Expects a single row. If several arrive, each overwrites the fields and the last one wins; none
// at all is an error.
Result<Info> MgmtClient::GetInfo(int port) {
  auto rows = exchange("r 1 info", port);
  if (!rows) {
    return rows.error();
  }
  if (rows->empty()) {
    return Error("array.Size() == 0");
  }
  Info info;
  for (const auto& row : *rows) {
    info.Version = row.GetString("version");
    info.MacAddr = row.GetString("macaddr");
    info.Ip4Addr = row.GetString("ip4addr");
    info.Ip4Netmask = row.GetString("ip4netmask");
    info.SockAddr = row.GetString("sockaddr");
  }
  return info;
}

// Keeps one entry per row in arrival order, without merging equal types; NetSpeedMeter adds them
// up.
Result<std::vector<PacketStats>> MgmtClient::GetPacketStats(int port) {
  auto rows = exchange("r 1 packetstats", port);
  if (!rows) {
    return Error("readAllNew error: " + rows.error().message());
  }
  if (rows->empty()) {
    return Error("array.Size() == 0");
  }
  std::vector<PacketStats> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    out.push_back({row.GetString("type"), row.GetInt64Value("tx_pkt"), row.GetInt64Value("rx_pkt")});
  }
  return out;
}

Result<std::vector<SuperNode>> MgmtClient::GetSuperNodes(int port) {
  auto rows = exchange("r 1 supernodes", port);
  if (!rows) {
    return Error("readAllNew error: " + rows.error().message());
  }
  if (rows->empty()) {
    return Error("array.Size() == 0");
  }
  std::vector<SuperNode> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    SuperNode s;
    s.Version = row.GetString("version");
    s.Purgeable = row.GetInt64Value("purgeable");
    s.Current = row.GetInt64Value("current");
    s.MacAddr = row.GetString("macaddr");
    s.SockAddr = row.GetString("sockaddr");
    s.Selection = row.GetString("selection");
    s.LastSeen = row.GetInt64Value("last_seen");
    // Formatted here, so the text reflects the local time zone at the moment of the query.
    s.LastSeenStr = FormatLastSeen(s.LastSeen);
    s.Uptime = row.GetInt64Value("uptime");
    out.push_back(std::move(s));
  }
  return out;
}

// An empty supernode list arrives here as an error from GetSuperNodes, so false means that nodes
// were listed but none had Current equal to 1.
Result<bool> MgmtClient::IsUsingNode(int port) {
  auto nodes = GetSuperNodes(port);
  if (!nodes) {
    return nodes.error();
  }
  for (const auto& n : *nodes) {
    if (n.Current == 1) {
      return true;
    }
  }
  return false;
}

// Succeeds as soon as one row lacks keep_running or carries 0 in it; a reply without rows, or with
// nonzero values throughout, gives the error at the end. Success means the core has answered, not
// that its process is gone, which is why StopCoreProcesses goes on looking for it.
Error MgmtClient::Stop(int port) {
  auto rows = exchange(std::string("w 103:1:") + build::kMgmtPassword + " stop", port);
  if (!rows) {
    return Error("readAllNew error: " + rows.error().message());
  }
  for (const auto& row : *rows) {
    if (!row.ContainsKey("keep_running") || row.GetInt64Value("keep_running") == 0) {
      return {};
    }
  }
  return Error("API无法停止");
}

// Built on first use, and that initialisation is thread-safe. Sharing it means that callers
// throughout the process queue on one lock.
MgmtClient& DefaultMgmt() {
  static MgmtClient client;
  return client;
}

Result<std::vector<Row>> GetData(const std::string& request, int port) { return DefaultMgmt().GetData(request, port); }
Result<Info> GetInfo(int port) { return DefaultMgmt().GetInfo(port); }
Result<std::vector<PacketStats>> GetPacketStats(int port) { return DefaultMgmt().GetPacketStats(port); }
Result<std::vector<SuperNode>> GetSuperNodes(int port) { return DefaultMgmt().GetSuperNodes(port); }
Result<bool> IsUsingNode(int port) { return DefaultMgmt().IsUsingNode(port); }
Error Stop(int port) { return DefaultMgmt().Stop(port); }

// Requires exactly one colon, so a bare IPv6 address is refused. The part before the colon is not
// checked.
Result<int> GetSockPort(const std::string& address) {
  auto colon = address.find(':');
  if (colon == std::string::npos || address.find(':', colon + 1) != std::string::npos) {
    return Error("split length != 2");
  }
  std::string text = address.substr(colon + 1);
  auto fail = [&](const char* why) {
    return Error("strconv.Atoi error: strconv.Atoi: parsing \"" + text + "\": " + why);
  };
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // Digits only after the one sign: from_chars would take a second one ("--5").
  if (digits.empty() || digits[0] < '0' || digits[0] > '9') {
    return fail("invalid syntax");
  }
  long long v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Tested before ec: on overflow from_chars still moves end past all the digits, so "80a" is a
  // syntax error while a number of thirty digits reaches the range check. There ec matters,
  // because v stays 0 on overflow.
  if (end != digits.data() + digits.size()) {
    return fail("invalid syntax");
  }
  if (ec == std::errc::result_out_of_range || v > INT32_MAX) {
    return fail("value out of range");
  }
  return static_cast<int>(negative ? -v : v);
}

// Uses localtime_r with its own tm, since localtime shares one static buffer between threads.
std::string FormatLastSeen(std::int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace orvel::core
