/*
 * Parses HTTP/1.x requests from raw bytes into a Request. ParseRequest shows the order: HeaderEnd
 * finds the end of the head, ParseHead reads it, BodyFraming decides how the body is delimited,
 * ChunkedDecoder undoes chunking where needed, and TakeBody turns form bodies into params or
 * files. A status of 0 means no error so far, and other values are the HTTP status to answer with.
 * Input that is merely too short is no error: ParseRequest leaves complete unset. Malformed syntax
 * is refused instead of repaired, except for extra spaces in the request line and broken percent
 * escapes.
 */
#include "api/http_request.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <vector>

namespace orvel::api {
namespace {

// Limits of the chunked framing lines: a size with its extensions, and all trailer fields.
constexpr std::size_t kMaxChunkLine = 1024;
// 16384 bytes for all trailer lines together, line ends included, while the limit above holds for
// each line.
constexpr std::size_t kMaxTrailer = 16u << 10;
// RFC 2046 allows boundaries of up to 70 characters.
constexpr std::size_t kMaxBoundary = 70;

// Folds ASCII letters alone. Unlike std::tolower it ignores the locale and is defined for negative
// char values.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The sizes must be compared first, because std::equal reads as many characters from b as a has.
bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

// RFC 9110 token characters (method and header names).
bool isTokenChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
    return true;
  }
  // The view's length leaves out the literal's terminator, so a NUL byte is not a token character.
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// An empty text is not a token, which makes a header line such as ": x" malformed.
bool isToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar); }

int hexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  c = lower(c);
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  return -1;
}

// The media type of a Content-Type value, lower case, without parameters.
std::string mediaType(std::string_view contentType) {
  std::string_view type = trimOWS(contentType.substr(0, contentType.find(';')));
  std::string out(type);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

// Splits "a; b=c; d=\"e;f\"" at the semicolons outside quoted strings.
std::vector<std::string_view> splitParams(std::string_view value) {
  std::vector<std::string_view> out;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    // Inside quotes a backslash takes the next character with it, so an escaped quote does not end
    // the quoted string.
    if (quoted && c == '\\') {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      out.push_back(trimOWS(value.substr(start, i - start)));
      start = i + 1;
    }
  }
  // The rest is added even when empty, so the result has at least one element and callers may use
  // front().
  out.push_back(trimOWS(value.substr(start)));
  return out;
}

// A parameter's value: a token, or a quoted string with its escapes undone.
std::string paramValue(std::string_view v) {
  // The size test keeps a lone quote from counting as both the opening and the closing one.
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') {
    return std::string(v);
  }
  v = v.substr(1, v.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept as it is.
    if (v[i] == '\\' && i + 1 < v.size()) {
      ++i;
    }
    out += v[i];
  }
  return out;
}

// The named parameter of a header value ("boundary" of a Content-Type), nullopt when absent.
std::optional<std::string> headerParam(std::string_view value, std::string_view name) {
  auto parts = splitParams(value);
  // Starts at 1 because the first piece is the value itself, such as "multipart/form-data". The
  // first parameter with the name wins.
  for (std::size_t i = 1; i < parts.size(); ++i) {
    auto eq = parts[i].find('=');
    if (eq != std::string_view::npos && equalsNoCase(trimOWS(parts[i].substr(0, eq)), name)) {
      return paramValue(trimOWS(parts[i].substr(eq + 1)));
    }
  }
  return std::nullopt;
}

// One part of a multipart body: its header block and content.
bool addPart(std::string_view headerBlock, std::string_view content, FormFiles& files) {
  FormFile f;
  bool named = false;
  while (!headerBlock.empty()) {
    auto eol = headerBlock.find("\r\n");
    std::string_view line = headerBlock.substr(0, eol);
    // The last header line comes without its CRLF, as parseMultipart cuts the block before the
    // blank line; it then empties the block and ends the loop.
    headerBlock = eol == std::string_view::npos ? std::string_view() : headerBlock.substr(eol + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) {
      return false;
    }
    std::string_view name = line.substr(0, colon);
    std::string_view value = trimOWS(line.substr(colon + 1));
    if (equalsNoCase(name, "Content-Type")) {
      f.content_type = std::string(value);
    } else if (equalsNoCase(name, "Content-Disposition")) {
      if (!equalsNoCase(splitParams(value).front(), "form-data")) {
        return false;
      }
      auto n = headerParam(value, "name");
      if (!n) {
        return false;
      }
      f.name = *n;
      f.filename = headerParam(value, "filename").value_or("");
      named = true;
    }
  }
  // A part needs a Content-Disposition with a name, or the whole body is refused. A missing
  // filename is allowed and stays empty.
  if (!named) {
    return false;
  }
  f.content = std::string(content);
  // The key is copied out first because f, its name included, is moved in the same call.
  std::string key = f.name;
  files.emplace(std::move(key), std::move(f));
  return true;
}

// Whether a delimiter ends at pos: "--" closes the body, otherwise optional padding and CRLF.
// A line that merely starts with the delimiter ("--XyZx") is content.
bool delimiterEnds(std::string_view body, std::size_t pos) {
  // pos may equal the size of the body, where substr gives an empty view; it must not be larger,
  // or substr throws.
  if (body.substr(pos, 2) == "--") {
    return true;
  }
  while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) {
    ++pos;  // transport padding
  }
  return body.substr(pos, 2) == "\r\n";
}

// The next delimiter line ("\r\n--boundary") at or after from, npos when there is none.
std::size_t findDelimiter(std::string_view body, std::string_view between, std::size_t from) {
  for (;;) {
    auto at = body.find(between, from);
    if (at == std::string_view::npos || delimiterEnds(body, at + between.size())) {
      return at;
    }
    // The match was content, so the search goes on one character later.
    from = at + 1;
  }
}

// The fields of a multipart/form-data body; false when it is malformed.
bool parseMultipart(std::string_view body, std::string_view boundary, FormFiles& files) {
  const std::string delim = "--" + std::string(boundary);
  const std::string between = "\r\n" + delim;
  std::size_t pos = 0;
  // The first delimiter may open the body with no CRLF before it; the later ones include that
  // CRLF, which is why it does not become part of the content.
  if (body.substr(0, delim.size()) == delim && delimiterEnds(body, delim.size())) {
    pos = delim.size();
  } else {  // a preamble before the first delimiter
    pos = findDelimiter(body, between, 0);
    if (pos == std::string_view::npos) {
      return false;
    }
    pos += between.size();
  }
  // At the top of each round pos is just past an accepted delimiter. With boundary "X" and one
  // part whose header is 40 bytes and content "1", pos starts at 3, the header begins at 5, the
  // content is at 49, the next delimiter at 50, and pos becomes 55, where "--" ends the body.
  for (;;) {
    if (body.substr(pos, 2) == "--") {
      return true;  // the closing delimiter; an epilogue may follow
    }
    pos = body.find("\r\n", pos) + 2;  // past the padding, which delimiterEnds checked
    std::string_view headerBlock;
    std::size_t contentStart = 0;
    // A blank line at once means no headers; a search for CRLF CRLF could run on into the content.
    // addPart then refuses the part as unnamed.
    if (body.substr(pos, 2) == "\r\n") {
      contentStart = pos + 2;
    } else {
      auto end = body.find("\r\n\r\n", pos);
      if (end == std::string_view::npos) {
        return false;
      }
      headerBlock = body.substr(pos, end - pos);
      contentStart = end + 4;
    }
    auto next = findDelimiter(body, between, contentStart);
    if (next == std::string_view::npos) {
      // No further delimiter means the body was cut off. Parts already added stay in files, so the
      // caller passes a scratch container.
      return false;
    }
    if (!addPart(headerBlock, body.substr(contentStart, next - contentStart), files)) {
      return false;
    }
    pos = next + between.size();
  }
}

bool isKnownMethod(std::string_view m) {
  static constexpr std::array<std::string_view, 10> kMethods = {"GET",     "HEAD",  "POST",  "PUT", "DELETE",
                                                                "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"};
  // Method names are case-sensitive, so "get" is not known.
  return std::find(kMethods.begin(), kMethods.end(), m) != kMethods.end();
}

}  // namespace

// Compares lower-cased characters, so "Content-Length" and "content-length" are the same key in a
// container ordered by it.
bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return lower(x) < lower(y); });
}

bool Request::has_header(std::string_view key) const { return headers.find(key) != headers.end(); }

// A missing header and an empty one both give an empty text; has_header tells them apart.
std::string Request::get_header_value(std::string_view key) const {
  auto it = headers.find(key);
  return it == headers.end() ? std::string() : it->second;
}

bool Request::has_param(const std::string& key) const { return params.find(key) != params.end(); }

std::string Request::get_param_value(const std::string& key) const {
  auto it = params.find(key);
  return it == params.end() ? std::string() : it->second;
}

bool Request::has_file(const std::string& key) const { return files.find(key) != files.end(); }

FormFile Request::get_file_value(const std::string& key) const {
  auto it = files.find(key);
  return it == files.end() ? FormFile{} : it->second;
}

// Stores the body whole and also parses it when it is one of the two form types. Another or
// missing type is no error. Returns 0, or 400 for a malformed multipart body. The head must be
// parsed before, since the type comes from its headers.
int Request::TakeBody(std::string data) {
  body = std::move(data);
  std::string contentType = get_header_value("Content-Type");
  std::string type = mediaType(contentType);
  if (type == "application/x-www-form-urlencoded") {
    for (auto& [k, v] : ParseQuery(body)) {
      // emplace replaces nothing, so parameters from the query string stay in place when a form
      // field has the same name.
      params.emplace(k, v);
    }
    return 0;
  }
  if (type == "multipart/form-data") {
    auto boundary = headerParam(contentType, "boundary");
    if (!boundary || boundary->empty() || boundary->size() > kMaxBoundary) {
      return 400;
    }
    // Parsed into a local container, so a malformed body leaves files unchanged.
    FormFiles parsed;
    if (!parseMultipart(body, *boundary, parsed)) {
      return 400;
    }
    files = std::move(parsed);
  }
  return 0;
}

std::optional<std::size_t> HeaderEnd(std::string_view data) {
  // The request line's own LF starts the search, so "GET / HTTP/1.1\r\n\r\n" ends at once.
  auto first = data.find('\n');
  if (first == std::string_view::npos) {
    return std::nullopt;
  }
  auto blank = data.find("\n\r\n", first);
  if (blank == std::string_view::npos) {
    return std::nullopt;
  }
  // The count includes the blank line. In "GET / HTTP/1.1\r\n\r\n" the first LF is at 15, the
  // match starts there too, and the result is 18.
  return blank + 3;
}

std::string DecodeURL(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // An escape needs two hex digits after the percent sign; otherwise the sign is copied as it
    // stands, so "%zz" is unchanged. Each escape is decoded once: "%2541" gives "%41".
    if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

Params ParseQuery(std::string_view text) {
  Params out;
  while (!text.empty()) {
    auto amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    // Splitting comes before decoding, so "a=b%26c" is one pair with the value "b&c". A name
    // without "=" gets an empty value, and a pair with an empty name is dropped.
    auto eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (!key.empty()) {
      out.emplace(DecodeURL(key, true), DecodeURL(value, true));
    }
  }
  return out;
}

HeadResult ParseHead(std::string_view head) {
  HeadResult r;
  // Returns the result with whatever was parsed so far, so the caller sees a partly filled request
  // beside the status.
  auto bad = [&r](int status) {
    r.status = status;
    return std::move(r);
  };
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    auto lf = head.find('\n');
    // The test for 0 must come before the look at the preceding character, which does not exist
    // for a leading LF.
    if (lf == std::string_view::npos || lf == 0 || head[lf - 1] != '\r') {
      return bad(400);  // every line ends in CRLF
    }
    lines.push_back(head.substr(0, lf - 1));
    head.remove_prefix(lf + 1);
  }
  // The smallest head is a request line and the blank line. The header loop below relies on the
  // last entry being that blank line.
  if (lines.size() < 2 || !lines.back().empty()) {
    return bad(400);
  }
  std::string_view requestLine = lines.front();
  if (requestLine.size() > kMaxRequestLine) {
    return bad(414);
  }
  // METHOD SP target SP version; runs of spaces are tolerated, as lenient clients send them.
  std::vector<std::string_view> words;
  for (std::size_t i = 0; i < requestLine.size();) {
    auto sp = requestLine.find(' ', i);
    if (sp == std::string_view::npos) {
      sp = requestLine.size();
    }
    if (sp > i) {
      words.push_back(requestLine.substr(i, sp - i));
    }
    i = sp + 1;
  }
  // Exactly three words are needed, so a line without a version is refused.
  if (words.size() != 3 || !isKnownMethod(words[0]) || (words[2] != "HTTP/1.1" && words[2] != "HTTP/1.0")) {
    return bad(400);
  }
  Request& req = r.request;
  req.method = words[0];
  req.target = words[1];
  req.version = words[2];
  for (char c : req.target) {
    auto u = static_cast<unsigned char>(c);
    // Control characters, spaces and DEL are refused. The unsigned cast lets bytes from 0x80 up
    // pass instead of comparing as negative numbers.
    if (u < 0x21 || u == 0x7f) {
      return bad(400);
    }
  }
  auto q = req.target.find('?');
  // The target is cut at the first raw "?" before decoding, so an encoded "%3F" stays in the path.
  // A plus sign in the path stays a plus.
  req.path = DecodeURL(std::string_view(req.target).substr(0, q), false);
  if (q != std::string::npos) {
    req.params = ParseQuery(std::string_view(req.target).substr(q + 1));
  }
  // Skips the request line and the final blank line. A blank line in between has no colon and is
  // refused.
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    std::string_view line = lines[i];
    auto colon = line.find(':');
    // No colon, a name with spaces (smuggling material) or an obsolete folded line.
    if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) {
      return bad(400);
    }
    std::string_view value = trimOWS(line.substr(colon + 1));
    for (char c : value) {
      auto u = static_cast<unsigned char>(c);
      if ((u < 0x20 && c != '\t') || u == 0x7f) {
        return bad(400);
      }
    }
    req.headers.emplace(std::string(line.substr(0, colon)), std::string(value));
  }
  return r;
}

// Decides from the headers alone how long the body is. Errors are reported in status, and the kind
// keeps its default when no body follows.
Framing BodyFraming(const Request& request, std::uint64_t maxBody) {
  Framing f;
  auto te = request.headers.equal_range("Transfer-Encoding");
  auto cl = request.headers.equal_range("Content-Length");
  if (te.first != te.second) {
    // Only plain chunked; with a Content-Length beside it the length is ambiguous.
    if (std::next(te.first) != te.second || !equalsNoCase(te.first->second, "chunked") || cl.first != cl.second) {
      f.status = 400;
      return f;
    }
    f.kind = Framing::Kind::Chunked;
    return f;
  }
  if (cl.first == cl.second) {
    return f;
  }
  std::optional<std::uint64_t> length;
  for (auto it = cl.first; it != cl.second; ++it) {
    const std::string& v = it->second;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // from_chars stops at the first character that is no digit and still succeeds, so "12abc"
    // needs this separate check.
    bool digits = !v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
      f.status = 400;
      return f;
    }
    if (ec == std::errc::result_out_of_range) {
      // A number too large for 64 bits is well formed, so it is treated as the largest length and
      // meets the size limit below instead of the syntax error.
      n = UINT64_MAX;
    }
    // Repeated headers are accepted when their numbers agree, so "5" and "05" together are fine.
    if (length && *length != n) {
      f.status = 400;  // two different lengths
      return f;
    }
    length = n;
  }
  if (*length > maxBody) {
    f.status = 413;
    return f;
  }
  if (*length > 0) {
    f.kind = Framing::Kind::Length;
    f.length = *length;
  }
  return f;
}

void ChunkedDecoder::fail(int status) {
  state_ = State::Failed;
  status_ = status;
}

// Reads a chunk size in hex and selects the next state; a size of 0 starts the trailer. On failure
// the status is already set when it returns false.
bool ChunkedDecoder::sizeLine(std::string_view line) {
  line = line.substr(0, line.find(';'));  // extensions
  line = trimOWS(line);
  if (line.empty()) {
    fail(400);
    return false;
  }
  std::uint64_t n = 0;
  for (char c : line) {
    int h = hexValue(c);
    if (h < 0) {
      fail(400);
      return false;
    }
    // Checked before the multiplication so that n cannot overflow. With maxBody_ 100 the bound is
    // 6: a value of 7 would become at least 112, while 6 may pass and give up to 111, which the
    // check after the loop catches.
    if (n > (maxBody_ >> 4)) {
      fail(413);
      return false;
    }
    n = n * 16 + static_cast<std::uint64_t>(h);
  }
  // The body never grows past maxBody_, because this check precedes each chunk; the subtraction
  // therefore cannot wrap.
  if (n > maxBody_ - body_.size()) {
    fail(413);
    return false;
  }
  left_ = n;
  state_ = n == 0 ? State::Trailer : State::Data;
  return true;
}

// Takes data in pieces of any size, since the state, the partial line and the bytes left are kept
// between calls. Returns how many bytes were used; those after the end are left alone.
// "3\r\nabc\r\n0\r\n\r\n" uses 13 bytes and leaves "abc" in the body.
std::size_t ChunkedDecoder::Feed(std::string_view data) {
  std::size_t used = 0;
  while (used < data.size() && state_ != State::Done && state_ != State::Failed) {
    if (state_ == State::Data) {
      auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, data.size() - used));
      body_.append(data.substr(used, n));
      used += n;
      left_ -= n;
      if (left_ == 0) {
        state_ = State::DataEnd;
      }
      continue;
    }
    // A line: a chunk size, the CRLF after a chunk's data, or a trailer field.
    char c = data[used++];
    line_ += c;
    if (state_ == State::Trailer) {
      ++trailerBytes_;
    }
    // Tested on every byte, before the line is complete, so a line that never ends cannot grow
    // without bound.
    if (line_.size() > kMaxChunkLine || trailerBytes_ > kMaxTrailer) {
      fail(400);
      break;
    }
    if (c != '\n') {
      continue;
    }
    if (line_.size() < 2 || line_[line_.size() - 2] != '\r') {
      fail(400);
      break;
    }
    std::string_view line(line_.data(), line_.size() - 2);
    if (state_ == State::Size) {
      // The result needs no check here: a failure sets the state, which ends the loop.
      sizeLine(line);
    } else if (state_ == State::DataEnd) {
      if (!line.empty()) {
        fail(400);
      } else {
        state_ = State::Size;
      }
    } else if (line.empty()) {  // the end of the trailer
      state_ = State::Done;
    }
    // The view line points into line_, so clearing must wait until the line has been handled.
    // Trailer fields that are not empty are dropped here.
    line_.clear();
  }
  return used;
}

// Keeps nothing between calls: when the input is incomplete, the caller passes the whole text
// again with more bytes added. complete together with a status means that more input would not
// help.
ParsedRequest ParseRequest(std::string_view bytes, std::uint64_t maxBody) {
  ParsedRequest p;
  auto end = HeaderEnd(bytes);
  if (!end) {
    return p;
  }
  HeadResult head = ParseHead(bytes.substr(0, *end));
  p.request = std::move(head.request);
  if (head.status != 0) {
    p.status = head.status;
    p.complete = true;
    return p;
  }
  Framing f = BodyFraming(p.request, maxBody);
  std::string_view rest = bytes.substr(*end);
  std::string body;
  std::size_t used = 0;
  if (f.status != 0) {
    p.status = f.status;
    p.complete = true;
    return p;
  }
  if (f.kind == Framing::Kind::Length) {
    // The declared length has not fully arrived yet, so complete stays unset.
    if (rest.size() < f.length) {
      return p;
    }
    used = static_cast<std::size_t>(f.length);
    body = std::string(rest.substr(0, used));
  } else if (f.kind == Framing::Kind::Chunked) {
    ChunkedDecoder d(maxBody);
    // The decoder is new on each call, so a partial chunked body is decoded again from its start
    // next time.
    used = d.Feed(rest);
    if (d.Status() != 0) {
      p.status = d.Status();
      p.complete = true;
      return p;
    }
    if (!d.Done()) {
      return p;
    }
    body = std::move(d.Body());
  }
  p.complete = true;
  // Counts the head and the body as sent, chunk framing included, so a following request in the
  // same bytes starts at this offset.
  p.consumed = *end + used;
  // The body is complete but may still be malformed as a form, in which case status becomes 400
  // while consumed stays valid.
  p.status = p.request.TakeBody(std::move(body));
  return p;
}

}  // namespace orvel::api
