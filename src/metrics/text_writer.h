#pragma once
// A writer of the Prometheus text exposition format 0.0.4: one HELP and one TYPE line per
// family, then its samples. Label values are escaped as the format requires, and bytes that are
// not UTF-8 become U+FFFD (the format demands UTF-8; one bad rule name must not spoil the page).
// Not thread-safe: one writer per page.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvel::metrics {

inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

enum class Type { Counter, Gauge };

using Labels = std::vector<std::pair<std::string_view, std::string_view>>;

// Valid UTF-8 with every invalid sequence replaced by U+FFFD.
std::string ValidUTF8(std::string_view text);
// A label value: backslash, double quote and line feed escaped.
std::string EscapeLabelValue(std::string_view value);
// A HELP text: backslash and line feed escaped.
std::string EscapeHelp(std::string_view help);
// Metric names [a-zA-Z_:][a-zA-Z0-9_:]*, label names [a-zA-Z_][a-zA-Z0-9_]* (not "__" first).
bool IsMetricName(std::string_view name);
bool IsLabelName(std::string_view name);

class TextWriter {
 public:
  // Starts a family. Names are ours, so an invalid one is a programming error: the family and
  // its samples are left out rather than producing a page no scraper reads.
  void Family(std::string_view name, Type type, std::string_view help);
  // A sample of the current family (name may carry a suffix of it, e.g. _total is part of name).
  void Sample(const Labels& labels, std::int64_t value);
  void Sample(const Labels& labels, std::uint64_t value);
  void Sample(const Labels& labels, double value);
  void Sample(std::int64_t value) { Sample(Labels{}, value); }

  const std::string& Text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void head(const Labels& labels);

  std::string out_;
  std::string family_;
  bool skip_ = false;
};

}  // namespace orvel::metrics
