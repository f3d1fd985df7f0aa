/*
 * Writes metrics in the Prometheus text format into one growing string. Family writes the header
 * lines and sets the name that later Sample calls use, so it has to come first. Bad input is
 * dropped or repaired rather than reported: an invalid metric name silences its whole family, an
 * invalid label name loses just that label, and broken UTF-8 in help texts and label values is
 * replaced before escaping.
 */
#include "metrics/text_writer.h"

#include <charconv>
#include <cmath>

namespace orvel::metrics {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Length of the valid UTF-8 sequence at the start of s, 0 when there is none.
std::size_t sequenceLength(std::string_view s) {
  // s must not be empty, since its first byte is read unchecked. The cast matters where char is
  // signed: bytes from 0x80 up would compare as negative.
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  if (c < 0x80) {
    return 1;
  }
  // C0 and C1 are left out because they could only start overlong forms of ASCII characters.
  if (c >= 0xC2 && c <= 0xDF) {
    return cont(1) ? 2 : 0;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) {
      return 0;
    }
    // No overlong forms, no surrogates.
    if ((c == 0xE0 && b(1) < 0xA0) || (c == 0xED && b(1) > 0x9F)) {
      return 0;
    }
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) {
      return 0;
    }
    // F0 followed by less than 0x90 would be an overlong form, and F4 followed by more than 0x8F
    // would lie beyond U+10FFFF.
    if ((c == 0xF0 && b(1) < 0x90) || (c == 0xF4 && b(1) > 0x8F)) {
      return 0;
    }
    return 4;
  }
  return 0;
}

// Digits are refused in first place, and the colon is accepted for metric names but not for label
// names.
bool nameChar(char c, bool first, bool colon) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon && c == ':');
  return alpha || (!first && c >= '0' && c <= '9');
}

}  // namespace

std::string ValidUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    std::size_t n = sequenceLength(text);
    if (n == 0) {
      out += kReplacement;
      // Skips a single byte, so valid text after a broken sequence survives: E2 82 followed by "b"
      // gives two replacement characters and then "b".
      text.remove_prefix(1);
      continue;
    }
    out.append(text.substr(0, n));
    text.remove_prefix(n);
  }
  return out;
}

std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  // Going byte by byte is enough, as the bytes of a multi-byte UTF-8 character are all 0x80 or
  // above and cannot match these cases.
  for (char c : ValidUTF8(value)) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Quotes stay as they are, because help text is not enclosed in quotes.
std::string EscapeHelp(std::string_view help) {
  std::string out;
  for (char c : ValidUTF8(help)) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

bool IsMetricName(std::string_view name) {
  if (name.empty()) {
    return false;
  }
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (!nameChar(name[i], i == 0, true)) {
      return false;
    }
  }
  return true;
}

bool IsLabelName(std::string_view name) {
  // A leading double underscore is reserved for internal labels.
  if (name.empty() || name.substr(0, 2) == "__") {
    return false;
  }
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (!nameChar(name[i], i == 0, false)) {
      return false;
    }
  }
  return true;
}

void TextWriter::Family(std::string_view name, Type type, std::string_view help) {
  // family_ keeps the previous name when this one is invalid; skip_ stops the following samples
  // from landing under it.
  skip_ = !IsMetricName(name);
  if (skip_) {
    return;
  }
  family_ = name;
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  out_ += EscapeHelp(help);
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += type == Type::Counter ? " counter\n" : " gauge\n";
}

void TextWriter::head(const Labels& labels) {
  out_ += family_;
  if (labels.empty()) {
    out_ += ' ';
    return;
  }
  out_ += '{';
  // Tracks labels written, not their position, so a skipped first label leaves no stray comma.
  bool first = true;
  for (const auto& [name, value] : labels) {
    if (!IsLabelName(name)) {
      continue;
    }
    if (!first) {
      out_ += ',';
    }
    first = false;
    out_ += name;
    out_ += "=\"";
    out_ += EscapeLabelValue(value);
    out_ += '"';
  }
  out_ += "} ";
}

void TextWriter::Sample(const Labels& labels, std::int64_t value) {
  if (skip_ || family_.empty()) {
    return;
  }
  head(labels);
  // The longest 64-bit value takes 20 characters with its sign, so the conversion cannot run out
  // of room. to_chars adds no terminator; r.ptr marks the end.
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, r.ptr);
  out_ += '\n';
}

void TextWriter::Sample(const Labels& labels, std::uint64_t value) {
  if (skip_ || family_.empty()) {
    return;
  }
  head(labels);
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, r.ptr);
  out_ += '\n';
}

void TextWriter::Sample(const Labels& labels, double value) {
  if (skip_ || family_.empty()) {
    return;
  }
  head(labels);
  // Handled apart because to_chars would write "nan" and "inf", not the spellings used here.
  if (std::isnan(value)) {
    out_ += "NaN";
  } else if (std::isinf(value)) {
    out_ += value > 0 ? "+Inf" : "-Inf";
  } else {
    char buf[64];
    // Gives the shortest digits that read back as the same double, whatever the locale: 0.1 stays
    // "0.1".
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    out_.append(buf, r.ptr);
  }
  out_ += '\n';
}

}  // namespace orvel::metrics
