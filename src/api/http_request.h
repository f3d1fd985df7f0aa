#pragma once
// Internal: an HTTP/1.1 request of the local API and its parser. The parser works on bytes
// alone (no sockets), so the server, the tests and the fuzzer share it: ParseHead takes the
// request line and header fields, BodyFraming says how long the body is, ChunkedDecoder
// takes a chunked body as it arrives, and Request::TakeBody fills the form parameters and
// files. A parse failure is the HTTP status to answer with (400, 413, 414).
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace orvel::api {

// Orders header names without regard to case.
struct CaseInsensitiveLess {
  bool operator()(std::string_view a, std::string_view b) const;
  using is_transparent = void;
};

using Headers = std::multimap<std::string, std::string, CaseInsensitiveLess>;
using Params = std::multimap<std::string, std::string>;

// One field of a multipart/form-data body.
struct FormFile {
  std::string name;
  std::string content;
  std::string filename;      // "" for a plain field
  std::string content_type;  // "" when the part names none
};

using FormFiles = std::multimap<std::string, FormFile>;

struct Request {
  std::string method;
  std::string target;   // as sent: path and query
  std::string version;  // "HTTP/1.1" or "HTTP/1.0"
  std::string path;     // the target before '?', percent-decoded
  Headers headers;
  Params params;  // the URL's query, then the fields of a URL-encoded body
  FormFiles files;  // the fields of a multipart/form-data body
  std::string body;
  std::string remote_addr;  // as the listener reports it ("::ffff:127.0.0.1")
  int local_port = 0;       // the port the request arrived on

  // The first value of a header, "" when absent.
  bool has_header(std::string_view key) const;
  std::string get_header_value(std::string_view key) const;
  // The first value of a parameter, "" when absent.
  bool has_param(const std::string& key) const;
  std::string get_param_value(const std::string& key) const;
  // The first multipart field of that name, an empty one when absent.
  bool has_file(const std::string& key) const;
  FormFile get_file_value(const std::string& key) const;

  // Stores the body and reads its fields: a URL-encoded body adds to params, a multipart
  // body fills files. 0, or 400 for a malformed multipart body.
  int TakeBody(std::string data);
};

// Where a request header ends (just past its blank line), or nullopt while it is incomplete:
// at the first line after the request line that is exactly CRLF. A line ending in a bare LF
// is no blank line, so such a header stays incomplete (the gate answers 408) rather than
// reaching a worker; ParseHead refuses bare LFs (400).
std::optional<std::size_t> HeaderEnd(std::string_view data);

// Percent-decoding of %XX (anything else is kept as it stands); '+' is a space in a query.
std::string DecodeURL(std::string_view text, bool plusIsSpace);

// "a=1&b=x%20y" → {a:1, b:"x y"}, in order; pairs with an empty name are skipped.
Params ParseQuery(std::string_view text);

// The longest request line accepted (414 beyond).
inline constexpr std::size_t kMaxRequestLine = 8192;

struct HeadResult {
  Request request;
  int status = 0;  // 0, or the status to answer a malformed head with
};

// The request line and header fields, up to and including the blank line (as HeaderEnd of
// api/gate.h delimits them). Every line ends in CRLF; header names are tokens.
HeadResult ParseHead(std::string_view head);

struct Framing {
  enum class Kind { None, Length, Chunked };
  Kind kind = Kind::None;
  std::uint64_t length = 0;  // for Length
  int status = 0;            // 0, 400 (unreadable framing) or 413 (over maxBody)
};

// How the body of a parsed head is delimited. A request with neither Content-Length nor
// Transfer-Encoding has none; Content-Length 0 counts as none.
Framing BodyFraming(const Request& request, std::uint64_t maxBody);

// Decodes a chunked body fed in pieces. Extensions and trailer fields are read and dropped.
class ChunkedDecoder {
 public:
  explicit ChunkedDecoder(std::uint64_t maxBody) : maxBody_(maxBody) {}

  // Takes bytes and returns how many it used: fewer than given once the body has ended
  // (the rest belongs to whatever follows) or on an error.
  std::size_t Feed(std::string_view data);
  bool Done() const { return state_ == State::Done; }
  int Status() const { return status_; }  // 0, 400 or 413
  std::string& Body() { return body_; }

 private:
  enum class State { Size, Data, DataEnd, Trailer, Done, Failed };
  bool sizeLine(std::string_view line);
  void fail(int status);

  std::uint64_t maxBody_;
  State state_ = State::Size;
  int status_ = 0;
  std::uint64_t left_ = 0;     // of the current chunk
  std::string line_;           // a size, chunk-end or trailer line being gathered
  std::size_t trailerBytes_ = 0;
  std::string body_;
};

struct ParsedRequest {
  Request request;
  int status = 0;            // 0, or the status to answer with
  bool complete = false;     // the whole request was there
  std::size_t consumed = 0;  // bytes of the request, when complete
};

// A whole request from bytes, as the server reads it: head, body by its framing, fields.
ParsedRequest ParseRequest(std::string_view bytes, std::uint64_t maxBody);

}  // namespace orvel::api
