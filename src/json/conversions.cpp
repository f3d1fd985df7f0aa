// The forgiving conversions both containers' getters share.
#include <cmath>

#include "json/internal.h"
#include "json/json.h"

namespace orvel::json::internal {
namespace {

// Turns a generic value into the type a getter asks for, giving zero, empty or none when the kind
// does not fit; BooleanOf reports a mismatch as an error instead. Float values pass IsFloat first,
// because FloatOf relies on that check.
const std::string kBoolError = "can not cast to boolean, value : ";

}  // namespace

bool IsFloat(const Value& v) { return v.kind() == Kind::Float64 || v.kind() == Kind::Float32; }

double FloatOf(const Value& v) {
  if (const double* d = v.As<double>()) {
    return *d;
  }
  return static_cast<double>(*v.As<float>());
}

std::string NonFiniteText(double f) {
  // NaN compares false with everything, so without this test it would come out as "-Inf".
  if (std::isnan(f)) {
    return "NaN";
  }
  return f > 0 ? "+Inf" : "-Inf";
}

double Float64Of(const Value& v) {
  if (IsFloat(v)) {
    return FloatOf(v);
  }
  if (const auto* i = v.As<std::int64_t>()) {
    // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
    return static_cast<double>(*i);
  }
  return 0;
}

Result<bool> BooleanOf(const Value& v) {
  if (const bool* b = v.As<bool>()) {
    return *b;
  }
  if (const auto* i = v.As<std::int64_t>()) {
    // Only 1 counts as true; 2 or -1 gives false without an error.
    return *i == 1;
  }
  if (const auto* s = v.As<std::string>()) {
    if (s->empty()) {
      return false;
    }
    // The match is exact and case-sensitive, so "True" ends in the error below.
    if (*s == "true" || *s == "1" || *s == "T" || *s == "Y") {
      return true;
    }
    if (*s == "false" || *s == "0" || *s == "F" || *s == "N") {
      return false;
    }
    return Errorf(kBoolError + *s);
  }
  return Errorf(kBoolError);
}

Bytes BytesOf(const Value& v) {
  if (const auto* s = v.As<std::string>()) {
    // The characters are taken as they are, with no Base64 decoding: "aGk=" gives four bytes.
    return Bytes(s->begin(), s->end());
  }
  if (const auto* b = v.As<Bytes>()) {
    return *b;
  }
  return {};
}

std::uint8_t ByteOf(const Value& v) {
  const auto* b = v.As<std::uint8_t>();
  return b ? *b : 0;
}

std::optional<std::int64_t> NumberAsInt64(const Value& v) {
  if (IsFloat(v)) {
    return TruncToInt64(FloatOf(v));
  }
  if (const auto* i = v.As<std::int64_t>()) {
    return *i;
  }
  // Having no number is kept apart from a real 0, so that callers can choose their own fallback.
  return std::nullopt;
}

JSONObject ObjectOf(const Value& v) {
  if (const auto* m = v.As<std::shared_ptr<Map>>()) {
    return JSONObject(*m);
  }
  if (const auto* o = v.As<JSONObject>()) {
    return *o;
  }
  return JSONObject::None();
}

UnixMilli MillisAfterEpoch(std::int64_t ms) { return UnixMilli(std::chrono::milliseconds(ms)); }

const Map& EmptyMap() {
  static const Map kEmpty;
  return kEmpty;
}

}  // namespace orvel::json::internal
