/*
 * Turns the bytes of an HTTP/1.x answer into a parsed head and a run of body pieces, with the same
 * outcome however the bytes are split. Feed is a state machine: the head collects in buf_ up to
 * its blank line, parseHead then chooses how the body is framed, and the later states pass pieces
 * to the sink as they come. Unfinished chunk-size and trailer lines wait in line_ between calls,
 * and left_ counts down a sized body or chunk. The caller feeds data until Done() and calls Finish
 * when the peer closes; an error leaves the reader in Failed for good.
 */
#include "net/http_response.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace orvel::net {
namespace {

// A chunk-size line is a hex number and perhaps extensions; nothing honest comes near this.
constexpr std::size_t kMaxChunkLine = 1024;

// parseHead puts every header name through this, so an empty name, a blank before the colon ("Host
// : x") or a folded line that begins with a blank fails the whole response.
bool isToken(std::string_view s) {
  if (s.empty()) {
    return false;
  }
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f || std::string_view("\"(),/:;<=>?@[\\]{}").find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// "5" or "5, 5" (a list of one repeated value); nullopt when malformed or values differ.
std::optional<std::uint64_t> parseLength(std::string_view value) {
  // For "5, 5" the first pass stores 5 and cuts the value to " 5"; the second parses 5 again,
  // finds it equal and returns it. "5," leaves an empty item and "5, 6" a different one, so both
  // give nullopt, as does a number too large for 64 bits.
  std::optional<std::uint64_t> out;
  while (true) {
    auto comma = value.find(',');
    auto item = TrimHeaderSpace(value.substr(0, comma));
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(item.data(), item.data() + item.size(), n);
    if (item.empty() || ec != std::errc() || p != item.data() + item.size() || (out && *out != n)) {
      return std::nullopt;
    }
    out = n;
    if (comma == std::string_view::npos) {
      return out;
    }
    value.remove_prefix(comma + 1);
  }
}

}  // namespace

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The result is a view into the caller's text, so it lives no longer than that text.
std::string_view TrimHeaderSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

std::string ResponseHead::Get(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) {
      return v;
    }
  }
  return "";
}

std::string ResponseHead::StatusLine() const {
  return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

ResponseReader::ResponseReader(Limits limits, bool noBody) : limits_(limits), noBody_(noBody) {}

// Returns the text it was given, so a caller can set the state and report in one statement.
std::string ResponseReader::fail(std::string why) {
  state_ = State::Failed;
  return why;
}

// A body framed by Mode::Close ends only with the connection, and extra bytes after the end belong
// to no request, so either one rules out another use.
bool ResponseReader::Reusable() const {
  return state_ == State::Done && mode_ != Mode::Close && !closeAfter_ && extra_ == 0;
}

// False has two meanings: with why empty the line is unfinished and more data is needed, with why
// set the limit is passed and nothing was taken. The limit covers what line_ already holds plus
// the new piece. The caller clears line_ after using a whole line.
bool ResponseReader::takeLine(std::string_view& data, std::size_t limit, std::string& why) {
  auto eol = data.find('\n');
  std::size_t take = eol == std::string_view::npos ? data.size() : eol + 1;
  if (line_.size() + take > limit) {
    why = "line too long";
    return false;
  }
  line_.append(data.substr(0, take));
  data.remove_prefix(take);
  return eol != std::string_view::npos;
}

// Runs once buf_ holds everything up to the blank line. It works on views into buf_, so whatever
// is kept must be copied into head before buf_ is cleared.
std::string ResponseReader::parseHead() {
  std::string_view rest(buf_);
  auto nextLine = [&rest] {
    auto eol = rest.find('\n');
    auto line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    return line;
  };
  auto status = nextLine();
  // "HTTP/1.x NNN reason"
  if (status.size() < 12 || status.substr(0, 7) != "HTTP/1." || status[7] < '0' || status[7] > '9' ||
      status[8] != ' ') {
    return fail("not an HTTP/1.x response");
  }
  // Filled as a local, so that an interim answer never reaches head_.
  ResponseHead head;
  head.minorVersion = status[7] - '0';
  // In "HTTP/1.1 200 OK" the code is at 9 to 11, a blank at 12 and the reason from 13. The size
  // check above guarantees the three digits' places, not the blank or the reason.
  auto code = status.substr(9, 3);
  if (auto [p, ec] = std::from_chars(code.data(), code.data() + 3, head.status);
      ec != std::errc() || p != code.data() + 3 || head.status < 100 || (status.size() > 12 && status[12] != ' ')) {
    return fail("bad status line");
  }
  head.reason = std::string(TrimHeaderSpace(status.size() > 13 ? status.substr(13) : std::string_view()));
  while (!rest.empty()) {
    auto line = nextLine();
    if (line.empty()) {
      break;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) {
      return fail("malformed header line");
    }
    head.headers.emplace_back(AsciiLower(line.substr(0, colon)), std::string(TrimHeaderSpace(line.substr(colon + 1))));
  }
  buf_.clear();
  // The count starts again for the head after an interim answer, and for the trailers, which share
  // this counter.
  lines_ = 0;
  if (head.status < 200) {
    if (head.status == 101) {
      return fail("unexpected protocol switch");
    }
    return "";  // an interim answer (100 Continue): the real one follows
  }
  head_ = std::move(head);
  std::string connection = AsciiLower(head_.Get("connection"));
  // HTTP/1.0 closes unless keep-alive is named; later minor versions stay open unless close is
  // named.
  closeAfter_ = connection.find("close") != std::string::npos ||
                (head_.minorVersion == 0 && connection.find("keep-alive") == std::string::npos);
  std::optional<std::uint64_t> length;
  bool haveLength = false;
  std::string coding;
  for (const auto& [k, v] : head_.headers) {
    if (k == "content-length") {
      auto n = parseLength(v);
      // Repeated headers are accepted only when they agree, since two lengths would leave the end
      // of the body in doubt.
      if (!n || (length && *length != *n)) {
        return fail("bad Content-Length");
      }
      length = n;
      haveLength = true;
    } else if (k == "transfer-encoding") {
      coding = AsciiLower(TrimHeaderSpace(v));
    }
  }
  state_ = State::Body;
  // These answers end with the head whatever their length headers say, and length_ stays unset.
  if (noBody_ || head_.status == 204 || head_.status == 304) {
    mode_ = Mode::None;
    state_ = State::Done;
  } else if (!coding.empty()) {
    // A length beside a transfer coding is ignored, and the connection not trusted again.
    closeAfter_ = closeAfter_ || haveLength;
    // Chunked counts only as the last coding: in "gzip, chunked" the character before it is a
    // blank, while "xchunked" does not match. With another coding last, only the close marks the
    // end.
    bool chunked = coding.size() >= 7 && coding.substr(coding.size() - 7) == "chunked" &&
                   (coding.size() == 7 || coding[coding.size() - 8] == ',' || coding[coding.size() - 8] == ' ');
    mode_ = chunked ? Mode::Chunked : Mode::Close;
    state_ = chunked ? State::ChunkSize : State::Body;
  } else if (haveLength) {
    mode_ = Mode::Length;
    length_ = *length;
    left_ = *length;
    // Feed's loop runs only while there is data, so an empty body must be finished here.
    if (left_ == 0) {
      state_ = State::Done;
    }
  } else {
    mode_ = Mode::Close;
  }
  return "";
}

std::string ResponseReader::deliver(std::string_view piece, const BodySink& sink) {
  if (piece.empty()) {
    return "";
  }
  bodyBytes_ += piece.size();
  if (sink && !sink(piece)) {
    return fail("body refused");
  }
  return "";
}

// With left_ at 4 and 10 bytes of data, 4 go to the sink, 6 stay in data for the next state, and
// the state moves to next. The minimum is taken in 64 bits, so a large left_ is not cut where
// size_t is narrower.
std::string ResponseReader::deliverCounted(std::string_view& data, const BodySink& sink, State next) {
  auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, data.size()));
  left_ -= n;
  if (auto err = deliver(data.substr(0, n), sink); !err.empty()) {
    return err;
  }
  data.remove_prefix(n);
  if (left_ == 0) {
    state_ = next;
  }
  return "";
}

std::string ResponseReader::Feed(std::string_view data, const BodySink& sink) {
  std::string why;
  while (!data.empty()) {
    switch (state_) {
      case State::Failed:
        return "response already failed";
      case State::Done:
        extra_ += data.size();
        return "";
      case State::Head: {
        // Line by line, so the limits hold however the bytes are split.
        auto eol = data.find('\n');
        std::size_t take = eol == std::string_view::npos ? data.size() : eol + 1;
        if (buf_.size() + take > limits_.maxHeaderBytes) {
          return fail(fmt::format("response headers longer than {} bytes", limits_.maxHeaderBytes));
        }
        buf_.append(data.substr(0, take));
        data.remove_prefix(take);
        if (eol == std::string_view::npos) {
          break;
        }
        if (++lines_ > limits_.maxHeaderLines + 2) {  // plus the status line and the blank one
          return fail(fmt::format("more than {} response header lines", limits_.maxHeaderLines));
        }
        // Tested only just after a newline was appended, so these endings mean that the last line
        // is empty.
        bool blank = buf_.size() == 1 || buf_.ends_with("\n\n") || buf_.ends_with("\n\r\n");
        if (buf_ == "\r\n") {
          buf_.clear();  // tolerated: a stray line end before the status line
          lines_ = 0;
        } else if (blank) {
          if (auto err = parseHead(); !err.empty()) {
            return err;
          }
        }
        break;
      }
      case State::Body: {
        if (mode_ == Mode::Close) {
          if (auto err = deliver(data, sink); !err.empty()) {
            return err;
          }
          data = {};
          break;
        }
        if (auto err = deliverCounted(data, sink, State::Done); !err.empty()) {
          return err;
        }
        break;
      }
      case State::ChunkSize: {
        if (!takeLine(data, kMaxChunkLine, why)) {
          if (!why.empty()) {
            return fail("chunk size line too long");
          }
          break;
        }
        std::string_view text(line_);
        // "1a;x=y" gives "1a", which is 26; without an extension the cut is at the newline and the
        // trim drops the CR. A "0x" prefix fails, because parsing stops at the x.
        text = TrimHeaderSpace(text.substr(0, std::min(text.find(';'), text.find('\n'))));
        std::uint64_t size = 0;
        auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), size, 16);
        line_.clear();
        if (text.empty() || ec != std::errc() || p != text.data() + text.size()) {
          return fail("bad chunk size");
        }
        left_ = size;
        // Size 0 is the last chunk and carries no data, so ChunkData always starts with left_
        // above zero.
        state_ = size == 0 ? State::Trailers : State::ChunkData;
        break;
      }
      case State::ChunkData: {
        if (auto err = deliverCounted(data, sink, State::ChunkEnd); !err.empty()) {
          return err;
        }
        break;
      }
      case State::ChunkEnd: {
        if (!takeLine(data, 2, why)) {
          if (!why.empty()) {
            return fail("chunk not followed by a line end");
          }
          break;
        }
        // The limit of 2 still lets through a line such as "x\n", so the content is compared as
        // well.
        bool ok = line_ == "\r\n" || line_ == "\n";
        line_.clear();
        if (!ok) {
          return fail("chunk not followed by a line end");
        }
        state_ = State::ChunkSize;
        break;
      }
      case State::Trailers: {
        // line_ is emptied after each trailer, so takeLine's limit holds for one line only;
        // trailerBytes_ adds up the growth over all of them.
        std::size_t before = line_.size();
        bool whole = takeLine(data, limits_.maxHeaderBytes, why);
        trailerBytes_ += line_.size() - before;
        if (!why.empty() || trailerBytes_ > limits_.maxHeaderBytes) {
          return fail("trailers too long");
        }
        if (!whole) {
          break;
        }
        bool end = line_ == "\r\n" || line_ == "\n";
        line_.clear();
        if (end) {
          state_ = State::Done;
        } else if (++lines_ > limits_.maxHeaderLines) {
          return fail("too many trailer lines");
        }
        break;
      }
    }
  }
  return "";
}

// Only a Mode::Close body is completed by the close. A Content-Length of 100 with 60 bytes
// received fails and reports 40 missing.
std::string ResponseReader::Finish() {
  switch (state_) {
    case State::Done:
      return "";
    case State::Failed:
      return "response already failed";
    case State::Head:
      return fail(buf_.empty() ? "connection closed before any response" : "connection closed in the response headers");
    case State::Body:
      if (mode_ == Mode::Close) {
        state_ = State::Done;
        return "";
      }
      return fail(fmt::format("connection closed {} bytes before the end of the body", left_));
    default:
      return fail("connection closed inside the chunked body");
  }
}

}  // namespace orvel::net
