// RespFilter: bounds the Redis reply stream before hiredis' reader buffers any of it.
#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "remote/internal.h"

namespace orvel::remote {
namespace {

// Passes a RESP reply stream on piece by piece, copying to out only what keeps within the limits
// on line, bulk, array and reply size. Feed gathers a header line or counts off bulk bytes, header
// decides what follows that line, and itemDone closes finished arrays and counts whole replies.
// Progress is kept in members, so a reply may be split anywhere between Feed calls. An oversized
// bulk is replaced by a nil, and TakeDropped later gives its length by reply index.
bool parseCount(std::string_view digits, std::int64_t& n) {
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  return ec == std::errc() && p == digits.data() + digits.size() && !digits.empty();
}

}  // namespace

bool RespFilter::Feed(std::string_view in, std::string& out, std::string& error) {
  while (!in.empty()) {
    switch (state_) {
      case State::kLine: {
        auto nl = in.find('\n');
        std::size_t take = nl == std::string_view::npos ? in.size() : nl + 1;
        // Checked before the append, so a line that never ends cannot grow line_ past kMaxLine.
        if (line_.size() + take > kMaxLine) {
          error = fmt::format("protocol error: reply line longer than {} bytes", kMaxLine);
          return false;
        }
        line_.append(in.substr(0, take));
        in.remove_prefix(take);
        if (nl != std::string_view::npos && !header(out, error)) {
          return false;
        }
        break;
      }
      case State::kBulk:
      case State::kSkip: {
        auto take = static_cast<std::size_t>(std::min<std::int64_t>(remaining_, static_cast<std::int64_t>(in.size())));
        if (state_ == State::kBulk) {
          out.append(in.substr(0, take));
        }
        in.remove_prefix(take);
        remaining_ -= static_cast<std::int64_t>(take);
        if (remaining_ == 0) {
          state_ = State::kLine;
          itemDone();
        }
        break;
      }
    }
  }
  return true;
}

// One complete header line is in line_.
bool RespFilter::header(std::string& out, std::string& error) {
  std::string line = std::move(line_);
  line_.clear();
  // The shortest line accepted is a type byte plus CRLF. For "$12\r\n", size 5, body is the 2
  // characters "12".
  if (line.size() < 3 || line[line.size() - 2] != '\r') {
    error = "protocol error: malformed reply line";
    return false;
  }
  std::string_view body(line.data() + 1, line.size() - 3);
  std::string_view pass = line;
  std::int64_t n = 0;
  switch (line[0]) {
    case '+':
    case '-':
    case ':':
      break;
    case '$':
      if (!parseCount(body, n) || n < -1 || n > (std::int64_t{1} << 40)) {
        error = "protocol error: bad bulk length";
        return false;
      }
      if (n > static_cast<std::int64_t>(maxBulk_)) {
        // Too long to keep: skip it as it arrives and let the reader see a nil in its place.
        dropped_.emplace_back(replies_, n);
        pass = "$-1\r\n";
        state_ = State::kSkip;
        // The 2 extra bytes are the CRLF that closes the payload; it must be consumed too, or it
        // would be read as the next header line.
        remaining_ = n + 2;
      } else if (n >= 0) {
        state_ = State::kBulk;
        remaining_ = n + 2;
        // The whole payload is charged when its header arrives, so a reply over maxReply_ is
        // refused before that payload is copied. "$5\r\nhello\r\n" costs 7 here and 4 for the
        // header below.
        used_ += static_cast<std::size_t>(remaining_);
      }
      break;
    case '*':
      if (!parseCount(body, n) || n < -1 || n > kMaxElements) {
        error = fmt::format("protocol error: array of {:?} elements", body);
        return false;
      }
      if (n > 0 && open_.size() >= kMaxDepth) {
        error = "protocol error: arrays nested too deep";
        return false;
      }
      break;
    default:
      error = fmt::format("protocol error: unexpected reply type {:?}", line.substr(0, 1));
      return false;
  }
  used_ += pass.size();
  if (used_ > maxReply_) {
    error = fmt::format("protocol error: reply larger than {} bytes", maxReply_);
    return false;
  }
  out.append(pass);
  // A non-empty array stays open until its n elements are done. State kLine means the header was a
  // complete item: a simple line, a nil or an empty array. After a bulk header, Feed calls
  // itemDone once the payload has passed.
  if (line[0] == '*' && n > 0) {
    open_.push_back(n);
  } else if (state_ == State::kLine) {
    itemDone();
  }
  return true;
}

// Finishing an inner array also finishes one element of its parent, hence the loop. With open_ at
// {2, 1}, one item pops the 1 and lowers the 2 to 1; the next item empties open_ and completes the
// reply.
void RespFilter::itemDone() {
  while (!open_.empty()) {
    if (--open_.back() > 0) {
      return;
    }
    open_.pop_back();
  }
  ++replies_;
  used_ = 0;
}

// Entries are in reply order and older ones are discarded, so callers must ask with rising
// indexes. With (3, 70000) and (5, 90000) queued, asking for 5 drops the first and returns 90000.
std::optional<std::int64_t> RespFilter::TakeDropped(std::uint64_t reply) {
  while (!dropped_.empty() && dropped_.front().first < reply) {
    dropped_.pop_front();
  }
  if (!dropped_.empty() && dropped_.front().first == reply) {
    auto n = dropped_.front().second;
    dropped_.pop_front();
    return n;
  }
  return std::nullopt;
}

}  // namespace orvel::remote
