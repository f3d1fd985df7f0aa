/*
 * Parses port lists and pairs the listening ports of a rule with its target ports. forEachItem
 * splits the text and hands each item to a callback as a range; CountPorts only adds up sizes, and
 * PortsStrToIList expands after that count has passed. RulePortPairs checks both lists and the
 * relay limit through the counts before it builds vectors.
 */
#include "forward/ports.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <string>

namespace orvel::forward {
namespace {

// A list item as the inclusive range it names ("80" is 80-80).
struct Range {
  int from = 0;
  int to = 0;
  std::size_t size() const { return static_cast<std::size_t>(to - from + 1); }
};

Result<Range> parseItem(std::string_view text) {
  // A leading minus counts as a range dash, so "-5" fails here for its empty start. A leading plus
  // does reach portStrToi, and "+80" is port 80.
  const auto dash = text.find('-');
  if (dash == std::string_view::npos) {
    auto port = portStrToi(text);
    if (!port) {
      return Error(fmt::format("端口格式有误!{}", port.error().message()));
    }
    return Range{*port, *port};
  }
  if (text.find('-', dash + 1) != std::string_view::npos) {
    return Error(fmt::format("端口{}格式有误", text));
  }
  const std::string_view first = text.substr(0, dash);
  const std::string_view second = text.substr(dash + 1);
  if (first.empty()) {
    return Error(fmt::format("端口格式有误!{}: 缺少起始端口", text));
  }
  if (second.empty()) {
    return Error(fmt::format("端口格式有误!{}: 缺少结束端口", text));
  }
  auto from = portStrToi(first);
  if (!from) {
    return Error(fmt::format("端口格式有误!{}", first));
  }
  auto to = portStrToi(second);
  if (!to) {
    return Error(fmt::format("端口格式有误!{}", second));
  }
  // Equal ends are refused too: "80-80" is an error, while "80" is the way to name one port.
  if (*from >= *to) {
    return Error(fmt::format("前一个端口[{}]要小于后一个端口[{}]", *from, *to));
  }
  return Range{*from, *to};
}

// Calls fn(range) for each item in order; the first error (worded as for the whole list) ends
// the walk, as does fn returning an error.
template <class Fn>
Error forEachItem(std::string_view text, Fn fn) {
  // A single item keeps parseItem's message as it is; errors within a comma list get a prefix.
  if (text.find(',') == std::string_view::npos) {
    auto range = parseItem(text);
    if (!range) {
      return range.error();
    }
    return fn(*range);
  }
  std::size_t start = 0;
  for (;;) {
    const auto comma = text.find(',', start);
    const std::string_view item = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    // Catches a trailing comma as well: for "80," the second item starts at offset 3, is empty,
    // and is reported as character 4.
    if (item.empty()) {
      return Error(fmt::format("端口字符串处理出错:端口列表中有空项(第{}个字符处)", start + 1));
    }
    auto range = parseItem(item);
    if (!range) {
      return Error(fmt::format("端口字符串处理出错:{}", range.error().message()));
    }
    if (Error err = fn(*range)) {
      return err;
    }
    if (comma == std::string_view::npos) {
      return {};
    }
    start = comma + 1;
  }
}

}  // namespace

Result<int> portStrToi(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // Digits only after the one sign: from_chars would take a second sign.
  if (digits.empty() || digits[0] < '0' || digits[0] > '9') {
    return Error(fmt::format("端口格式有误:parsing \"{}\": invalid syntax", text));
  }
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Tested before the overflow case: from_chars moves past all the digits even when the value is
  // too large, so end tells whether other characters follow. A huge number with a letter behind it
  // is thus a syntax error, not a range error.
  if (end != digits.data() + digits.size() || ec == std::errc::invalid_argument) {
    return Error(fmt::format("端口格式有误:parsing \"{}\": invalid syntax", text));
  }
  if (ec == std::errc::result_out_of_range) {
    return Error(fmt::format("端口格式有误:parsing \"{}\": value out of range", text));
  }
  // Negative values always fail the range check; the sign is applied so that the message shows the
  // number as written.
  if (negative) {
    value = -value;
  }
  if (value < 1 || value > 65535) {
    return Error(fmt::format("端口[{}]超出范围", value));
  }
  return static_cast<int>(value);
}

Result<std::size_t> CountPorts(std::string_view text) {
  if (text.empty()) {
    return std::size_t{0};
  }
  std::size_t count = 0;
  Error err = forEachItem(text, [&](Range r) -> Error {
    count += r.size();
    // Checked after each item, which adds at most 65535, so the sum cannot run away on a long
    // list. "1-65535,1" counts 65536 and is refused.
    if (count > kMaxListPorts) {
      return Error(fmt::format("端口数量超过上限{}: {}", kMaxListPorts, text.size() > 64
                                                                            ? std::string(text.substr(0, 64)) + "..."
                                                                            : std::string(text)));
    }
    return {};
  });
  if (err) {
    return err;
  }
  return count;
}

Result<std::vector<int>> PortsStrToIList(std::string_view text) {
  auto count = CountPorts(text);
  if (!count) {
    return count.error();
  }
  std::vector<int> ports;
  ports.reserve(*count);
  // The result can be ignored: CountPorts has already parsed the same text without error, and this
  // callback returns none.
  forEachItem(text, [&](Range r) -> Error {
    for (int p = r.from; p <= r.to; ++p) {
      ports.push_back(p);
    }
    return {};
  });
  return ports;
}

Result<std::vector<PortPair>> RulePortPairs(std::string_view listen, std::string_view target, std::size_t protocols) {
  auto listenCount = CountPorts(listen);
  if (!listenCount) {
    return listenCount.error();
  }
  auto targetCount = CountPorts(target);
  if (!targetCount) {
    return targetCount.error();
  }
  // Counts are compared, not shapes: "8000-8002" matches "80,443,9000" and gives 8000 to 80, 8001
  // to 443 and 8002 to 9000. Two empty lists match and give no pairs.
  if (*listenCount != *targetCount) {
    return Error("端口个数不一致");
  }
  // Dividing the limit avoids overflow in a product. For 3 protocols 1024 / 3 is 341, so 341 pairs
  // (1023 relays) pass and 342 (1026) fail. The test for zero protocols guards the division.
  if (protocols > 0 && *listenCount > kMaxRuleRelays / protocols) {
    return Error(fmt::format("转发规则需要{}个转发，超过上限{}", *listenCount * protocols, kMaxRuleRelays));
  }
  auto listenPorts = PortsStrToIList(listen);
  auto targetPorts = PortsStrToIList(target);
  if (!listenPorts || !targetPorts) {
    return Error("端口字符串处理出错");  // both were checked above
  }
  std::vector<PortPair> pairs;
  pairs.reserve(listenPorts->size());
  // Both vectors have the same length because their counts were compared above, so one index
  // serves both.
  for (std::size_t i = 0; i < listenPorts->size(); ++i) {
    pairs.push_back({(*listenPorts)[i], (*targetPorts)[i]});
  }
  return pairs;
}

}  // namespace orvel::forward
