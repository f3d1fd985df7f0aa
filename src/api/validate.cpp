#include "api/validate.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstdint>

#include <fmt/format.h>

namespace orvel::api {

Error validateForcedTransfer(std::string_view text) {
  if (text.empty() || text == "0" || text == "1" || text == "2") {
    return {};
  }
  return Error(fmt::format("强制中转参数无效: {}，支持的值: 0(关闭), 1(UDP模式中转), 2(TCP模式中转)", text));
}

Error validatePort(std::string_view text) {
  if (text.empty()) {
    return {};
  }
  // A decimal integer with an optional sign; the texts are those of the usual number parser.
  std::string_view digits = text;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Digits only after the one sign ("--5" is not 5); the magnitude is read unsigned so that
  // the 64-bit range is exact on both sides and nothing is negated out of range.
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') {
    return Error(fmt::format("端口格式有误: strconv.Atoi: parsing \"{}\": invalid syntax", text));
  }
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (end != digits.data() + digits.size() || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return Error(fmt::format("端口格式有误: strconv.Atoi: parsing \"{}\": invalid syntax", text));
  }
  const std::uint64_t limit = static_cast<std::uint64_t>(INT64_MAX) + (negative ? 1 : 0);
  if (ec == std::errc::result_out_of_range || magnitude > limit) {
    return Error(fmt::format("端口格式有误: strconv.Atoi: parsing \"{}\": value out of range", text));
  }
  const std::int64_t value =
      negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  if (value < 1 || value > 65535) {
    return Error(fmt::format("端口[{}]超出范围，有效范围: 1-65535", value));
  }
  return {};
}

Error validateIP(std::string_view text) {
  if (text.empty()) {
    return {};
  }
  std::string s(text);
  unsigned char buf[16];
  if (::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    return {};
  }
  return Error(fmt::format("IP地址格式无效: {}", text));
}

Error validateBoolString(std::string_view text) {
  if (text.empty() || text == "0" || text == "1" || text == "true" || text == "false") {
    return {};
  }
  return Error(fmt::format("布尔值格式无效: {}，支持的值: 0, 1, true, false", text));
}

}  // namespace orvel::api
