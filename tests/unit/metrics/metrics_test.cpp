/*
 * Compares the page that Render produces with the counting calls made just before it. Counters
 * live as long as the process and are shared between tests, so the tests check differences or
 * lower bounds, or use a forward rule name of their own. State and peer paths are replaced by each
 * Set call, so their exact values can be checked. The last test passes a page full of awkward text
 * to promtool.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "metrics/metrics.h"
#include "support/promtool.h"

namespace orvel::metrics {
namespace {

// The value of the sample line that starts with prefix (name and labels), or -1.
long long sampleValue(const std::string& page, const std::string& prefix) {
  // A match counts only at the start of a line, so the same name inside a HELP or TYPE line is
  // passed over. Callers end the prefix with a space, which keeps "orvel_state " from matching
  // orvel_state_info. For the line "orvel_state 8", the 12-character prefix leaves "8" to parse.
  std::size_t pos = 0;
  while ((pos = page.find(prefix, pos)) != std::string::npos) {
    if (pos == 0 || page[pos - 1] == '\n') {
      auto end = page.find('\n', pos);
      return std::stoll(page.substr(pos + prefix.size(), end - pos - prefix.size()));
    }
    pos += prefix.size();
  }
  return -1;
}

TEST(MetricsRegistryTest, PageCarriesBuildStateAndDaemonCounters) {
  SetState(8, "已上线");
  Daemon().coreStarts.Inc();
  auto page = Render();
  EXPECT_NE(page.find("orvel_build_info{version=\"5.1.5\",revision=\""), std::string::npos) << page;
  EXPECT_EQ(sampleValue(page, "orvel_state "), 8) << page;
  EXPECT_EQ(sampleValue(page, "orvel_state_info{code=\"8\",text=\"已上线\"} "), 1) << page;
  // At least 1, not exactly 1, because other code in this process may have raised the same
  // counter.
  EXPECT_GE(sampleValue(page, "orvel_core_starts_total "), 1) << page;
  for (const char* name : {"orvel_core_crashes_total ", "orvel_reconnections_total ",
                           "orvel_cloud_request_failures_total "}) {
    // A missing sample would give -1, so this demands that the counters are on the page even
    // before anything has happened.
    EXPECT_GE(sampleValue(page, name), 0) << name;
  }
  for (const char* type : {"# TYPE orvel_core_starts_total counter\n", "# TYPE orvel_state gauge\n",
                           "# TYPE orvel_forward_active gauge\n", "# TYPE orvel_api_requests_total counter\n"}) {
    EXPECT_NE(page.find(type), std::string::npos) << type;
  }
}

TEST(MetricsRegistryTest, ApiRepliesCountByStatusClass) {
  struct Case {
    int status;
    int cls;  // 0: not counted
  };
  // Covers both edges: 99, 600 and the negative -200 belong to no class and must leave all five
  // counters alone.
  const Case cases[] = {{100, 1}, {200, 2}, {301, 3}, {403, 4}, {404, 4}, {499, 4}, {500, 5}, {99, 0}, {600, 0}, {-200, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Indexed by class 1 to 5; element 0 stays unused.
    std::uint64_t before[6];
    for (int k = 1; k <= 5; ++k) {
      before[k] = ApiReplies(k);
    }
    CountApiReply(c.status);
    for (int k = 1; k <= 5; ++k) {
      EXPECT_EQ(ApiReplies(k) - before[k], k == c.cls ? 1u : 0u) << "class " << k;
    }
  }
  auto page = Render();
  EXPECT_EQ(sampleValue(page, "orvel_api_requests_total{code=\"4xx\"} "), static_cast<long long>(ApiReplies(4)));
}

TEST(MetricsRegistryTest, PeerPathsAreCountedAndBounded) {
  // Equal paths add up, letter case matters, and an empty path is reported as unknown.
  SetPeerPaths({"p2p", "p2p", "pSp", ""});
  auto page = Render();
  EXPECT_EQ(sampleValue(page, "orvel_peers{path=\"p2p\"} "), 2);
  EXPECT_EQ(sampleValue(page, "orvel_peers{path=\"pSp\"} "), 1);
  EXPECT_EQ(sampleValue(page, "orvel_peers{path=\"unknown\"} "), 1);

  // A core that names a new path per peer cannot grow the page without bound.
  std::vector<std::string> many;
  for (int i = 0; i < 40; ++i) {
    many.push_back("path" + std::to_string(i));
  }
  SetPeerPaths(many);
  page = Render();
  // The leading line feed ties the match to a line start, and the group captures the count.
  std::regex line("\norvel_peers\\{path=\"[^\"]*\"\\} (\\d+)");
  long long series = 0, total = 0;
  for (std::sregex_iterator it(page.begin(), page.end(), line), end; it != end; ++it) {
    ++series;
    total += std::stoll((*it)[1]);
  }
  EXPECT_EQ(series, static_cast<long long>(kMaxPeerPaths));
  EXPECT_EQ(total, 40);
  // "other" takes one of the allowed series itself, so kMaxPeerPaths - 1 paths keep their names
  // and the rest are added up there. With a limit of 10, nine would be named and 31 of the 40
  // peers would fall under "other".
  EXPECT_EQ(sampleValue(page, "orvel_peers{path=\"other\"} "), 40 - static_cast<long long>(kMaxPeerPaths) + 1);
  EXPECT_EQ(sampleValue(page, "orvel_peers{path=\"p2p\"} "), -1) << "the list is replaced, not merged";
  // Empties the list so that these peers do not appear on pages rendered by later tests.
  SetPeerPaths({});
}

TEST(MetricsRegistryTest, ForwardCellsAreSharedByNameAndType) {
  auto a = ForwardRule("cell test", "tcp");
  // Pointer equality shows that both calls return the same cell, not two cells with equal counts.
  EXPECT_EQ(a, ForwardRule("cell test", "tcp")) << "a rebuilt rule continues its totals";
  EXPECT_NE(a, ForwardRule("cell test", "udp"));
  a->bytesIn.Inc(10);
  a->bytesOut.Inc(20);
  a->accepted.Inc();
  a->refusedByLimit.Inc(2);
  a->active.Add(3);
  a->active.Add(-1);
  auto page = Render();
  // The brace is left open so that each check can add the direction label or close the set.
  const std::string labels = "{name=\"cell test\",type=\"tcp\"";
  EXPECT_EQ(sampleValue(page, "orvel_forward_bytes_total" + labels + ",direction=\"in\"} "), 10) << page;
  EXPECT_EQ(sampleValue(page, "orvel_forward_bytes_total" + labels + ",direction=\"out\"} "), 20);
  EXPECT_EQ(sampleValue(page, "orvel_forward_accepted_total" + labels + "} "), 1);
  EXPECT_EQ(sampleValue(page, "orvel_forward_refused_total" + labels + "} "), 2);
  EXPECT_EQ(sampleValue(page, "orvel_forward_active" + labels + "} "), 2);
}

// Counting never waits for a page being rendered: many threads count while others render,
// and no count is lost.
TEST(MetricsRegistryTest, CountsFromManyThreadsWhileRendering) {
  auto cell = ForwardRule("threads", "udp");
  // This counter is shared with other tests, so only its growth is compared.
  const auto before = Daemon().reconnections.Value();
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      Render();
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        cell->bytesIn.Inc(3);
        Daemon().reconnections.Inc();
      }
    });
  }
  for (auto& w : writers) {
    w.join();
  }
  // Set only after the writers have been joined, so pages are rendered for as long as counting
  // goes on.
  stop = true;
  reader.join();
  // The cell's total is compared without a starting value, which holds as long as no other test
  // counts on the rule "threads" of type udp.
  EXPECT_EQ(cell->bytesIn.Value(), 4u * 10000u * 3u);
  EXPECT_EQ(Daemon().reconnections.Value() - before, 40000u);
}

TEST(MetricsRegistryTest, PromtoolAcceptsTheWholePage) {
  // Each call puts in text that could break the page: non-ASCII punctuation, quotes, a backslash,
  // line feeds and a byte that is not valid UTF-8.
  SetState(15, "网卡占用，请等待10分钟左右或重启电脑解决。");
  SetPeerPaths({"p2p", "relay \"x\"\n"});
  ForwardRule("name \"with\" quotes\\ and\nnewline", "tcp")->bytesIn.Inc(5);
  ForwardRule("bad \xff utf8", "udp")->accepted.Inc();
  CountApiReply(200);
  auto page = Render();
  auto r = testing::PromtoolCheck(page);
  // An empty result means that promtool could not be used, so the test is skipped instead of
  // failed.
  if (!r) {
    GTEST_SKIP() << testing::kNoPromtool;
  }
  EXPECT_TRUE(r->passed) << r->output << "\npage:\n" << page;
}

}  // namespace
}  // namespace orvel::metrics
