// The encoder must produce the standard encoder's bytes exactly: peers compare and hash them.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json/json.h"

namespace orvel::json {
namespace {

using nlohmann::json;

TEST(GoMarshalTest, Numbers) {
  struct Case {
    std::string_view name;
    json value;
    std::string want;
  };
  // Non-zero floats use fixed notation from 1e-6 up to but not including 1e21, and an exponent
  // outside that. The digits are the shortest that read back as the same double, then zeros:
  // 1.2345678901234568e20 prints as 123456789012345680000. Integers must not pass through a
  // double, which cannot hold 18446744073709551615 exactly.
  const Case cases[] = {
      {"integral float drops fraction", 1.0, "1"},
      {"large integral float", 123456789.0, "123456789"},
      {"1e21 switches to exponent", 1e21, "1e+21"},
      {"just below 1e21 stays fixed", 1e20, "100000000000000000000"},
      {"shortest digits padded, not exact expansion", 1.2345678901234568e20,
       "123456789012345680000"},
      {"1e-6 stays fixed", 1e-6, "0.000001"},
      {"below 1e-6 exponent without leading zero", 1e-7, "1e-7"},
      {"negative small", -1.5e-10, "-1.5e-10"},
      {"tiny subnormal", 5e-324, "5e-324"},
      {"largest double", 1.7976931348623157e308, "1.7976931348623157e+308"},
      {"shortest round trip", 0.1, "0.1"},
      {"sum not shortened", 0.1 + 0.2, "0.30000000000000004"},
      {"fraction", 123456.789, "123456.789"},
      {"small fixed", 0.000001234, "0.000001234"},
      {"negative zero", -0.0, "-0"},
      {"zero", 0.0, "0"},
      {"int64 max", std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
      {"int64 min", std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {"uint64 max", std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {"negative integer", -42, "-42"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = GoMarshal(c.value);
    EXPECT_EQ(got, c.want) << "got " << got << ", want " << c.want;
  }
}

TEST(GoMarshalTest, Float32UsesItsOwnShortestForm) {
  struct Case {
    std::string_view name;
    float value;
    std::string want;
  };
  // A float must not be printed as a widened double: 0.1F would then come out as
  // 0.10000000149011612. The shortest digits that identify the float itself are 0.1, and for a
  // third 0.33333334.
  const Case cases[] = {
      {"tenth", 0.1F, "0.1"},
      {"integral", 16777216.0F, "16777216"},
      {"small", 1e-7F, "1e-7"},
      {"third", 1.0F / 3.0F, "0.33333334"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // nlohmann's json stores floating-point numbers as double, which loses the width, so this test
    // goes through Value and Marshal instead of GoMarshal.
    const Result<std::string> got = Marshal(Value(c.value));
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got.value(), c.want) << "got " << got.value() << ", want " << c.want;
  }
}

TEST(GoMarshalTest, Strings) {
  struct Case {
    std::string_view name;
    std::string value;
    std::string want;
  };
  const Case cases[] = {
      {"html characters", "a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"line and paragraph separators", "x\u2028y\u2029z", R"("x\u2028y\u2029z")"},
      {"short escapes", "q\"b\\n\nr\rt\t", R"("q\"b\\n\nr\rt\t")"},
      {"other controls lowercase hex", std::string("\x01\x1f\b\f\0", 5),
       R"("\u0001\u001f\u0008\u000c\u0000")"},
      {"delete kept", "\x7f", "\"\x7f\""},
      {"valid multibyte kept", "在线é😀", "\"在线é😀\""},
      {"invalid byte", "a\xff" "b", R"("a\ufffdb")"},
      {"encoded surrogate is three bad bytes", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"truncated sequence", "\xe4\xb8", R"("\ufffd\ufffd")"},
      {"overlong", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"replacement character kept", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The library's own constructor refuses nothing here; our writer does the replacing.
    const std::string got = GoMarshal(json(c.value));
    EXPECT_EQ(got, c.want) << "got " << got << ", want " << c.want;
  }
}

TEST(GoMarshalTest, ObjectsSortKeysByBytesAndEscapeThem) {
  // The inner object is sorted as well, so "y" comes before "z". "é" begins with byte 0xc3 and
  // lands last.
  const json value = json::parse(R"({"b":1,"B":2,"a":{"z":[true,null],"y":"v"},"<k>":0,"é":3})");
  // '<' (0x3c) sorts before 'B' (0x42); keys are compared before escaping.
  EXPECT_EQ(GoMarshal(value), R"({"\u003ck\u003e":0,"B":2,"a":{"y":"v","z":[true,null]},"b":1,"é":3})");
}

// ordered_json keeps insertion order, so zeta stays ahead of alpha and the encoder must not sort
// it.
TEST(GoMarshalTest, OrderedJsonKeepsDeclaredOrder) {
  nlohmann::ordered_json record;
  record["zeta"] = 1;
  record["alpha"] = 2.5;
  EXPECT_EQ(GoMarshal(record), R"({"zeta":1,"alpha":2.5})");
}

TEST(GoMarshalTest, BinaryAsStandardBase64) {
  struct Case {
    std::string_view name;
    std::vector<std::uint8_t> bytes;
    std::string want;
  };
  // 0xfb 0xff 0xfe splits into the 6-bit groups 62, 63, 63, 62, which are +, /, /, + in the
  // standard alphabet; the URL-safe one would give - and _. One and two bytes show the padding
  // with == and =.
  const Case cases[] = {
      {"empty", {}, R"("")"},
      {"one byte", {'f'}, R"("Zg==")"},
      {"two bytes", {'f', 'o'}, R"("Zm8=")"},
      {"three bytes", {'f', 'o', 'o'}, R"("Zm9v")"},
      {"high bits use + and /", {0xfb, 0xff, 0xfe}, R"("+//+")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = GoMarshal(json::binary(c.bytes));
    EXPECT_EQ(got, c.want) << "got " << got << ", want " << c.want;
  }
}

TEST(GoMarshalTest, NonFiniteNumbersFail) {
  struct Case {
    std::string_view name;
    double value;
    std::string wantError;
  };
  const Case cases[] = {
      {"nan", std::nan(""), "json: unsupported value: NaN"},
      {"plus infinity", INFINITY, "json: unsupported value: +Inf"},
      {"minus infinity", -INFINITY, "json: unsupported value: -Inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // {1, c.value} becomes an array, as its first element is no string. The bad number thus sits
    // inside a nested value next to valid data, and the output must still be empty instead of cut
    // short.
    const json nested = {{"ok", 1}, {"bad", {1, c.value}}};
    EXPECT_EQ(GoMarshal(nested), "");
    // GoMarshal signals failure by an empty text, which no valid JSON document is; TryGoMarshal is
    // needed to learn the reason.
    const Result<std::string> r = TryGoMarshal(nested);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.wantError);
  }
}

TEST(GoMarshalTest, IndentedLayout) {
  struct Case {
    std::string_view name;
    std::string input;
    std::string want;
  };
  // Empty objects and arrays stay closed on one line, at the top as well as nested. Indentation
  // leaves the value rules alone: "<" is still escaped and 1.0 still prints as 1.
  const Case cases[] = {
      {"nested with empty object", R"({"a":[1,2],"b":{}})",
       "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {}\n}"},
      {"empty object", "{}", "{}"},
      {"empty array", "[]", "[]"},
      {"array of empty array", "[[]]", "[\n  []\n]"},
      {"deep object", R"({"x":{"y":{"z":"<"}}})",
       "{\n  \"x\": {\n    \"y\": {\n      \"z\": \"\\u003c\"\n    }\n  }\n}"},
      {"scalar", "1.0", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = GoMarshal(json::parse(c.input), 2);
    EXPECT_EQ(got, c.want) << "got " << got << ", want " << c.want;
  }
}

TEST(ParseGenericTest, NumbersBecomeFloatsAndEncodeShortest) {
  // Integers are read as doubles too, so 12345678901234567890 loses its last digits and comes back
  // as 12345678901234567000, the shortest digits padded with zeros. Code that needs exact large
  // integers must not read them this way.
  const std::optional<json> v =
      ParseGeneric(R"({"b":[1,2.50,true,null,12345678901234567890],"a":"<x>","c":-7})");
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE((*v)["b"][0].is_number_float());
  EXPECT_TRUE((*v)["b"][4].is_number_float());
  EXPECT_TRUE((*v)["c"].is_number_float());
  EXPECT_EQ(GoMarshal(*v),
            R"({"a":"\u003cx\u003e","b":[1,2.5,true,null,12345678901234567000],"c":-7})");
}

TEST(ParseGenericTest, RejectsInvalidText) {
  struct Case {
    std::string_view name;
    std::string input;
  };
  const Case cases[] = {
      {"empty", ""},
      {"trailing garbage", "{} x"},
      {"trailing comma", "[1,]"},
      {"comment", "/* c */ 1"},
      {"single quotes", "{'a':1}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ParseGeneric(c.input).has_value()) << "got a value, want none";
  }
}

TEST(ParseGenericTest, InvalidUtf8InStringsBecomesReplacement) {
  // The single byte 0xff grows into the three bytes ef bf bd, so a parsed string can be longer
  // than its input.
  const std::optional<json> v = ParseGeneric("[\"a\xff" "b\"]");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)[0].get<std::string>(), "a\xef\xbf\xbd" "b");
}

TEST(ParseGenericTest, NestingLimit) {
  // Builds arrays one inside the other: nested(2) is "[[]]".
  const auto nested = [](int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']');
  };
  // The limit is inclusive: kMaxDepth levels parse and one more is refused.
  EXPECT_TRUE(ParseGeneric(nested(kMaxDepth)).has_value());
  EXPECT_FALSE(ParseGeneric(nested(kMaxDepth + 1)).has_value());
}

}  // namespace
}  // namespace orvel::json
