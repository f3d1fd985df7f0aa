// The standard encoder's exact bytes, for documents of this model and for nlohmann values.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "json/internal.h"
#include "json/json.h"

namespace orvel::json {
namespace internal {

// Writes JSON text by walking a value tree and appending to one output string. Two walkers,
// writeValue for this model and writeJson for nlohmann values, share the string, float, Base64 and
// layout helpers, so both produce the same bytes; a Record crosses from the first to the second.
// Floats are split into digits and exponent by Shortest, then laid out in fixed or scientific
// form. An error stops the walk at once and passes up through each level, and the entry points
// then drop the partial output.
std::size_t Utf8SeqLen(std::string_view s, std::size_t i) {
  // Reading past the end gives -1, which lies in no continuation range, so a sequence cut off by
  // the end of the text counts as invalid.
  const auto at = [&](std::size_t k) -> int {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : -1;
  };
  const auto cont = [](int c, int lo, int hi) { return c >= lo && c <= hi; };
  // Callers keep i below s.size(); at the end this would be -1 and pass as a one-byte sequence.
  const int c0 = at(0);
  if (c0 < 0x80) {
    return 1;
  }
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    return cont(at(1), 0x80, 0xBF) ? 2 : 0;
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    // After E0 a second byte below A0 would be overlong, and after ED one above 9F would encode a
    // surrogate.
    const int lo = c0 == 0xE0 ? 0xA0 : 0x80;
    const int hi = c0 == 0xED ? 0x9F : 0xBF;
    return cont(at(1), lo, hi) && cont(at(2), 0x80, 0xBF) ? 3 : 0;
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    // After F0 a second byte below 90 would be overlong, and after F4 one above 8F would pass
    // U+10FFFF.
    const int lo = c0 == 0xF0 ? 0x90 : 0x80;
    const int hi = c0 == 0xF4 ? 0x8F : 0xBF;
    return cont(at(1), lo, hi) && cont(at(2), 0x80, 0xBF) && cont(at(3), 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

std::string SanitizeUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t n = Utf8SeqLen(s, i);
    if (n == 0) {
      // Only one byte is skipped, so decoding resumes at the very next one: a cut-off E2 82 gives
      // two replacement characters.
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

// f must be finite, since the parsing below relies on an exponent being present. For 150 the text
// is "1.5e+02", which splits into digits "15" and exponent 2.
ShortestDigits Shortest(double f, bool is32) {
  char buf[64];
  std::to_chars_result r;
  if (is32) {
    // Without the cast, a 32-bit 0.1 would yield the digits of its widened value,
    // 0.10000000149011612.
    r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(f), std::chars_format::scientific);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  }
  std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  ShortestDigits d;
  if (!text.empty() && text[0] == '-') {
    d.negative = true;
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  for (char c : text.substr(0, e)) {
    if (c != '.') {
      d.digits += c;
    }
  }
  d.exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
  return d;
}

std::string FixedNotation(const ShortestDigits& d) {
  std::string out = d.negative ? "-" : "";
  const int n = static_cast<int>(d.digits.size());
  if (d.exponent >= 0) {
    // The number of digits before the point. Digits "15" with exponent 2 need 3, so one zero is
    // added for "150"; digits "1234" with exponent 1 need 2 and give "12.34".
    const int intLen = d.exponent + 1;
    if (n <= intLen) {
      out += d.digits;
      out.append(static_cast<std::size_t>(intLen - n), '0');
    } else {
      out += d.digits.substr(0, static_cast<std::size_t>(intLen));
      out += '.';
      out += d.digits.substr(static_cast<std::size_t>(intLen));
    }
    return out;
  }
  out += "0.";
  // Exponent -5 puts four zeros after the point, so digits "15" become "0.000015".
  out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
  out += d.digits;
  return out;
}

std::string ScientificNotation(const ShortestDigits& d) {
  std::string out = d.negative ? "-" : "";
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out += d.digits.substr(1);
  }
  out += 'e';
  out += d.exponent < 0 ? '-' : '+';
  const int a = std::abs(d.exponent);
  // Pads the exponent to two digits, as in "1e-07"; appendFloat later strips that zero for
  // negative exponents.
  if (a < 10) {
    out += '0';
  }
  out += std::to_string(a);
  return out;
}

std::int64_t TruncToInt64(double f) {
  if (std::isnan(f)) {
    return 0;
  }
  // Converting an out-of-range double to an integer is undefined, so the limits come first. 2^63
  // itself does not fit and is caught by >=, while -2^63 fits exactly and may go on to the cast.
  if (f >= 9223372036854775808.0) {
    return INT64_MAX;
  }
  if (f < -9223372036854775808.0) {
    return INT64_MIN;
  }
  return static_cast<std::int64_t>(f);
}

}  // namespace internal

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    // Plain char may be signed, and bytes from 0x80 up would then look negative and pass the ASCII
    // test.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          // Escaping <, > and & keeps the text safe to embed in HTML.
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const std::size_t n = internal::Utf8SeqLen(s, i);
    if (n == 0) {
      // The replacement is written as a six-character escape, not as the raw bytes SanitizeUtf8
      // uses; a valid U+FFFD in the input is copied unchanged.
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      // The mask above ignores the lowest bit and so lets both A8 and A9 through; the last byte
      // tells them apart.
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

Error appendFloat(std::string& out, double f, bool is32) {
  // JSON has no spelling for these values, so the error returns before anything is appended.
  if (!std::isfinite(f)) {
    const char* text = std::isnan(f) ? "NaN" : (f > 0 ? "+Inf" : "-Inf");
    return Errorf(std::string("json: unsupported value: ") + text);
  }
  bool scientific = false;
  // Zero is below the lower bound and would otherwise be written in scientific form.
  if (f != 0) {
    if (is32) {
      const float a = std::fabs(static_cast<float>(f));
      // The comparison stays in 32 bits: 1e-6F widened to double is slightly less than 1e-6 and
      // would wrongly turn scientific.
      scientific = a < 1e-6F || a >= 1e21F;
    } else {
      const double a = std::fabs(f);
      // 1e20 is written with all its zeros, while 1e21 becomes "1e+21".
      scientific = a < 1e-6 || a >= 1e21;
    }
  }
  const internal::ShortestDigits d = internal::Shortest(f, is32);
  if (!scientific) {
    out += internal::FixedNotation(d);
    return {};
  }
  std::string s = internal::ScientificNotation(d);
  // "e-07" is written "e-7".
  const std::size_t n = s.size();
  // Only negative one-digit exponents need this: positive ones start at 21 here, and "e-10" has no
  // leading zero.
  if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
    s.erase(n - 2, 1);
  }
  out += s;
  return {};
}

void appendBase64(std::string& out, const std::uint8_t* p, std::size_t n) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out += '"';
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    // Three bytes form 24 bits, read back as four groups of 6, highest first.
    const std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // The missing bytes count as zero bits and '=' fills the group to four characters: the single
  // byte 0x4D gives "TQ==". Empty input reaches neither branch and leaves just the quotes.
  if (n - i == 1) {
    const std::uint32_t v = p[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (n - i == 2) {
    const std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  out += '"';
}

// Layout shared by both writers: compact, or one member per line when indent > 0.
struct Layout {
  int indent = 0;
  void open(std::string& out, char bracket) const { out += bracket; }
  // depth is that of the enclosing container, so its items sit one level deeper: with indent 2 and
  // depth 0 they get 2 blanks.
  void beforeItem(std::string& out, bool first, int depth) const {
    if (!first) {
      out += ',';
    }
    if (indent > 0) {
      out += '\n';
      out.append(static_cast<std::size_t>(indent * (depth + 1)), ' ');
    }
  }
  void afterName(std::string& out) const { out += indent > 0 ? ": " : ":"; }
  void close(std::string& out, char bracket, bool empty, int depth) const {
    // An empty container stays on one line, as [] or {}, even when indenting.
    if (indent > 0 && !empty) {
      out += '\n';
      out.append(static_cast<std::size_t>(indent * depth), ' ');
    }
    out += bracket;
  }
};

// Recurses once per nesting level. Members follow the iteration order of J: sorted by name for
// json, insertion order for ordered_json.
template <class J>
Error writeJson(std::string& out, const J& v, const Layout& layout, int depth) {
  using nlohmann::detail::value_t;
  switch (v.type()) {
    case value_t::null:
    case value_t::discarded:
      out += "null";
      return {};
    case value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return {};
    case value_t::number_integer:
      out += std::to_string(v.template get<std::int64_t>());
      return {};
    // Kept apart from signed integers so that values above INT64_MAX do not turn negative.
    case value_t::number_unsigned:
      out += std::to_string(v.template get<std::uint64_t>());
      return {};
    case value_t::number_float:
      return appendFloat(out, v.template get<double>(), false);
    case value_t::string:
      appendString(out, v.template get_ref<const typename J::string_t&>());
      return {};
    case value_t::binary: {
      const auto& b = v.get_binary();
      appendBase64(out, b.data(), b.size());
      return {};
    }
    case value_t::array: {
      layout.open(out, '[');
      bool first = true;
      for (const auto& e : v) {
        layout.beforeItem(out, first, depth);
        first = false;
        // An Error tests true only when it holds a failure, so a successful child lets the loop go
        // on.
        if (Error err = writeJson(out, e, layout, depth + 1)) {
          return err;
        }
      }
      layout.close(out, ']', v.empty(), depth);
      return {};
    }
    case value_t::object: {
      layout.open(out, '{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        layout.beforeItem(out, first, depth);
        first = false;
        appendString(out, it.key());
        layout.afterName(out);
        if (Error err = writeJson(out, it.value(), layout, depth + 1)) {
          return err;
        }
      }
      layout.close(out, '}', v.empty(), depth);
      return {};
    }
  }
  return {};
}

// Declared ahead because lists and maps write their elements through it, and it calls back into
// them.
Error writeValue(std::string& out, const Value& v, const Layout& layout, int depth);

Error writeList(std::string& out, const List& list, const Layout& layout, int depth) {
  layout.open(out, '[');
  bool first = true;
  for (const Value& e : list) {
    layout.beforeItem(out, first, depth);
    first = false;
    if (Error err = writeValue(out, e, layout, depth + 1)) {
      return err;
    }
  }
  layout.close(out, ']', list.empty(), depth);
  return {};
}

Error writeMap(std::string& out, const Map& map, const Layout& layout, int depth) {
  layout.open(out, '{');
  bool first = true;
  // The map is already sorted by the bytes of its names, so the required key order needs no extra
  // step.
  for (const auto& [name, e] : map) {
    layout.beforeItem(out, first, depth);
    first = false;
    appendString(out, name);
    layout.afterName(out);
    if (Error err = writeValue(out, e, layout, depth + 1)) {
      return err;
    }
  }
  layout.close(out, '}', map.empty(), depth);
  return {};
}

Error writeValue(std::string& out, const Value& v, const Layout& layout, int depth) {
  // Each dereference below relies on kind() being the index of the stored alternative, so the
  // order of Kind and of Value::Storage must stay the same.
  switch (v.kind()) {
    case Kind::Null:
      out += "null";
      return {};
    case Kind::Bool:
      out += *v.As<bool>() ? "true" : "false";
      return {};
    case Kind::Float64:
      return appendFloat(out, *v.As<double>(), false);
    case Kind::Float32:
      // The flag asks for the shortest 32-bit digits, so 0.1F is written as 0.1.
      return appendFloat(out, *v.As<float>(), true);
    case Kind::Int64:
      out += std::to_string(*v.As<std::int64_t>());
      return {};
    case Kind::Uint64:
      out += std::to_string(*v.As<std::uint64_t>());
      return {};
    case Kind::Byte:
      // The byte is promoted to int, so 65 is written as the number 65, not as a letter.
      out += std::to_string(*v.As<std::uint8_t>());
      return {};
    case Kind::Text:
      appendString(out, *v.As<std::string>());
      return {};
    case Kind::Bytes: {
      const Bytes& b = *v.As<Bytes>();
      appendBase64(out, b.data(), b.size());
      return {};
    }
    case Kind::List:
      return writeList(out, **v.As<std::shared_ptr<List>>(), layout, depth);
    case Kind::Map:
      return writeMap(out, **v.As<std::shared_ptr<Map>>(), layout, depth);
    case Kind::Object: {
      const auto& m = v.As<JSONObject>()->RawMap();
      // None has no map to walk and becomes null, while an empty object with its own map becomes
      // {}.
      if (!m) {
        out += "null";
        return {};
      }
      return writeMap(out, *m, layout, depth);
    }
    case Kind::Array: {
      const auto& l = v.As<JSONArray>()->RawList();
      if (!l) {
        out += "null";
        return {};
      }
      return writeList(out, *l, layout, depth);
    }
    case Kind::Record:
      // The current depth is passed on, so a record inside an indented document lines up with its
      // surroundings.
      return writeJson(out, *v.As<nlohmann::ordered_json>(), layout, depth);
  }
  return {};
}

template <class J>
Result<std::string> marshalJson(const J& value, int indent) {
  std::string out;
  // Whatever was written before the failure is discarded with out, so callers get a whole document
  // or an error.
  if (Error err = writeJson(out, value, Layout{indent}, 0)) {
    return err;
  }
  return out;
}

}  // namespace

Result<std::string> TryGoMarshal(const nlohmann::json& value, int indent) {
  return marshalJson(value, indent);
}

Result<std::string> TryGoMarshal(const nlohmann::ordered_json& value, int indent) {
  return marshalJson(value, indent);
}

std::string GoMarshal(const nlohmann::json& value, int indent) {
  // The error is dropped without a log line. Successful output is never empty, since even an empty
  // string is written as two quotes, so an empty result means failure.
  return TryGoMarshal(value, indent).value_or(std::string());
}

std::string GoMarshal(const nlohmann::ordered_json& value, int indent) {
  return TryGoMarshal(value, indent).value_or(std::string());
}

Result<std::string> Marshal(const Value& value, int indent) {
  std::string out;
  if (Error err = writeValue(out, value, Layout{indent}, 0)) {
    return err;
  }
  return out;
}

std::string ToJSONBytes(const Value& value) {
  Result<std::string> r = Marshal(value);
  // Moving the result out avoids copying what may be a large text.
  if (r.ok()) {
    return std::move(r).value();
  }
  // Written like the plain process logger: local date and time, then the message.
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // Fills a caller-owned struct, unlike localtime, whose shared buffer another thread could
  // overwrite.
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::fprintf(stderr, "%s %s\n", stamp, r.error().message().c_str());
  return {};
}

}  // namespace orvel::json
