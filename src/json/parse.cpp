// Reading JSON text into generic values.
#include <string>

#include "json/internal.h"
#include "json/json.h"

namespace orvel::json {
namespace {

// The result is a view into s, so it lives only as long as the caller's bytes. Blank input gives
// an empty view, which is why the callers test empty() before front() and back().
std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const std::size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) {
    return {};
  }
  const std::size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The text with every integer token "-0" written "-0.0": the parser would read it as the
// integer 0 and lose the sign that a generic decoder (and our encoder's "-0") keeps.
std::string negativeZeroAsFloat(std::string text) {
  // A cheap way out for texts that hold no "-0" at all. A hit proves little, since "-0.5" or a
  // string value also matches, so the scan below decides.
  if (text.find("-0") == std::string::npos) {
    return text;
  }
  std::string out;
  // Each rewrite adds two characters, so the 8 spare bytes cover four of them before the buffer
  // has to grow.
  out.reserve(text.size() + 8);
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    out += c;
    if (inString) {
      // The character after a backslash is copied along with it, so an escaped quote does not end
      // the string.
      if (c == '\\' && i + 1 < text.size()) {
        out += text[++i];
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '-' && i + 1 < text.size() && text[i + 1] == '0') {
      const char next = i + 2 < text.size() ? text[i + 2] : ' ';
      if (!isDigit(next) && next != '.' && next != 'e' && next != 'E') {
        out += "0.0";
        ++i;
      }
    }
  }
  return out;
}

// Every failure of the parser is an error here: a malformed text, and a number that does not
// fit a double (1e400), which the parser reports as an out-of-range exception.
Result<nlohmann::json> parseBounded(const std::string& text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Errorf(e.what());
  }
}

// Shared path of the generic decoders. Depth is checked first because NumbersToFloat, and later
// FromJson, recurse once per level; the sign of "-0" must be rescued before parsing, as the
// integer 0 no longer has it.
Result<nlohmann::json> parseText(std::string_view bytes) {
  if (Error err = CheckDepth(bytes)) {
    return err;
  }
  Result<nlohmann::json> r = parseBounded(negativeZeroAsFloat(internal::SanitizeUtf8(bytes)));
  if (!r.ok()) {
    return r;
  }
  nlohmann::json value = std::move(r).value();
  internal::NumbersToFloat(value);
  return value;
}

}  // namespace

namespace internal {

// Works in place and recurses through arrays and object values. Large integers lose precision:
// 9007199254740993 becomes 9007199254740992.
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

// Only counts brackets outside strings and leaves grammar to the parser, so "[}" passes. With
// maxDepth 2, "[[1]]" passes and a third opener fails.
Error CheckDepth(std::string_view text, int maxDepth) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        // A backslash at the very end moves i past the text, and the loop condition then stops.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        if (++depth > maxDepth) {
          return Errorf("json: nesting deeper than " + std::to_string(maxDepth) + " levels");
        }
        break;
      case ']':
      case '}':
        // Stray closers must not go below zero, or "]][[[" would count as depth 1 instead of 3.
        if (depth > 0) {
          --depth;
        }
        break;
      default:
        break;
    }
  }
  return {};
}

// Unlike parseText, this leaves the bytes unsanitized and keeps integers as integers.
Result<nlohmann::json> ParseJson(std::string_view text) {
  if (Error err = CheckDepth(text)) {
    return err;
  }
  return parseBounded(std::string(text));
}

// Looks only at the first and last non-blank characters, so "{oops}" passes and the parser has to
// reject it.
bool IsJSONObject(std::string_view bytes) {
  const std::string_view t = trimSpace(bytes);
  return !t.empty() && t.front() == '{' && t.back() == '}';
}

bool IsJSONArray(std::string_view bytes) {
  const std::string_view t = trimSpace(bytes);
  return !t.empty() && t.front() == '[' && t.back() == ']';
}

// Takes scalars at the top level too. The text "null" yields an optional that holds a null value,
// distinct from nullopt for a failure.
std::optional<nlohmann::json> ParseGeneric(std::string_view bytes) {
  Result<nlohmann::json> r = parseText(bytes);
  if (!r.ok()) {
    return std::nullopt;
  }
  return std::move(r).value();
}

// Folds every failure into None(); DecodeJSONObject runs the same steps but reports the reason.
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

// Conversion hook that nlohmann finds by argument lookup. It can't return a Result, so it throws,
// and std::invalid_argument is not caught by handlers for nlohmann::json::exception.
void from_json(const nlohmann::json& in, JSONObject& value) {
  if (!in.is_object()) {
    throw std::invalid_argument("not a json object");
  }
  // The input is const and NumbersToFloat edits in place, hence the copy.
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
