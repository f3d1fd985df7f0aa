#include "forward/ports.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <string>

namespace orvel::forward {
namespace {

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

Result<std::vector<int>> expandItem(std::string_view text) {
  auto parts = split(text, '-');
  if (parts.size() == 1) {
    auto port = portStrToi(parts[0]);
    if (!port) {
      return Error(fmt::format("端口格式有误!{}", port.error().message()));
    }
    return std::vector<int>{*port};
  }
  if (parts.size() == 2) {
    auto from = portStrToi(parts[0]);
    if (!from) {
      return Error(fmt::format("端口格式有误!{}", parts[0]));
    }
    auto to = portStrToi(parts[1]);
    if (!to) {
      return Error(fmt::format("端口格式有误!{}", parts[1]));
    }
    if (*from >= *to) {
      return Error(fmt::format("前一个端口[{}]要小于后一个端口[{}]", *from, *to));
    }
    std::vector<int> ports;
    ports.reserve(static_cast<std::size_t>(*to - *from + 1));
    for (int p = *from; p <= *to; ++p) {
      ports.push_back(p);
    }
    return ports;
  }
  return Error(fmt::format("端口{}格式有误", text));
}

}  // namespace

Result<int> portStrToi(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || digits[0] == '+' || digits[0] == '-' || end != digits.data() + digits.size() ||
      ec == std::errc::invalid_argument) {
    return Error(fmt::format("端口格式有误:parsing \"{}\": invalid syntax", text));
  }
  if (ec == std::errc::result_out_of_range) {
    return Error(fmt::format("端口格式有误:parsing \"{}\": value out of range", text));
  }
  if (negative) {
    value = -value;
  }
  if (value < 1 || value > 65535) {
    return Error(fmt::format("端口[{}]超出范围", value));
  }
  return static_cast<int>(value);
}

Result<std::vector<int>> PortsStrToIList(std::string_view text) {
  std::vector<int> ports;
  if (text.empty()) {
    return ports;
  }
  if (text.find(',') == std::string_view::npos) {
    return expandItem(text);
  }
  for (auto item : split(text, ',')) {
    if (item.empty()) {
      continue;
    }
    auto more = expandItem(item);
    if (!more) {
      return Error(fmt::format("端口字符串处理出错:{}", more.error().message()));
    }
    ports.insert(ports.end(), more->begin(), more->end());
  }
  return ports;
}

}  // namespace orvel::forward
