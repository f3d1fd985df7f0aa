#pragma once
// Framing of an HTTP/1.x response as it arrives: status line and headers within fixed limits,
// then the body by Content-Length, chunked coding or up to the end of the connection. It
// buffers nothing of the body: every piece goes straight to the caller's sink, which keeps,
// streams or refuses it. Used by the HTTP client and by the UPnP device exchange alike; both
// talk to peers that may be hostile, so every line and count is bounded.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvel::net {

// Header names are compared in lower case; values lose surrounding blanks (and a CR).
std::string AsciiLower(std::string_view s);
std::string_view TrimHeaderSpace(std::string_view s);

struct ResponseHead {
  int status = 0;
  int minorVersion = 1;  // HTTP/1.minorVersion
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in order

  // The first value of the header (name in lower case), "" when absent.
  std::string Get(std::string_view name) const;
  // "200 OK"; a missing reason is left out.
  std::string StatusLine() const;
};

// Receives body pieces; false ends the response with an error.
using BodySink = std::function<bool(std::string_view)>;

class ResponseReader {
 public:
  struct Limits {
    std::size_t maxHeaderBytes = 16 * 1024;  // the head, and again the trailers
    std::size_t maxHeaderLines = 100;
  };
  // noBody: the answer to a HEAD request (its length headers describe a body never sent).
  explicit ResponseReader(Limits limits, bool noBody = false);
  ResponseReader() : ResponseReader(Limits{}) {}

  // Consumes data as it arrives. An error text ("" on success) once the response is
  // malformed, a limit is passed or the sink refused a piece; nothing more may be fed then.
  // Bytes after the end of the response are counted in Extra(), not parsed.
  std::string Feed(std::string_view data, const BodySink& sink);
  // The peer closed the connection: completes a body that runs to the end, fails otherwise.
  std::string Finish();

  bool HeadDone() const { return state_ > State::Head; }
  bool Done() const { return state_ == State::Done; }
  const ResponseHead& Head() const { return head_; }
  // The announced body length; nullopt for chunked and close-delimited bodies.
  std::optional<std::uint64_t> ContentLength() const { return length_; }
  std::uint64_t BodyBytes() const { return bodyBytes_; }
  // Whether the connection may carry another request once Done().
  bool Reusable() const;
  std::size_t Extra() const { return extra_; }

 private:
  enum class State { Head, Body, ChunkSize, ChunkData, ChunkEnd, Trailers, Done, Failed };
  enum class Mode { None, Length, Chunked, Close };

  std::string fail(std::string why);
  std::string parseHead();
  std::string deliver(std::string_view piece, const BodySink& sink);
  // Delivers up to left_ bytes of data; at zero moves to next.
  std::string deliverCounted(std::string_view& data, const BodySink& sink, State next);
  // Appends to line_ up to a newline; true when a whole line is in line_.
  bool takeLine(std::string_view& data, std::size_t limit, std::string& why);

  Limits limits_;
  bool noBody_;
  State state_ = State::Head;
  Mode mode_ = Mode::None;
  ResponseHead head_;
  std::string buf_;   // the head so far
  std::string line_;  // a chunk-size or trailer line so far
  std::size_t lines_ = 0;
  std::size_t trailerBytes_ = 0;
  std::optional<std::uint64_t> length_;
  std::uint64_t left_ = 0;  // of the Content-Length body or the current chunk
  std::uint64_t bodyBytes_ = 0;
  bool closeAfter_ = false;
  std::size_t extra_ = 0;
};

}  // namespace orvel::net
