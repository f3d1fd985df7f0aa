#pragma once
// Helpers shared by the encoder, the parser, the values and the containers' getters; not part
// of the module's API.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvel::json::internal {

// Length of the valid UTF-8 sequence starting at s[i], 0 when the byte there starts none
// (same acceptance as a strict decoder: no overlongs, no surrogates, nothing above U+10FFFF).
std::size_t Utf8SeqLen(std::string_view s, std::size_t i);
// `s` with each byte that starts no valid sequence replaced by U+FFFD.
std::string SanitizeUtf8(std::string_view s);

// Shortest round-trip digits of f (as a 32-bit float when is32) with their decimal exponent:
// f == 0.digits * 10^(exponent+1), i.e. digits "15", exponent 2 means 150.
struct ShortestDigits {
  bool negative = false;
  std::string digits;
  int exponent = 0;
};
ShortestDigits Shortest(double f, bool is32);
// Digits laid out in plain decimal notation ("150", "0.000015", "-0").
std::string FixedNotation(const ShortestDigits& d);
// Digits in scientific notation with at least two exponent digits ("1.5e+21", "1e-07").
std::string ScientificNotation(const ShortestDigits& d);

// Saturating truncation toward zero; NaN gives 0.
std::int64_t TruncToInt64(double f);

}  // namespace orvel::json::internal

#include <nlohmann/json.hpp>

namespace orvel::json::internal {

// Turns every integer of `value` into a double, as a generic decoder reads numbers.
void NumbersToFloat(nlohmann::json& value);

}  // namespace orvel::json::internal

#include <optional>

#include "json/json.h"
#include "util/result.h"

namespace orvel::json::internal {

// The forgiving conversions behind the getters of both containers: a value of an unexpected
// kind gives the type's zero (or none) instead of failing.
bool IsFloat(const Value& v);
// A Float64 or Float32 value as a double; only for values where IsFloat holds.
double FloatOf(const Value& v);
// "NaN", "+Inf" or "-Inf".
std::string NonFiniteText(double f);
double Float64Of(const Value& v);
Result<bool> BooleanOf(const Value& v);
Bytes BytesOf(const Value& v);
std::uint8_t ByteOf(const Value& v);
// The array's integer rule; also the object's before it falls back to the text.
std::optional<std::int64_t> NumberAsInt64(const Value& v);
// A plain map shared as an object, a JSONObject itself; none otherwise.
JSONObject ObjectOf(const Value& v);
UnixMilli MillisAfterEpoch(std::int64_t ms);
const Map& EmptyMap();

}  // namespace orvel::json::internal
