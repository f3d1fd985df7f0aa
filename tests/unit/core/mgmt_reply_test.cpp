// Assembling management replies from datagrams: lines that are not rows, objects over several
// lines and datagrams, bounds, and port texts with extra signs.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "core/mgmt.h"
#include "support/net.h"

namespace orvel::core {
namespace {

// Each case feeds its datagrams to a fresh reader and compares the status of the last Feed only,
// then the rows gathered so far and the failure text. Two cases share the unfinished first line
// {"_type":"row", : followed by "n":"a"} it is joined into row a, while followed by a complete
// object the fragment is given up and only b is listed.
TEST(ReplyReaderTest, AssemblesRowsAndSkipsWhatIsNoRow) {
  using S = ReplyReader::Status;
  struct Case {
    std::string name;
    std::vector<std::string> datagrams;
    S want;
    std::vector<std::string> wantRows;  // value of "n" in each row
    std::string wantErr;
  };
  // A bad row must cost no more than itself. 1e400 does not fit a double, so that row is left out
  // and the reply still ends normally. The row with 100000 nested brackets must be dropped without
  // running the stack out, and the row in the next datagram must still be read.
  const Case cases[] = {
      {"plain reply", {"{\"_type\":\"row\",\"n\":\"a\"}\n", "{\"_type\":\"end\"}\n"}, S::End, {"a"}, ""},
      {"warning line first",
       {"WARNING: x\n", "{\"_type\":\"row\",\"n\":\"a\"}\n", "{\"_type\":\"row\",\"n\":\"b\"}\n", "{\"_type\":\"end\"}\n"},
       S::End,
       {"a", "b"},
       ""},
      {"warning and rows in one datagram",
       {"WARNING: x\n{\"_type\":\"row\",\"n\":\"a\"}\n{\"_type\":\"end\"}\n"}, S::End, {"a"}, ""},
      {"broken object start", {"{\"_type\":\"row\",\n", "{\"_type\":\"row\",\"n\":\"b\"}\n{\"_type\":\"end\"}\n"},
       S::End, {"b"}, ""},
      {"object over two lines", {"{\"_type\":\"row\",\n", "\"n\":\"a\"}\n{\"_type\":\"end\"}\n"}, S::End, {"a"}, ""},
      {"line end only in the second datagram", {"{\"_type\":\"row\",\"n\":\"a\"}", "\n{\"_type\":\"end\"}\n"},
       S::End, {"a"}, ""},
      {"number out of range skipped", {"{\"_type\":\"row\",\"n\":\"a\",\"tx\":1e400}\n{\"_type\":\"end\"}\n"},
       S::End, {}, ""},
      {"deep row skipped",
       {"{\"_type\":\"row\",\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}\n",
        "{\"_type\":\"row\",\"n\":\"b\"}\n{\"_type\":\"end\"}\n"},
       S::End, {"b"}, ""},
      {"other types skipped", {"{\"_type\":\"begin\"}\n{\"_type\":\"row\",\"n\":\"a\"}\n{\"_type\":\"end\"}\n"},
       S::End, {"a"}, ""},
      {"error row", {"{\"_type\":\"error\",\"error\":\"badauth\"}\n"}, S::Failed, {},
       "edgeObj.GetString(_type) == error:badauth"},
      {"no end yet", {"{\"_type\":\"row\",\"n\":\"a\"}\n"}, S::More, {"a"}, ""},
      {"text after end ignored", {"{\"_type\":\"end\"}\n{\"_type\":\"row\",\"n\":\"late\"}\n"}, S::End, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyReader reader;
    S got = S::More;
    for (const auto& d : c.datagrams) {
      got = reader.Feed(d);
    }
    EXPECT_EQ(static_cast<int>(got), static_cast<int>(c.want));
    std::vector<std::string> rows;
    // Rows are compared for every status, so rows read before the end line are already visible
    // while the reader still reports More.
    for (const auto& r : reader.Rows()) {
      rows.push_back(r.GetString("n"));
    }
    EXPECT_EQ(rows, c.wantRows);
    EXPECT_EQ(reader.Failure() ? reader.Failure().message() : "", c.wantErr);
  }
}

TEST(ReplyReaderTest, LongTextWithoutLineEndIsDropped) {
  ReplyReader reader;
  const std::string chunk(60000, 'x');
  // Ten chunks make 600000 characters without a line end. The reader has to keep answering More,
  // since a reply may still follow.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(reader.Feed(chunk), ReplyReader::Status::More);
  }
  // What is left of the dropped text ends at this line end; the rows after it still count.
  EXPECT_EQ(reader.Feed("\n{\"_type\":\"row\",\"n\":\"a\"}\n{\"_type\":\"end\"}\n"), ReplyReader::Status::End);
  // ASSERT rather than EXPECT, because the next line indexes the first row.
  ASSERT_EQ(reader.Rows().size(), 1u);
  EXPECT_EQ(reader.Rows()[0].GetString("n"), "a");
}

// A core that prints a warning line before its rows, on a loopback UDP socket: the exchange
// gets the rows instead of waiting out its time limit.
TEST(ReplyReaderTest, ExchangeSkipsAWarningLineBeforeTheRows) {
  int port = 0;
  // The port comes back through the second argument and is the one the client is pointed at below.
  const int fd = orvel::testing::BindLoopback(SOCK_DGRAM | SOCK_CLOEXEC, port);
  ASSERT_GE(fd, 0);
  std::jthread peer([fd](std::stop_token st) {
    char buf[512];
    while (!st.stop_requested()) {
      pollfd p{fd, POLLIN, 0};
      // The 50 ms limit lets the loop look at the stop token regularly. A plain blocking recvfrom
      // would never return once the client is done, and the join below would hang.
      if (::poll(&p, 1, 50) <= 0) {
        continue;
      }
      sockaddr_in from{};
      socklen_t fromLen = sizeof from;
      if (::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen) < 0) {
        continue;
      }
      // Each request is answered with three separate datagrams, warning first, so the client's
      // first receive holds no row at all.
      for (std::string d : {"WARNING: x\n", "{\"_type\":\"row\",\"version\":\"3.1\",\"sockaddr\":\"0.0.0.0:40000\"}\n",
                            "{\"_type\":\"end\"}\n"}) {
        ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
      }
    }
  });
  MgmtClient client(MgmtTimings{std::chrono::milliseconds(10000)});
  auto info = client.GetInfo(port);
  // Stop, join, then close: closing first would let the thread poll a descriptor number that may
  // already belong to something else. The assertions come after this so that a failing one cannot
  // return early and leave the socket open.
  peer.request_stop();
  peer.join();
  ::close(fd);
  ASSERT_TRUE(info.ok()) << "got error " << info.error().message();
  EXPECT_EQ(info->Version, "3.1");
  EXPECT_EQ(info->SockAddr, "0.0.0.0:40000");
}

// A parser that strips one sign and hands the rest to a signed conversion would read --5 as 5. The
// long case is the extreme of that: after one minus is stripped, -9223372036854775808 is the
// lowest 64-bit value, and negating it overflows.
TEST(GetSockPortSignTest, OneOptionalSignOnly) {
  struct Case {
    std::string address;
    std::string wantErr;
    int want;
  };
  const Case cases[] = {
      {"0.0.0.0:--5", "strconv.Atoi error: strconv.Atoi: parsing \"--5\": invalid syntax", 0},
      {"0.0.0.0:--9223372036854775808",
       "strconv.Atoi error: strconv.Atoi: parsing \"--9223372036854775808\": invalid syntax", 0},
      {"0.0.0.0:+-5", "strconv.Atoi error: strconv.Atoi: parsing \"+-5\": invalid syntax", 0},
      {"0.0.0.0:-5", "", -5},
      {"0.0.0.0:+5", "", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto got = GetSockPort(c.address);
    // An empty wantErr marks a case that must succeed; otherwise the whole message has to match,
    // including the quoted input.
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got.ok()) << "got error " << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok()) << "got " << *got << ", want error " << c.wantErr;
      EXPECT_EQ(got.error().message(), c.wantErr);
    }
  }
}

}  // namespace
}  // namespace orvel::core
