// Reading JSON text into generic values.
#include <string>

#include "json/internal.h"
#include "json/json.h"

namespace orvel::json {
namespace {

// A generic decoder refuses deeper nesting; it also bounds our recursion.
constexpr int kMaxDepth = 10000;

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const std::size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) {
    return {};
  }
  const std::size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

bool withinDepth(const nlohmann::json& value, int depth) {
  if (depth > kMaxDepth) {
    return false;
  }
  if (value.is_structured()) {
    for (const auto& e : value) {
      if (!withinDepth(e, depth + 1)) {
        return false;
      }
    }
  }
  return true;
}

Result<nlohmann::json> parseText(std::string_view bytes) {
  const std::string text = internal::SanitizeUtf8(bytes);
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    return Errorf(e.what());
  }
  if (!withinDepth(value, 1)) {
    return Errorf("exceeded max depth");
  }
  internal::NumbersToFloat(value);
  return value;
}

}  // namespace

namespace internal {

void NumbersToFloat(nlohmann::json& value) {
  if (value.is_number_integer()) {
    // Covers unsigned too; the conversion rounds like reading the digits as a double.
    value = value.is_number_unsigned() ? static_cast<double>(value.get<std::uint64_t>())
                                       : static_cast<double>(value.get<std::int64_t>());
    return;
  }
  if (value.is_structured()) {
    for (auto& e : value) {
      NumbersToFloat(e);
    }
  }
}

}  // namespace internal

bool IsJSONObject(std::string_view bytes) {
  const std::string_view t = trimSpace(bytes);
  return !t.empty() && t.front() == '{' && t.back() == '}';
}

bool IsJSONArray(std::string_view bytes) {
  const std::string_view t = trimSpace(bytes);
  return !t.empty() && t.front() == '[' && t.back() == ']';
}

std::optional<nlohmann::json> ParseGeneric(std::string_view bytes) {
  Result<nlohmann::json> r = parseText(bytes);
  if (!r.ok()) {
    return std::nullopt;
  }
  return std::move(r).value();
}

JSONObject ParseObject(std::string_view bytes) {
  if (!IsJSONObject(bytes)) {
    return JSONObject::None();
  }
  Result<nlohmann::json> r = parseText(bytes);
  if (!r.ok()) {
    return JSONObject::None();
  }
  return JSONObject::FromJson(r.value());
}

Result<JSONObject> DecodeJSONObject(std::string_view bytes) {
  if (!IsJSONObject(bytes)) {
    return Errorf("not a json object");
  }
  Result<nlohmann::json> r = parseText(bytes);
  if (!r.ok()) {
    return r.error();
  }
  return JSONObject::FromJson(r.value());
}

Result<JSONArray> DecodeJSONArray(std::string_view bytes) {
  if (!IsJSONArray(bytes)) {
    return Errorf("not a json array");
  }
  Result<nlohmann::json> r = parseText(bytes);
  if (!r.ok()) {
    return r.error();
  }
  return JSONArray::FromJson(r.value());
}

void to_json(nlohmann::json& out, const JSONObject& value) { out = value.ToJson(); }

void from_json(const nlohmann::json& in, JSONObject& value) {
  if (!in.is_object()) {
    throw std::invalid_argument("not a json object");
  }
  nlohmann::json copy = in;
  internal::NumbersToFloat(copy);
  value = JSONObject::FromJson(copy);
}

void to_json(nlohmann::json& out, const JSONArray& value) { out = value.ToJson(); }

void from_json(const nlohmann::json& in, JSONArray& value) {
  if (!in.is_array()) {
    throw std::invalid_argument("not a json array");
  }
  nlohmann::json copy = in;
  internal::NumbersToFloat(copy);
  value = JSONArray::FromJson(copy);
}

}  // namespace orvel::json
