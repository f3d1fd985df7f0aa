// The subscription's decisions: what a reply in subscribed mode means, and when a quiet
// connection is pinged or given up. Replies come from hiredis' own reader fed RESP text.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "remote/redis_internal.h"

namespace orvel::remote {
namespace {

// Lets unique_ptr free the hiredis reader on each way out of Parse, the early return after a
// failed feed included.
struct ReaderDeleter {
  void operator()(redisReader* r) const { redisReaderFree(r); }
};

// The one reply the text holds.
ReplyPtr Parse(std::string_view resp) {
  std::unique_ptr<redisReader, ReaderDeleter> reader(redisReaderCreate());
  if (redisReaderFeed(reader.get(), resp.data(), resp.size()) != REDIS_OK) {
    ADD_FAILURE() << "feed failed";
    return nullptr;
  }
  // hiredis reports REDIS_OK and leaves the pointer null when the text holds no whole reply, so an
  // incomplete text shows up as a null reply and not as a reader error.
  void* first = nullptr;
  void* second = nullptr;
  EXPECT_EQ(redisReaderGetReply(reader.get(), &first), REDIS_OK) << reader->errstr;
  // The reader gives up a reply once it has handed it out, so ReplyPtr owns it and it can outlive
  // the reader freed at the end of this function.
  ReplyPtr reply(static_cast<redisReply*>(first));
  // A second read has to find nothing. Without it, a table text with a wrong length or count could
  // leave a rest behind unnoticed.
  EXPECT_EQ(redisReaderGetReply(reader.get(), &second), REDIS_OK);
  ReplyPtr extra(static_cast<redisReply*>(second));
  EXPECT_EQ(extra, nullptr) << "more than one reply in the text";
  return reply;
}

// A bulk string holding s.
std::string Bulk(std::string_view s) { return "$" + std::to_string(s.size()) + "\r\n" + std::string(s) + "\r\n"; }

// Each row goes through the real reader first, so ClassifyReply sees the types and lengths hiredis
// produces and not structures built by hand.
TEST(ClassifyReply, Table) {
  using Kind = SubscribedReply::Kind;
  struct Case {
    std::string_view name;
    std::string resp;
    Kind kind;
    std::string channel;  // checked for every kind: only a message carries one
    std::string payload;
  };
  const std::string chName = "RemoteClient_13800000000";
  const std::string ch = Bulk(chName);
  // Opens an array of three and fills two places, the word message and the channel, so each row
  // that uses it must add exactly one element, the payload.
  const std::string msg = "*3\r\n$7\r\nmessage\r\n" + ch;
  // The explicit length 7 keeps what follows the NUL: two letters, NUL, CR, LF and two letters.
  // Taken as a C string it would shrink to ab.
  const std::string nulCrlf("ab\0\r\ncd", 7);
  // A message needs exactly three elements, the first being the 7-byte word message, and text for
  // channel and payload. messages and messag differ by one byte each way, which catches a
  // comparison over too short or too long a range. An empty payload is still a message, whereas a
  // nil one has its own kind.
  const Case cases[] = {
      {"message", msg + Bulk(R"({"command":"Hello"})"), Kind::kMessage, chName, R"({"command":"Hello"})"},
      {"empty payload is a message, not nil", msg + "$0\r\n\r\n", Kind::kMessage, chName, ""},
      {"nil payload", msg + "$-1\r\n", Kind::kNil, "", ""},
      {"payload taken by length, NUL and CRLF inside", msg + Bulk(nulCrlf), Kind::kMessage, chName, nulCrlf},
      {"message on a channel named pong", "*3\r\n$7\r\nmessage\r\n$4\r\npong\r\n$1\r\nx\r\n", Kind::kMessage,
       "pong", "x"},
      {"message whose payload is PONG", msg + "$4\r\nPONG\r\n", Kind::kMessage, chName, "PONG"},
      {"pong as status", "+PONG\r\n", Kind::kPong, "", ""},
      {"pong in array form", "*2\r\n$4\r\npong\r\n$0\r\n\r\n", Kind::kPong, "", ""},
      {"subscribe confirmation", "*3\r\n$9\r\nsubscribe\r\n" + ch + ":1\r\n", Kind::kIgnore, "", ""},
      {"unsubscribe confirmation", "*3\r\n$11\r\nunsubscribe\r\n" + ch + ":0\r\n", Kind::kIgnore, "", ""},
      {"pattern message", "*4\r\n$8\r\npmessage\r\n$1\r\n*\r\n" + ch + "$2\r\nhi\r\n", Kind::kIgnore, "", ""},
      {"kind word longer than message", "*3\r\n$8\r\nmessages\r\n" + ch + "$2\r\nhi\r\n", Kind::kIgnore, "", ""},
      {"kind word shorter than message", "*3\r\n$6\r\nmessag\r\n" + ch + "$2\r\nhi\r\n", Kind::kIgnore, "", ""},
      {"message without payload", "*2\r\n$7\r\nmessage\r\n" + ch, Kind::kIgnore, "", ""},
      {"message with one element too many", "*4\r\n$7\r\nmessage\r\n" + ch + Bulk("hi") + Bulk("hi"), Kind::kIgnore,
       "", ""},
      {"integer payload", msg + ":5\r\n", Kind::kIgnore, "", ""},
      {"array payload", msg + "*1\r\n$2\r\nhi\r\n", Kind::kIgnore, "", ""},
      {"integer channel", "*3\r\n$7\r\nmessage\r\n:1\r\n$2\r\nhi\r\n", Kind::kIgnore, "", ""},
      {"nil channel", "*3\r\n$7\r\nmessage\r\n$-1\r\n$2\r\nhi\r\n", Kind::kIgnore, "", ""},
      {"other status", "+OK\r\n", Kind::kIgnore, "", ""},
      {"error", "-ERR unknown command\r\n", Kind::kIgnore, "", ""},
      {"integer", ":1\r\n", Kind::kIgnore, "", ""},
      {"nil bulk", "$-1\r\n", Kind::kIgnore, "", ""},
      {"nil array", "*-1\r\n", Kind::kIgnore, "", ""},
      {"empty array", "*0\r\n", Kind::kIgnore, "", ""},
      {"array of the kind word alone", "*1\r\n$7\r\nmessage\r\n", Kind::kIgnore, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyPtr reply = Parse(c.resp);
    // Nil replies pass this check as well: hiredis gives them a reply object of nil type, so a
    // null pointer means the text itself was incomplete.
    ASSERT_NE(reply, nullptr);
    const SubscribedReply r = ClassifyReply(reply.get());
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.channel, c.channel);
    EXPECT_EQ(r.payload, c.payload);
  }
}

// Interval and timeout differ, so a deadline built from the wrong one shows.
TEST(PingWatch, Scenarios) {
  using std::chrono::milliseconds;
  // One event in the life of a connection. Steps build on each other, since a watch carries its
  // state from one to the next.
  struct Step {
    // Selects the call: kSilence asks Silence() what to do now that nothing has arrived, kPong
    // reports an answer through Pong().
    enum { kSilence, kPong } what;
    int at;                    // ms after the start
    bool ping;                 // Silence only: a PING is to go out
    std::optional<int> until;  // the Deadline afterwards, ms after the start; unset: the connection ends
  };
  struct Case {
    std::string_view name;
    std::vector<Step> steps;
  };
  // With an interval of 30000 and a timeout of 10000, silence at 30000 sends a ping and moves the
  // deadline to 40000; an answer at 33000 moves it to 63000. Silence noticed late, at 31500, gives
  // 41500, because the timeout runs from the moment of sending.
  const Case cases[] = {
      {"quiet then answered: next ping an interval after the answer",
       {{Step::kSilence, 30000, true, 40000},
        {Step::kPong, 33000, false, 63000},
        {Step::kSilence, 63000, true, 73000}}},
      {"unanswered ping ends the connection, no second ping",
       {{Step::kSilence, 30000, true, 40000}, {Step::kSilence, 40000, false, std::nullopt}}},
      {"answer due a timeout after the ping was sent, not after it was due",
       {{Step::kSilence, 31500, true, 41500}}},
      {"answer just before the deadline keeps the connection",
       {{Step::kSilence, 30000, true, 40000},
        {Step::kPong, 39999, false, 69999},
        {Step::kSilence, 69999, true, 79999}}},
      {"unasked answer restarts the interval",
       {{Step::kPong, 5000, false, 35000}, {Step::kSilence, 35000, true, 45000}}},
      {"each answered ping allows the next",
       {{Step::kSilence, 30000, true, 40000},
        {Step::kPong, 30001, false, 60001},
        {Step::kSilence, 60001, true, 70001},
        {Step::kPong, 60002, false, 90002},
        {Step::kSilence, 90002, true, 100002},
        {Step::kSilence, 100002, false, std::nullopt}}},
  };
  Timings timings;
  timings.pingInterval = milliseconds(30000);
  timings.pingTimeout = milliseconds(10000);
  // Lies well away from the clock's epoch, so a deadline counted from zero instead of from start
  // would show.
  const Clock::time_point start{std::chrono::hours(1000)};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PingWatch watch(timings, start);
    // Before any event the deadline is one full interval after the start.
    EXPECT_EQ(watch.Deadline(), start + milliseconds(30000));
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE(::testing::Message() << "step " << i);
      const Clock::time_point now = start + milliseconds(s.at);
      if (s.what == Step::kSilence) {
        // True means send a PING now. False at the deadline of an unanswered ping means give up,
        // which the table marks by leaving until unset.
        EXPECT_EQ(watch.Silence(now), s.ping);
      } else {
        watch.Pong(now);
      }
      // Once the connection is given up there is no deadline left to compare, so the return value
      // of Silence() is the whole check.
      if (s.until) {
        EXPECT_EQ(watch.Deadline(), start + milliseconds(*s.until));
      }
    }
  }
}

}  // namespace
}  // namespace orvel::remote
