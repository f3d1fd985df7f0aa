// Response framing against hostile or odd peers: every case is fed whole and one byte at a
// time, so no result depends on how the bytes were split.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "net/http_response.h"

namespace orvel::net {
namespace {

// Result of one pass through a reader, kept as plain values so a table row can compare them. After
// an error, body still holds whatever the sink had received by then.
struct Outcome {
  std::string error;  // "" when the response completed
  std::string body;
  int status = 0;
  bool reusable = false;
};

// Drives one fresh reader over raw, in a single Feed or one byte per Feed, and stops at the first
// error. If the response is then still open, eof decides: true stands for the peer's close and
// leaves the verdict to Finish(), false yields "incomplete", so a row that needs more input than
// it gives cannot pass as complete.
Outcome run(const std::string& raw, bool eof, bool bytewise, bool head = false,
            ResponseReader::Limits limits = ResponseReader::Limits{}) {
  ResponseReader r(limits, head);
  Outcome out;
  // Appending copies each piece at once, which the bytewise run needs because its views point at a
  // loop variable. Returning true asks for more.
  BodySink sink = [&out](std::string_view piece) {
    out.body.append(piece);
    return true;
  };
  if (bytewise) {
    for (char c : raw) {
      // The view covers c alone and is valid just for this call. Feeding goes on after the
      // response is done, so surplus bytes reach the reader in this mode too.
      out.error = r.Feed(std::string_view(&c, 1), sink);
      if (!out.error.empty()) {
        break;
      }
    }
  } else {
    // An empty raw still makes one Feed with an empty view here, while the loop above makes none;
    // both have to end in the same outcome.
    out.error = r.Feed(raw, sink);
  }
  // A body that runs until close completes in Finish() with "", whereas a Content-Length of 9 with
  // 5 bytes received has to come back from it as an error.
  if (out.error.empty() && !r.Done()) {
    out.error = eof ? r.Finish() : "incomplete";
  }
  out.status = r.HeadDone() ? r.Head().status : 0;
  // Asked last, because surplus bytes and a body ended by close both count against reuse.
  out.reusable = r.Reusable();
  return out;
}

TEST(ResponseReader, FramesBodiesByLengthChunksOrClose) {
  struct Case {
    std::string_view name;
    std::string raw;
    bool eof;  // the peer closes after raw
    bool head;
    std::optional<std::string> body;  // nullopt: an error
    // Compared, like status, in rows that expect a body; a nullopt row leaves the loop before
    // either is looked at.
    bool reusable;
    int status;
  };
  // Ends with the blank line, so text added to it starts at the first chunk size. A chunk of 3 and
  // one marked 2;x=y then give abc and de, the extension being skipped.
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Completion and reuse are separate verdicts: a length next to chunked coding still yields the
  // chunked body x but bars reuse, as do HTTP/1.0, Connection: close and bytes past the end. The
  // HEAD row announces 100 bytes and completes with none, and the 100 Continue row reports 200,
  // the status of the second head.
  const Case cases[] = {
      {"content length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, false, "hello", true, 200},
      {"content length, bare line ends", "HTTP/1.1 200 OK\nContent-Length: 2\n\nhi", false, false, "hi", true, 200},
      {"repeated equal lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\nContent-Length: 2\r\n\r\nhi", false, false,
       "hi", true, 200},
      {"conflicting lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nhi!", false, false,
       std::nullopt, false, 200},
      {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", true, false, std::nullopt, false, 200},
      {"truncated length body", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhello", true, false, std::nullopt, false,
       200},
      {"chunked with extension and trailer", chunked + "3\r\nabc\r\n2;x=y\r\nde\r\n0\r\nX-T: 1\r\n\r\n", false, false,
       "abcde", true, 200},
      {"chunked, upper-case hex", chunked + "A\r\n0123456789\r\n0\r\n\r\n", false, false, "0123456789", true, 200},
      {"chunked, bad size", chunked + "zz\r\nab\r\n0\r\n\r\n", false, false, std::nullopt, false, 200},
      {"chunked, size overflow", chunked + "1ffffffffffffffff\r\n", false, false, std::nullopt, false, 200},
      {"chunked, data longer than its size", chunked + "2\r\nabc\r\n0\r\n\r\n", false, false, std::nullopt, false, 200},
      {"chunked, closed inside", chunked + "5\r\nab", true, false, std::nullopt, false, 200},
      {"chunked wins over a length", "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n"
                                     "1\r\nx\r\n0\r\n\r\n",
       false, false, "x", false, 200},
      {"until close", "HTTP/1.1 200 OK\r\n\r\nto the end", true, false, "to the end", false, 200},
      {"until close, HTTP/1.0", "HTTP/1.0 200 OK\r\n\r\nold", true, false, "old", false, 200},
      {"keep-alive length under HTTP/1.0 closes", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx", false, false, "x",
       false, 200},
      {"connection close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\nx", false, false, "x",
       false, 200},
      {"answer to HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", false, true, "", true, 200},
      {"204 has no body", "HTTP/1.1 204 No Content\r\n\r\n", false, false, "", true, 204},
      {"interim 100 skipped", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false,
       false, "ok", true, 200},
      {"protocol switch refused", "HTTP/1.1 101 Switching Protocols\r\n\r\n", false, false, std::nullopt, false, 0},
      {"bytes after the end", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nxHTTP/1.1", false, false, "x", false, 200},
      {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", false, false, std::nullopt, false, 0},
      {"header without colon", "HTTP/1.1 200 OK\r\nbroken\r\n\r\n", false, false, std::nullopt, false, 0},
      {"folded header line", "HTTP/1.1 200 OK\r\nX: a\r\n b\r\n\r\n", false, false, std::nullopt, false, 0},
      {"closed before any answer", "", true, false, std::nullopt, false, 0},
      {"closed in the headers", "HTTP/1.1 200 OK\r\nContent-", true, false, std::nullopt, false, 0},
  };
  for (const auto& c : cases) {
    for (bool bytewise : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (bytewise ? ", byte by byte" : ", whole"));
      auto got = run(c.raw, c.eof, bytewise, c.head);
      if (!c.body) {
        EXPECT_NE(got.error, "") << "got body " << got.body;
        continue;
      }
      // ASSERT leaves the whole test, since the remaining fields of a failed run mean nothing.
      ASSERT_EQ(got.error, "");
      EXPECT_EQ(got.body, *c.body);
      EXPECT_EQ(got.status, c.status);
      EXPECT_EQ(got.reusable, c.reusable);
    }
  }
}

TEST(ResponseReader, BoundsHeadersAndTrailers) {
  const ResponseReader::Limits limits{1024, 10};
  std::string many = "HTTP/1.1 200 OK\r\n";
  // Eleven such lines come to about a hundred bytes, far below 1024, so it is the limit of 10
  // lines that has to refuse them.
  for (int i = 0; i < 11; ++i) {
    many += "X-" + std::to_string(i) + ": v\r\n";
  }
  std::string ten = "HTTP/1.1 200 OK\r\n";
  // Copied before the loop so that both start from the bare status line; ten then takes X-0 to X-9
  // and nine stops at X-8.
  std::string nine = ten;
  for (int i = 0; i < 10; ++i) {
    ten += "X-" + std::to_string(i) + ": v\r\n";
    nine += i < 9 ? "X-" + std::to_string(i) + ": v\r\n" : "";
  }
  struct Case {
    std::string_view name;
    std::string raw;
    // Content-Length counts as a header line too: nine lines plus it make ten, which is allowed,
    // ten plus it make eleven, which is not.
    bool ok;
  };
  const Case cases[] = {
      {"ten header lines", ten + "Content-Length: 0\r\n\r\n", false},  // eleven with the length
      {"nine header lines and the length", nine + "Content-Length: 0\r\n\r\n",
       true},
      {"eleven header lines", many + "\r\n", false},
      {"one endless header line", "HTTP/1.1 200 OK\r\nX: " + std::string(2000, 'a'), false},
      {"endless trailers", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n" +
                               std::string(2000, 'a'),
       false},
      {"endless chunk size line", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1" + std::string(2000, ' '),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = run(c.raw, false, false, false, limits);
    EXPECT_EQ(got.error.empty(), c.ok) << "got error \"" << got.error << "\"";
  }
}

TEST(ResponseReader, RefusingSinkEndsTheResponse) {
  ResponseReader r;
  std::size_t seen = 0;
  // The sink counts the bytes before it refuses them, so seen shows what was handed over even
  // though the response fails.
  auto err = r.Feed("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789", [&seen](std::string_view p) {
    seen += p.size();
    return false;
  });
  EXPECT_NE(err, "");
  // All ten announced bytes were in the input, yet a refused body must not count as a completed
  // response.
  EXPECT_FALSE(r.Done());
  EXPECT_EQ(seen, 10u);
}

}  // namespace
}  // namespace orvel::net
