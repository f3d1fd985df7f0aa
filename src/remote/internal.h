#pragma once
// Internal to the remote module.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "remote/remote.h"

namespace orvel::remote {

// Writes one line to standard output (or deps.out), whole.
void WriteOut(const CommandDeps& deps, std::string_view line);

// Sits between the socket and hiredis' reader so that nothing large is ever buffered: it
// follows the framing of the reply stream (item header lines and bulk bodies) and passes on
// only what the reader may hold. A bulk longer than maxBulk is skipped as it streams past and
// handed on as a nil bulk, its declared length kept for the log. Anything else out of bounds
// (a header line without end, an array of too many elements or nested too deep, one reply
// larger than maxReply) or not a RESP2 item is a protocol error: the connection must go.
class RespFilter {
 public:
  static constexpr std::size_t kMaxLine = 4096;     // a status or error text
  static constexpr std::int64_t kMaxElements = 64;  // subscribed mode sees 2 or 3
  static constexpr std::size_t kMaxDepth = 4;

  RespFilter(std::size_t maxBulk, std::size_t maxReply) : maxBulk_(maxBulk), maxReply_(maxReply) {}

  // Appends to out the bytes the reader may see; false (with the reason) on a protocol error,
  // after which the filter must not be fed again.
  bool Feed(std::string_view in, std::string& out, std::string& error);
  // The declared length of the bulk skipped in top-level reply number `reply` (counted from 0
  // over the life of the connection), if one was; earlier entries are discarded.
  std::optional<std::int64_t> TakeDropped(std::uint64_t reply);

 private:
  bool header(std::string& out, std::string& error);
  void itemDone();

  enum class State { kLine, kBulk, kSkip };
  std::size_t maxBulk_;
  std::size_t maxReply_;
  State state_ = State::kLine;
  std::string line_;
  std::int64_t remaining_ = 0;          // bytes left of the bulk body and its CRLF
  std::vector<std::int64_t> open_;      // elements still due per open array
  std::size_t used_ = 0;                // bytes passed on for the current reply
  std::uint64_t replies_ = 0;           // top-level replies completed
  std::deque<std::pair<std::uint64_t, std::int64_t>> dropped_;
};

}  // namespace orvel::remote
