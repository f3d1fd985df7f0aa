/*
 * Tests an in-memory log that keeps roughly the newest entries up to a set size and is read by
 * stamp, from the end or by page. Entries arrive through AddLog, or as formatted log entries
 * through Fire, which a callback can take over; a RuleLogger can also use the buffer as its
 * output. CreateLogbuffer shares buffers by name, while most tests build a private one so that
 * they do not affect each other. The last test covers the conversion of an entry for display.
 */
#include "forward/logs_buffer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

namespace orvel::forward {
namespace {

using Clock = std::chrono::system_clock;

// Builds a time from a plain nanosecond count, so that tests can choose exact stamps. It compiles
// only where system_clock counts in nanoseconds, since a coarser clock does not convert
// implicitly.
Clock::time_point at(std::int64_t nanos) { return Clock::time_point(std::chrono::nanoseconds(nanos)); }

std::shared_ptr<LogsBuffer> freshBuffer(std::size_t size) {
  auto b = std::make_shared<LogsBuffer>();
  b->SetBufferSize(size);
  return b;
}

// The count may run 16 past the size; the 17th extra entry cuts it back to the size. With size 100
// that happens at 117 additions, the 118th makes 101, and 17 additions after the first cut, at
// 134, it is 100 again.
TEST(LogsBufferTest, TrimsInBatchesOfSeventeen) {
  struct Case {
    std::string_view name;
    std::size_t size;
    int additions;
    std::size_t want;
  };
  const Case cases[] = {
      {"size 100, 116 additions keep all", 100, 116, 116},
      {"size 100, 117th addition trims to 100", 100, 117, 100},
      {"size 100, 118 additions", 100, 118, 101},
      {"size 100, 134th addition trims again", 100, 134, 100},
      {"size 0 holds 16", 0, 16, 16},
      {"size 0, 17th addition empties it", 0, 17, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = freshBuffer(c.size);
    for (int i = 0; i < c.additions; ++i) {
      b->AddLog(at(1000 + i), std::to_string(i), nullptr);
    }
    EXPECT_EQ(b->GetLogCount(), c.want) << "got " << b->GetLogCount() << ", want " << c.want;
    auto items = b->Items();
    // Size 0 leaves nothing after its cut, and back() on an empty list is undefined.
    if (!items.empty()) {
      EXPECT_EQ(items.back().Content, std::to_string(c.additions - 1)) << "newest entry must survive trimming";
    }
  }
}

// A stamp not above the previous one becomes the previous one plus 1. The third entry shows why
// the comparison is with the stored stamp: it also arrives at 5000, but 5001 is taken, so it gets
// 5002. Unique stamps let a reader continue after the last one it saw without losing entries.
TEST(LogsBufferTest, SameNanosecondGetsUniqueStampsAndTextIsTrimmed) {
  auto b = freshBuffer(10);
  b->AddLog(at(5000), "  first\n", nullptr);
  b->AddLog(at(5000), "\tsecond ", nlohmann::json{{"k", 1}});
  b->AddLog(at(5000), "third", nullptr);
  b->AddLog(at(9000), "fourth", nullptr);
  auto items = b->Items();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].Timestamp, 5000);
  EXPECT_EQ(items[1].Timestamp, 5001);
  EXPECT_EQ(items[2].Timestamp, 5002);
  EXPECT_EQ(items[3].Timestamp, 9000);
  EXPECT_EQ(items[0].Content, "first");
  EXPECT_EQ(items[1].Content, "second");
  EXPECT_EQ(items[1].Data, (nlohmann::json{{"k", 1}}));
}

TEST(LogsBufferTest, ReadsAfterStampLastNAndPages) {
  auto b = freshBuffer(100);
  // Entry number i has the stamp i * 10, so e1 is at 10 and e25 at 250.
  for (int i = 1; i <= 25; ++i) {
    b->AddLog(at(i * 10), "e" + std::to_string(i), nullptr);
  }
  auto content = [](const LogItem& item) { return nlohmann::json(item.Content); };

  // The given stamp itself is excluded: e23 at 230 is left out and reading goes on with e24.
  auto after = b->GetLogs(content, 230);  // stamp of e23
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0], "e24");
  EXPECT_EQ(after[1], "e25");

  auto last = b->GetLastLogs(content, 3);
  ASSERT_EQ(last.size(), 3u);
  EXPECT_EQ(last.front(), "e23");
  EXPECT_EQ(last.back(), "e25");
  // Asking for more entries than there are gives all of them.
  EXPECT_EQ(b->GetLastLogs(content, 99).size(), 25u);

  struct Case {
    std::size_t pageSize, page;
    std::vector<std::string> want;
  };
  // Pages count from 1 and run from oldest to newest. Page 4 of size 7 skips 3 * 7 = 21 entries
  // and holds the remaining four, e22 to e25; a page past the end is empty.
  const Case cases[] = {
      {10, 1, {"e1", "e2", "e3", "e4", "e5", "e6", "e7", "e8", "e9", "e10"}},
      {10, 3, {"e21", "e22", "e23", "e24", "e25"}},
      {10, 4, {}},
      {7, 4, {"e22", "e23", "e24", "e25"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "page size " << c.pageSize << " page " << c.page);
    auto page = b->GetLogsByLimit(content, c.pageSize, c.page);
    // The total counts the entries in the buffer, not those on the page, so it stays 25 even for
    // an empty page.
    EXPECT_EQ(page.total, 25u);
    std::vector<std::string> got;
    for (auto& j : page.items) {
      got.push_back(j.get<std::string>());
    }
    EXPECT_EQ(got, c.want);
  }

  // Without a converter the copy of the entry itself is listed.
  auto raw = b->GetLastLogs(nullptr, 1);
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_EQ(raw[0]["Content"], "e25");
  EXPECT_EQ(raw[0]["Timestamp"], 250);
}

TEST(LogsBufferTest, RegistryReturnsSameBufferResizedAndRejectsBlankNames) {
  EXPECT_EQ(CreateLogbuffer("   ", 10), nullptr);
  EXPECT_EQ(CreateLogbuffer("", 10), nullptr);

  auto a = CreateLogbuffer("registry-test", 50);
  ASSERT_NE(a, nullptr);
  for (int i = 0; i < 40; ++i) {
    a->AddLog(at(i + 1), std::to_string(i), nullptr);
  }
  // Asking again for a known name returns the same buffer with the new size. The cut is immediate
  // and does not wait for the batch of 17: of the entries 0 to 39 the newest ten stay, starting at
  // 30.
  auto b = CreateLogbuffer("registry-test", 10);
  EXPECT_EQ(a, b);
  EXPECT_EQ(b->GetBufferSize(), 10u);
  ASSERT_EQ(b->GetLogCount(), 10u);
  EXPECT_EQ(b->Items().front().Content, "30");
  EXPECT_NE(CreateLogbuffer("registry-test-other", 10), a);
}

TEST(LogsBufferTest, FireStoresFormattedEntryOrHandsItToCallback) {
  RuleLogger logger(log::Level::Info);
  auto b = freshBuffer(10);
  LogEntry e{at(42), log::Level::Warning, "x<y>&z", nlohmann::json{{"client", "1.2.3.4"}}, &logger};
  // An Error that tests false means success.
  ASSERT_FALSE(b->Fire(e));
  auto items = b->Items();
  ASSERT_EQ(items.size(), 1u);
  // nlohmann::json sorts its keys by byte value, so ExtInfo with its capital comes before level
  // and msg. The characters <, > and & are stored as they are, not escaped.
  EXPECT_EQ(items[0].Content, R"({"ExtInfo":{"client":"1.2.3.4"},"level":"warning","msg":"x<y>&z"})");
  // The stamp is the entry's own time, not the moment of storing.
  EXPECT_EQ(items[0].Timestamp, 42);
  EXPECT_EQ(items[0].Data["client"], "1.2.3.4");

  int calls = 0;
  b->SetFireCallback([&](const LogEntry&) {
    ++calls;
    return Error("refused");
  });
  // The callback's error is handed back to the caller of Fire unchanged.
  auto err = b->Fire(e);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(err.message(), "refused");
  EXPECT_EQ(b->GetLogCount(), 1u) << "a callback replaces storing";
}

TEST(LogsBufferTest, LoggerOutputWritesOneEntryPerLineAboveThreshold) {
  auto logger = std::make_shared<RuleLogger>(log::Level::Warning);
  auto b = freshBuffer(10);
  logger->SetOutput(b);
  logger->Infof("dropped {}", 1);
  logger->Warnf("kept {}", 2);
  logger->Errorf("kept {}", 3);
  auto items = b->Items();
  // The Info line is below the logger's Warning threshold and never reaches the buffer. A line
  // without extra fields still carries an empty ExtInfo object.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].Content, R"({"ExtInfo":{},"level":"warning","msg":"kept 2"})");
  EXPECT_EQ(items[1].Content, R"({"ExtInfo":{},"level":"error","msg":"kept 3"})");
}

TEST(WebLogTest, ConvertsToLocalSecondsAndKeepsContent) {
  // The conversion uses the local zone, so the zone is fixed before the first call to make the
  // expected text the same on any machine.
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  // 2024-05-01 00:30:00.999999999 UTC is 08:30:00 in UTC+8; fractions are cut, not rounded.
  LogItem item{1714523400LL * 1000000000LL + 999999999LL, "hello", nullptr};
  auto web = WebLogConvert(item);
  EXPECT_EQ(web.LogTime, "2024-05-01 08:30:00");
  EXPECT_EQ(web.LogContent, "hello");
  EXPECT_EQ(web.ProxyKey, "");
  EXPECT_EQ(web.ClientIP, "");
  EXPECT_EQ(nlohmann::json(web).dump(),
            R"({"ClientIP":"","LogContent":"hello","LogTime":"2024-05-01 08:30:00","ProxyKey":""})");
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace orvel::forward
