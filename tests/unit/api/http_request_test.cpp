// The local API's HTTP parser and reply writer on bytes alone: requests as clients send
// them (query, URL-encoded and multipart forms, chunked bodies), malformed and oversized
// ones with the status they get, and the reply's framing.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "api/http_request.h"
#include "api/http_response.h"
#include "api/params.h"

namespace orvel::api {
namespace {

using namespace std::string_literals;

// The cap is small so that short inputs can pass it: one chunk of 0x300 (768) bytes fits, and a
// second one does not.
constexpr std::uint64_t kMaxBody = 1024;

// The file part ends in a line --XyZx, which begins like the delimiter but is not one, so a search
// for the boundary text alone would cut the content short there. The CRLF before a real delimiter
// belongs to the delimiter: the first field is 7, not 7 with a line break.
std::string multipartBody() {
  return "--XyZ\r\n"
         "Content-Disposition: form-data; name=\"source_id\"\r\n\r\n"
         "7\r\n"
         "--XyZ\r\n"
         "Content-Disposition: form-data; name=\"content\"; filename=\"orvel.log\"\r\n"
         "Content-Type: text/plain\r\n\r\n"
         "line one\r\nline two\r\n--XyZx\r\n"
         "--XyZ--\r\n";
}

// Content-Length is taken from body, so the declared length is right for whatever is passed.
// target and contentType go in as they are, escapes and quotes included.
std::string post(const std::string& target, const std::string& contentType, const std::string& body) {
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + contentType +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(ParseRequest, GoodRequests) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string wantMethod;
    std::string wantPath;
    // Just the listed keys are looked up, so an empty list claims nothing about parameters. To
    // state that a key is absent, list it with an empty value; a key sent without a value, as b in
    // ?a=1&b, reads the same.
    std::vector<std::pair<std::string, std::string>> wantForm;   // FormValue
    // Listing a key in both shows where its value came from: source_subnet is in the body, so the
    // query lookup gives nothing. source_id is 7 in the query and 8 in the body, and the form
    // lookup gives 7.
    std::vector<std::pair<std::string, std::string>> wantQuery;  // QueryValue
  };
  const std::string mp = multipartBody();
  // In the chunked case the first chunk holds the nine bytes username= and the second the five of
  // alice, so the form has to be decoded from the joined body. The text after the semicolon in
  // 9;x=y is no part of the size.
  const Case cases[] = {
      {"plain GET", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "GET", "/", {}, {}},
      {"HTTP/1.0 without headers", "GET /v1/is/login HTTP/1.0\r\n\r\n", "GET", "/v1/is/login", {}, {}},
      {"percent-decoded path, plus kept there", "GET /v1/%63lose/a+b HTTP/1.1\r\n\r\n", "GET", "/v1/close/a+b", {}, {}},
      {"query decoded, plus is a space", "GET /open/v1/client/list?name=Office%20PC&cache=a+b HTTP/1.1\r\n\r\n", "GET",
       "/open/v1/client/list", {{"name", "Office PC"}, {"cache", "a b"}}, {{"name", "Office PC"}}},
      {"repeated parameter: the first wins", "GET /p?a=1&a=2&&=x&b HTTP/1.1\r\n\r\n", "GET", "/p",
       {{"a", "1"}, {"b", ""}}, {{"a", "1"}}},
      {"a second '?' belongs to the query", "GET /p?a=1?2 HTTP/1.1\r\n\r\n", "GET", "/p", {{"a", "1?2"}}, {}},
      {"bad escapes stay as sent", "GET /p%zz?a=%4&b=%41 HTTP/1.1\r\n\r\n", "GET", "/p%zz", {{"a", "%4"}, {"b", "A"}}, {}},
      {"URL-encoded body merged after the query",
       post("/open/v1/addSubnetRoute?source_id=7", "application/x-www-form-urlencoded; charset=utf-8",
            "source_id=8&source_subnet=192.168.50.0%2F24"),
       "POST", "/open/v1/addSubnetRoute", {{"source_id", "7"}, {"source_subnet", "192.168.50.0/24"}},
       {{"source_id", "7"}, {"source_subnet", ""}}},
      {"a body of another type adds no parameters", post("/v1/login", "application/json", "username=x"), "POST",
       "/v1/login", {{"username", ""}}, {}},
      {"multipart fields and a file", post("/api/upload", "multipart/form-data; boundary=XyZ", mp), "POST", "/api/upload",
       {{"source_id", "7"}, {"content", "line one\r\nline two\r\n--XyZx"}}, {{"content", ""}}},
      {"multipart with a quoted boundary and a preamble",
       post("/api/upload", "Multipart/Form-Data; boundary=\"XyZ\"", "ignored\r\n" + mp), "POST", "/api/upload",
       {{"source_id", "7"}}, {}},
      {"chunked body with an extension and a trailer",
       "POST /v1/login HTTP/1.1\r\nTransfer-Encoding: Chunked\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\n"
       "9;x=y\r\nusername=\r\n5\r\nalice\r\n0\r\nX-Trailer: 1\r\n\r\n",
       "POST", "/v1/login", {{"username", "alice"}}, {}},
      {"Content-Length 0 and lower-case names", "POST /v1/login?username=bob HTTP/1.1\r\ncontent-length: 0\r\n\r\n",
       "POST", "/v1/login", {{"username", "bob"}}, {{"username", "bob"}}},
      {"equal repeated Content-Length", "POST /v1/login HTTP/1.1\r\nContent-Length: 3\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       "Content-Length: 3\r\n\r\na=1",
       "POST", "/v1/login", {{"a", "1"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ParsedRequest p = ParseRequest(c.bytes, kMaxBody);
    ASSERT_TRUE(p.complete);
    ASSERT_EQ(p.status, 0) << "got " << p.status << ", want 0";
    // All bytes must be used up, including a trailer and the blank line after it; what is left
    // would be taken for the start of the next request.
    EXPECT_EQ(p.consumed, c.bytes.size());
    EXPECT_EQ(p.request.method, c.wantMethod);
    EXPECT_EQ(p.request.path, c.wantPath);
    for (const auto& [k, v] : c.wantForm) {
      EXPECT_EQ(FormValue(p.request, k), v) << "form " << k;
    }
    for (const auto& [k, v] : c.wantQuery) {
      EXPECT_EQ(QueryValue(p.request, k), v) << "query " << k;
    }
  }
}

TEST(ParseRequest, HeadersAndFilesAsHandlersSeeThem) {
  std::string bytes = post("/api/upload", "multipart/form-data; boundary=XyZ", multipartBody());
  // The two lines go in right after the request line, at the first CRLF. Content-Length counts
  // body bytes alone, so it stays right.
  bytes.insert(bytes.find("\r\n") + 2, "X-Padded: \t spaced out \t\r\nsec-fetch-site: same-origin\r\n");
  ParsedRequest p = ParseRequest(bytes, kMaxBody);
  ASSERT_EQ(p.status, 0);
  const Request& r = p.request;
  // Spaces and tabs are cut from both ends of the value and the space inside stays. Names match in
  // either direction whatever their case.
  EXPECT_EQ(r.get_header_value("x-padded"), "spaced out");
  EXPECT_EQ(r.get_header_value("Sec-Fetch-Site"), "same-origin");
  EXPECT_FALSE(r.has_header("Origin"));
  EXPECT_EQ(r.get_header_value("Origin"), "");
  ASSERT_TRUE(r.has_file("content"));
  FormFile f = r.get_file_value("content");
  EXPECT_EQ(f.name, "content");
  EXPECT_EQ(f.filename, "orvel.log");
  EXPECT_EQ(f.content_type, "text/plain");
  EXPECT_EQ(f.content, "line one\r\nline two\r\n--XyZx");
  EXPECT_EQ(r.get_file_value("source_id").filename, "");
  EXPECT_FALSE(r.has_file("missing"));
}

TEST(ParseRequest, MalformedAndOversized) {
  struct Case {
    std::string name;
    std::string bytes;
    int want;
  };
  const std::string big(kMaxBody + 1, 'a');
  // The s suffix on the value with \0 keeps the bytes after the NUL; a plain literal would end at
  // "X: a" and test a cut-off header instead. Sizes too large for 64 bits must give 413 and not
  // 400, so overflow has to be told apart from bad digits. In the two-chunk case 768 + 768 is
  // 1536, and the refusal comes at the second size line, before its data.
  const Case cases[] = {
      {"no request line words", "BROKEN\r\nHost: x\r\n\r\n", 400},
      {"two words", "GET /\r\n\r\n", 400},
      {"four words", "GET / HTTP/1.1 x\r\n\r\n", 400},
      {"unknown method", "PROPFIND / HTTP/1.1\r\n\r\n", 400},
      {"lower-case method", "get / HTTP/1.1\r\n\r\n", 400},
      {"unsupported version", "GET / HTTP/2.0\r\n\r\n", 400},
      {"request line ends in a bare LF", "GET / HTTP/1.1\n\r\n", 400},
      {"header line ends in a bare LF", "GET / HTTP/1.1\r\nX: 1\n\r\n", 400},
      {"header without a colon", "GET / HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n", 400},
      {"space before the colon", "GET / HTTP/1.1\r\nHost : 127.0.0.1\r\n\r\n", 400},
      {"folded header line", "GET / HTTP/1.1\r\nX: 1\r\n  2\r\n\r\n", 400},
      {"control character in a value", "GET / HTTP/1.1\r\nX: a\0b\r\n\r\n"s, 400},
      {"control character in the target", "GET /\x01 HTTP/1.1\r\n\r\n", 400},
      {"request line too long", "GET /" + std::string(kMaxRequestLine, 'a') + " HTTP/1.1\r\n\r\n", 414},
      {"Content-Length not a number", "POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n", 400},
      {"negative Content-Length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
      {"Content-Length with trailing text", "POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\nab", 400},
      {"empty Content-Length", "POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", 400},
      {"two different lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"length and chunked together", "POST / HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400},
      {"another transfer coding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 400},
      {"body over the cap", post("/api/upload", "application/x-www-form-urlencoded", big), 413},
      {"huge length", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", 413},
      {"chunks adding up over the cap",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n300\r\n" + std::string(0x300, 'a') + "\r\n300\r\n", 413},
      {"chunk size beyond any cap", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\n", 413},
      {"chunk size not hex", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"chunk without its CRLF", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nab\r\n0\r\n\r\n", 400},
      {"multipart without a boundary", post("/api/upload", "multipart/form-data", multipartBody()), 400},
      {"multipart without its closing delimiter",
       post("/api/upload", "multipart/form-data; boundary=XyZ",
            "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n"),
       400},
      {"multipart part without a name",
       post("/api/upload", "multipart/form-data; boundary=XyZ", "--XyZ\r\nContent-Type: text/plain\r\n\r\n1\r\n--XyZ--"),
       400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ParsedRequest p = ParseRequest(c.bytes, kMaxBody);
    // A refusal counts as complete even when the body has not arrived, as with the huge length:
    // the header already settles the status, and more bytes would not change it.
    EXPECT_TRUE(p.complete);
    EXPECT_EQ(p.status, c.want) << "got " << p.status << ", want " << c.want;
  }
}

TEST(ParseRequest, IncompleteUntilTheWholeBodyIsThere) {
  const std::string whole = post("/v1/login", "application/x-www-form-urlencoded", "username=alice");
  const std::string chunked =
      "POST /v1/login HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nalice\r\n0\r\n\r\nGET / HTTP/1.1\r\n\r\n";
  // The cuts fall inside the request line (POST /v1/l), right after the blank line with no body
  // yet, and one byte before the end, where 13 of the 14 body bytes are there.
  for (std::size_t cut : {std::size_t{10}, whole.find("\r\n\r\n") + 4, whole.size() - 1}) {
    SCOPED_TRACE(cut);
    EXPECT_FALSE(ParseRequest(whole.substr(0, cut), kMaxBody).complete);
  }
  ParsedRequest p = ParseRequest(chunked, kMaxBody);
  ASSERT_TRUE(p.complete);
  EXPECT_EQ(p.request.body, "alice");
  EXPECT_EQ(chunked.substr(p.consumed), "GET / HTTP/1.1\r\n\r\n") << "the next request is left alone";
}

// A chunked body arrives in whatever pieces the network makes: byte by byte it must decode
// exactly as it does whole.
TEST(ChunkedDecoder, PiecesDecodeLikeTheWhole) {
  // B is 11 in hex: the nine characters of "pedia in " and a CRLF that is data and stays in the
  // body. The CRLF after it is the chunk's own end and is dropped.
  const std::string body = "4\r\nWiki\r\nB;name=v\r\npedia in \r\n\r\n7\r\nchunks.\r\n0\r\nT: 1\r\n\r\nNEXT";
  ChunkedDecoder whole(kMaxBody);
  // Feed returns how many bytes it took, which is how a caller finds where the next request
  // begins; here it is all but the last four.
  std::size_t used = whole.Feed(body);
  ASSERT_TRUE(whole.Done());
  EXPECT_EQ(whole.Body(), "Wikipedia in \r\nchunks.");
  EXPECT_EQ(body.substr(used), "NEXT");

  ChunkedDecoder bytewise(kMaxBody);
  std::size_t total = 0;
  for (char c : body) {
    if (bytewise.Done()) {
      break;
    }
    // The view covers a loop variable that is gone after this step, so body bytes have to be
    // copied during the call. The sum is compared with the single feed below, so a byte left
    // untaken on the way would show.
    total += bytewise.Feed(std::string_view(&c, 1));
  }
  ASSERT_TRUE(bytewise.Done());
  EXPECT_EQ(bytewise.Status(), 0);
  EXPECT_EQ(bytewise.Body(), whole.Body());
  EXPECT_EQ(total, used);
}

TEST(WriteResponse, FramingOfTheReply) {
  Reply r = TextReply(405, "405 method not allowed");
  r.headers.emplace_back("Allow", "GET, HEAD");
  // This header is missing from the expected reply: a value with a line break in it is dropped
  // whole, since written as is it would put a Set-Cookie line of its own into the reply.
  r.headers.emplace_back("X-Injected", "a\r\nSet-Cookie: x=1");
  ResponseOptions keep;
  keep.keepAliveSeconds = 5;
  keep.keepAliveMax = 1000;
  // The whole text is compared, so the order of the header lines counts too: type and length
  // first, then the reply's own headers, then the connection lines. 22 is the byte length of the
  // body.
  EXPECT_EQ(WriteResponse(r, keep),
            "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 22\r\n"
            "Allow: GET, HEAD\r\nConnection: Keep-Alive\r\nKeep-Alive: timeout=5, max=1000\r\n\r\n405 method not allowed");

  ResponseOptions headClose;
  headClose.head = true;
  headClose.close = true;
  EXPECT_EQ(WriteResponse(TextReply(200, "Orvel"), headClose),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 5\r\nConnection: close\r\n\r\n")
      << "HEAD keeps the length of the body it leaves out";

  Reply bare;
  bare.status = 413;
  // An empty content type leaves out its line, but Content-Length: 0 is still written, so the
  // client knows that no body follows.
  bare.contentType.clear();
  EXPECT_EQ(WriteResponse(bare, headClose),
            "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

}  // namespace
}  // namespace orvel::api
