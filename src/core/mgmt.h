#pragma once
// Client side of the core's UDP management protocol: one request datagram out, JSON rows back
// (one object per line, "_type" row / end / error), each exchange limited to 3 seconds.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/json.h"
#include "util/result.h"

namespace orvel::core {

// The core's management port on 127.0.0.1.
inline constexpr int kMgmtPort = 5644;

struct MgmtTimings {
  std::chrono::milliseconds exchange{3000};  // socket deadlines and the between-lines timer
};

// One reply row as the core sent it.
using Row = nlohmann::json;

struct Info {
  std::string Version;
  std::string MacAddr;
  std::string Ip4Addr;
  std::string Ip4Netmask;
  std::string SockAddr;  // the core's local UDP socket address
};

struct PacketStats {
  std::string Type;
  std::int64_t TxPkt = 0;
  std::int64_t RxPkt = 0;
};

struct SuperNode {
  std::string Version;
  std::int64_t Purgeable = 0;
  std::int64_t Current = 0;  // 1 marks the supernode in use
  std::string MacAddr;
  std::string SockAddr;
  std::string Selection;
  std::int64_t LastSeen = 0;  // seconds since 1970-01-01 UTC
  std::string LastSeenStr;    // LastSeen in local time, "2006-01-02 15:04:05"
  std::int64_t Uptime = 0;
};

// One exchange's reply as it arrives: splits datagrams into lines, reads the lines as JSON
// objects (an object may span lines) and collects the "row" objects until "end" or "error".
// A line that cannot start or continue an object (a core warning, a broken row) is skipped
// so that the rows after it still count. Text is bounded: a line longer than kMaxPending or an
// object longer than kMaxObject is dropped. No I/O; not thread-safe.
class ReplyReader {
 public:
  static constexpr std::size_t kMaxPending = 64 * 1024;  // one datagram's worth
  static constexpr std::size_t kMaxObject = 16 * 1024;   // a row is a few hundred bytes
  enum class Status { More, End, Failed };

  // Takes the next datagram; End or Failed once the reply is complete (later text is ignored).
  Status Feed(std::string_view datagram);
  // The "row" objects so far, in arrival order.
  std::vector<json::JSONObject>& Rows() { return rows_; }
  // The error of an "error" object, once Feed returned Failed.
  const Error& Failure() const { return failure_; }

 private:
  Status onLine(std::string_view line);
  void resetObject();

  Status status_ = Status::More;
  std::string pending_;  // received, not yet a whole line
  std::string acc_;      // lines that may still complete one object, and their brackets:
  int depth_ = 0;
  bool inString_ = false;
  bool escaped_ = false;
  bool broken_ = false;  // more closing than opening brackets
  std::vector<json::JSONObject> rows_;
  Error failure_;
};

// One management connection: a UDP socket connected to 127.0.0.1:port, created on first use
// and kept. Exchanges are serialised by one lock. Replies are not matched to requests: an
// exchange reads whatever the socket holds, including late answers to an earlier request.
class MgmtClient {
 public:
  explicit MgmtClient(MgmtTimings timings = {});
  ~MgmtClient();
  MgmtClient(const MgmtClient&) = delete;
  MgmtClient& operator=(const MgmtClient&) = delete;

  // Sends request and returns the "row" objects in arrival order once "end" arrives.
  Result<std::vector<Row>> GetData(const std::string& request, int port);
  Result<Info> GetInfo(int port);
  Result<std::vector<PacketStats>> GetPacketStats(int port);
  Result<std::vector<SuperNode>> GetSuperNodes(int port);
  // True when a supernode is in use (Current == 1).
  Result<bool> IsUsingNode(int port);
  // Asks the core to stop with the build-time management password.
  Error Stop(int port);

 private:
  // The exchange itself; rows in the JSON document model.
  Result<std::vector<json::JSONObject>> exchange(const std::string& request, int port);
  Error connectLocked(int port);
  Result<std::string> readDatagramLocked(std::chrono::steady_clock::time_point deadline);
  std::string connTextLocked(const char* op) const;

  MgmtTimings timings_;
  std::mutex mu_;  // guards below
  int fd_ = -1;
  int port_ = 0;
};

// The process-wide management connection every production caller shares.
MgmtClient& DefaultMgmt();

Result<std::vector<Row>> GetData(const std::string& request, int port);
Result<Info> GetInfo(int port);
Result<std::vector<PacketStats>> GetPacketStats(int port);
Result<std::vector<SuperNode>> GetSuperNodes(int port);
Result<bool> IsUsingNode(int port);
Error Stop(int port);

// The port after the only ":" of address ("0.0.0.0:40000" → 40000).
Result<int> GetSockPort(const std::string& address);

// Local-time text of a Unix time: "2025-06-27 16:08:10".
std::string FormatLastSeen(std::int64_t unixSeconds);

}  // namespace orvel::core
