#pragma once
// Reading members of cloud JSON the way the cloud's own decoder does: an exact name first,
// else the first name equal without regard to ASCII case.
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace orvel::cloud::detail {

inline bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  auto lower = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The member named key, or null.
inline const nlohmann::json* Member(const nlohmann::json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it != obj.end()) {
    return &*it;
  }
  for (auto m = obj.begin(); m != obj.end(); ++m) {
    if (EqualFoldAscii(m.key(), key)) {
      return &*m;
    }
  }
  return nullptr;
}

// A JSON number as a 64-bit integer: integers in range, and floats without a fraction that fit
// (1e300 does not: converting it would be undefined). None for anything else.
inline std::optional<std::int64_t> IntegerOf(const nlohmann::json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    return v.get<std::int64_t>();
  }
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // 2^63 itself is out of range; every double below it in magnitude converts exactly.
    if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
      return static_cast<std::int64_t>(d);
    }
  }
  return std::nullopt;
}

// A parse failure as the cloud decoders report it ("json: ..." once).
inline Error JsonError(const Error& err) {
  const std::string& m = err.message();
  return Error(m.starts_with("json: ") ? m : "json: " + m);
}

}  // namespace orvel::cloud::detail
