/*
 * Checks how metric pages are written, from escaping single values and judging names up to whole
 * pages. Family opens a group and the Sample calls after it belong to that group, so the order of
 * calls decides where a sample ends up. One test compares the writer's text byte for byte, and
 * another lets promtool parse it.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "metrics/text_writer.h"
#include "support/promtool.h"

namespace orvel::metrics {
namespace {

TEST(MetricsTextWriterTest, EscapesLabelValuesAndRepairsUTF8) {
  struct Case {
    std::string_view name;
    std::string in;
    std::string want;
  };
  // EF BF BD is the UTF-8 form of the replacement character U+FFFD. One is written for each bad
  // byte, not for each bad sequence, so the three bytes of a surrogate become three of them. Some
  // literals are split, as in "a\xff" "b", because a hex escape would otherwise take the following
  // b as another digit.
  const Case cases[] = {
      {"plain", "web", "web"},
      {"backslash", R"(C:\share)", R"(C:\\share)"},
      {"quote", R"(say "hi")", R"(say \"hi\")"},
      {"newline", "a\nb", R"(a\nb)"},
      {"all three", "\\\"\n", R"(\\\"\n)"},
      {"chinese stays", "已上线", "已上线"},
      {"carriage return stays", "a\rb", "a\rb"},
      {"stray byte", "a\xff" "b", "a\xEF\xBF\xBD" "b"},
      {"cut sequence", "\xe4\xb8", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong slash", "\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate", "\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"four bytes", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EscapeLabelValue(c.in), c.want);
  }
  // HELP escapes backslash and line feed only; a quote is literal there.
  EXPECT_EQ(EscapeHelp("a \"b\" \\ c\nd"), "a \"b\" \\\\ c\\nd");
}

TEST(MetricsTextWriterTest, NamesFollowTheFormat) {
  struct Case {
    std::string_view name;
    bool metric;
    bool label;
  };
  // Metric names may contain a colon and may start with two underscores; label names may do
  // neither. A leading digit, an empty name, a hyphen or a non-ASCII letter rules out both.
  const Case cases[] = {
      {"orvel_state", true, true}, {"_x", true, true},  {"a:b", true, false}, {"9a", false, false},
      {"", false, false},          {"a-b", false, false}, {"__name", true, false}, {"état", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsMetricName(c.name), c.metric);
    EXPECT_EQ(IsLabelName(c.name), c.label);
  }
}

TEST(MetricsTextWriterTest, WritesHelpTypeAndSamplesOfEachFamily) {
  TextWriter w;
  w.Family("orvel_x_total", Type::Counter, "Things\nseen.");
  // This is the largest 64-bit unsigned value. Passing through a signed integer or a double on the
  // way would change its digits.
  w.Sample(Labels{}, std::uint64_t{18446744073709551615u});
  // The space makes the name invalid, so the header is dropped, and so is the sample that follows:
  // without its own header it would land under orvel_x_total.
  w.Family("bad name", Type::Gauge, "left out with its samples");
  w.Sample(Labels{{"a", "b"}}, std::int64_t{1});
  w.Family("orvel_y", Type::Gauge, "Levels.");
  w.Sample(Labels{{"name", "a\"b"}, {"type", "tcp"}}, std::int64_t{-3});
  // An empty label value is still written out as name="".
  w.Sample(Labels{{"name", ""}}, 0.5);
  // The division gives IEEE infinity, which the format spells +Inf.
  w.Sample(Labels{{"name", "inf"}}, 1.0 / 0.0);
  EXPECT_EQ(w.Text(),
            "# HELP orvel_x_total Things\\nseen.\n"
            "# TYPE orvel_x_total counter\n"
            "orvel_x_total 18446744073709551615\n"
            "# HELP orvel_y Levels.\n"
            "# TYPE orvel_y gauge\n"
            "orvel_y{name=\"a\\\"b\",type=\"tcp\"} -3\n"
            "orvel_y{name=\"\"} 0.5\n"
            "orvel_y{name=\"inf\"} +Inf\n");
}

// The real parser and linter of a Prometheus server read what the writer makes of awkward
// label values.
TEST(MetricsTextWriterTest, PromtoolAcceptsEscapedPage) {
  TextWriter w;
  w.Family("orvel_forward_bytes_total", Type::Counter, "Bytes \\ relayed\nby a rule.");
  // The values stay distinct after escaping and repair, so no two samples describe the same
  // series.
  const std::string names[] = {"web", R"(back\slash)", R"("quoted")", "two\nlines", "bad\xff\xfe utf8", "已上线", ""};
  for (const auto& n : names) {
    w.Sample(Labels{{"name", n}, {"type", "tcp"}, {"direction", "in"}}, std::uint64_t{42});
  }
  w.Family("orvel_state", Type::Gauge, "State.");
  w.Sample(Labels{}, std::int64_t{8});
  auto r = testing::PromtoolCheck(w.Text());
  if (!r) {
    GTEST_SKIP() << testing::kNoPromtool;
  }
  EXPECT_TRUE(r->passed) << r->output << "\npage:\n" << w.Text();
}

}  // namespace
}  // namespace orvel::metrics
