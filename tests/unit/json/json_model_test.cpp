// The document model: parsing, every getter's conversion rule, container operations, sharing.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json/json.h"

namespace orvel::json {
namespace {

// GetBoolean appends the value only when it is a text: "yes" ends the message with yes, while a
// number, a null or a missing member leaves the bare prefix.
const std::string kBoolError = "can not cast to boolean, value : ";

// A failed parse is recorded without stopping the test, and the none object is still returned, so
// later getters then read defaults.
JSONObject mustParse(std::string_view text) {
  JSONObject o = ParseObject(text);
  EXPECT_FALSE(o.IsNone()) << "could not parse " << text;
  return o;
}

TEST(ParseObjectTest, AcceptsOnlyObjectTexts) {
  struct Case {
    std::string_view name;
    std::string input;
    bool wantNone;
    std::size_t wantSize;
  };
  // Rows that expect none also expect size 0, because Size can be called on a none object.
  const Case cases[] = {
      {"blanks around", " \n\t{\"a\":1,\"b\":[2]}\r\n ", false, 2},
      {"empty object", "{}", false, 0},
      {"array", "[1,2]", true, 0},
      {"braces but invalid", "{not json}", true, 0},
      {"trailing text after object", "{\"a\":1} x", true, 0},
      {"two objects", "{\"a\":1}{\"b\":2}", true, 0},
      {"empty", "", true, 0},
      {"only blanks", "  \n ", true, 0},
      {"number", "3", true, 0},
      {"duplicate key keeps one member", R"({"a":1,"a":2})", false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const JSONObject o = ParseObject(c.input);
    EXPECT_EQ(o.IsNone(), c.wantNone) << "got none " << o.IsNone() << ", want " << c.wantNone;
    EXPECT_EQ(o.Size(), c.wantSize) << "got size " << o.Size() << ", want " << c.wantSize;
  }
  EXPECT_EQ(ParseObject(R"({"a":1,"a":2})").GetInt64Value("a"), 2) << "the last duplicate wins";
}

TEST(ParseObjectTest, OnlyEndsAreLookedAt) {
  struct Case {
    std::string input;
    bool object;
    bool array;
  };
  // Only the first and last non-blank characters decide, so "{ x }" counts as an object although
  // it does not parse. A lone "{" fails because it cannot serve as both ends.
  const Case cases[] = {
      {"{}", true, false},     {"  { x }  ", true, false}, {"[]", false, true},
      {"\t[1]\n", false, true}, {"{]", false, false},      {"", false, false},
      {"{", false, false},      {"}", false, false},       {" ", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(IsJSONObject(c.input), c.object);
    EXPECT_EQ(IsJSONArray(c.input), c.array);
  }
}

TEST(ParseObjectTest, EveryNumberIsAFloat) {
  // 12345678901234567890 lies above the int64 maximum, yet its kind is the same as that of 3:
  // unlike ParseJson, ParseObject keeps no integer kinds.
  const JSONObject o = mustParse(R"({"i":3,"f":2.5,"big":12345678901234567890,"neg":-1})");
  for (const char* key : {"i", "f", "big", "neg"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(o.Get(key).kind(), Kind::Float64);
  }
}

TEST(DecodeTest, RecordFieldsCheckTheirKind) {
  const Result<JSONObject> notObject = DecodeJSONObject("[1]");
  ASSERT_FALSE(notObject.ok());
  EXPECT_EQ(notObject.error().message(), "not a json object");
  const Result<JSONArray> notArray = DecodeJSONArray(" {} ");
  ASSERT_FALSE(notArray.ok());
  EXPECT_EQ(notArray.error().message(), "not a json array");
  // This text has the right ends, so it is the parse itself that fails here, not the check for an
  // object.
  EXPECT_FALSE(DecodeJSONObject("{x}").ok());
  const Result<JSONArray> ok = DecodeJSONArray("[1,\"a\"]");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value().Size(), 2U);

  // As a field of a record read through nlohmann.
  const nlohmann::json record = nlohmann::json::parse(R"({"obj":{"n":3},"arr":[{"k":"v"}]})");
  // The nlohmann conversion hook builds the object, and the integer 3 of the record turns into a
  // float on the way.
  const auto obj = record.at("obj").get<JSONObject>();
  EXPECT_EQ(obj.GetString("n"), "3.000000") << "decoded numbers are floats";
  EXPECT_EQ(record.at("arr").get<JSONArray>().GetJSONObject(0).GetString("k"), "v");
  // The hook has no Result to return, so a member of the wrong kind is reported by throwing
  // std::invalid_argument.
  EXPECT_THROW(record.at("arr").get<JSONObject>(), std::invalid_argument);
  EXPECT_THROW(record.at("obj").get<JSONArray>(), std::invalid_argument);
}

// One member per row: a parsed one (json text) or one the program put in (value).
struct GetterCase {
  // A row sets either put or parsed, and put wins. With both empty the object test reads a missing
  // member. When wantBoolError is set, GetBoolean must fail with exactly that text and wantBool is
  // not looked at.
  std::string_view name;
  std::optional<Value> put;  // when empty, `parsed` is the member's JSON text
  std::string parsed;
  std::string wantString;
  std::int64_t wantInt64;
  double wantFloat64;
  bool wantBool;
  std::optional<std::string> wantBoolError;
};

// A parsed value of 3 becomes {"k":3}, so the getters see what a real document would give them; a
// put value keeps the kind the program chose.
JSONObject objectWith(const GetterCase& c) {
  if (c.put) {
    JSONObject o;
    o.Put("k", *c.put);
    return o;
  }
  if (c.parsed.empty()) {
    return JSONObject();  // missing member
  }
  return mustParse("{\"k\":" + c.parsed + "}");
}

// There is no branch for a missing element: an empty parsed text would give "[]", and the size
// check in the array test would stop on it.
JSONArray arrayWith(const GetterCase& c) {
  if (c.put) {
    return JSONArray().FluentAdd(*c.put);
  }
  const Result<JSONArray> a = DecodeJSONArray("[" + c.parsed + "]");
  EXPECT_TRUE(a.ok());
  return a.value_or(JSONArray());
}

void checkGetters(const GetterCase& c, const std::string& gotString, std::int64_t gotInt64,
                  std::int64_t gotInt, double gotFloat, const Result<bool>& gotBool) {
  EXPECT_EQ(gotString, c.wantString) << "GetString got " << gotString << ", want " << c.wantString;
  EXPECT_EQ(gotInt64, c.wantInt64) << "GetInt64Value got " << gotInt64 << ", want " << c.wantInt64;
  // GetIntValue has no column of its own; it has to agree with GetInt64Value on each row.
  EXPECT_EQ(gotInt, gotInt64) << "GetIntValue differs from GetInt64Value";
  EXPECT_DOUBLE_EQ(gotFloat, c.wantFloat64);
  if (c.wantBoolError) {
    // This ASSERT returns from the helper only, so the calling loop goes on with its next row.
    ASSERT_FALSE(gotBool.ok()) << "GetBoolean got no error, want " << *c.wantBoolError;
    EXPECT_EQ(gotBool.error().message(), *c.wantBoolError);
    EXPECT_FALSE(gotBool.value_or(false));
  } else {
    ASSERT_TRUE(gotBool.ok()) << "GetBoolean got error " << gotBool.error().message();
    EXPECT_EQ(gotBool.value(), c.wantBool);
  }
}

TEST(JSONObjectGettersTest, ConversionTable) {
  // Floats print with six decimals and convert to integers by truncation towards zero: -2.7 gives
  // -2. Texts are read as whole integers, so "+7" gives 7 but " 7" and "4.5" give 0.
  // "9223372036854775808" is one above the int64 maximum and gives 0 rather than saturating.
  // GetFloat64Value does not parse texts, so "42" reads as 0.
  const GetterCase cases[] = {
      {"parsed integral number", {}, "3", "3.000000", 3, 3, false, kBoolError},
      {"parsed fraction", {}, "2.7", "2.700000", 2, 2.7, false, kBoolError},
      {"parsed negative fraction", {}, "-2.7", "-2.700000", -2, -2.7, false, kBoolError},
      {"parsed number one is not a boolean", {}, "1", "1.000000", 1, 1, false, kBoolError},
      {"parsed text", {}, R"("在线")", "在线", 0, 0, false, kBoolError + "在线"},
      {"text integer", {}, R"("42")", "42", 42, 0, false, kBoolError + "42"},
      {"text with plus sign", {}, R"("+7")", "+7", 7, 0, false, kBoolError + "+7"},
      {"text with blank", {}, R"(" 7")", " 7", 0, 0, false, kBoolError + " 7"},
      {"text fraction", {}, R"("4.5")", "4.5", 0, 0, false, kBoolError + "4.5"},
      {"text beyond int64", {}, R"("9223372036854775808")", "9223372036854775808", 0, 0, false,
       kBoolError + "9223372036854775808"},
      {"text Y", {}, R"("Y")", "Y", 0, 0, true, {}},
      {"text T", {}, R"("T")", "T", 0, 0, true, {}},
      {"text 1", {}, R"("1")", "1", 1, 0, true, {}},
      {"text true", {}, R"("true")", "true", 0, 0, true, {}},
      {"text N", {}, R"("N")", "N", 0, 0, false, {}},
      {"text F", {}, R"("F")", "F", 0, 0, false, {}},
      {"text 0", {}, R"("0")", "0", 0, 0, false, {}},
      {"text false", {}, R"("false")", "false", 0, 0, false, {}},
      {"empty text", {}, R"("")", "", 0, 0, false, {}},
      {"text yes", {}, R"("yes")", "yes", 0, 0, false, kBoolError + "yes"},
      {"boolean true", {}, "true", "true", 0, 0, true, {}},
      {"boolean false", {}, "false", "false", 0, 0, false, {}},
      {"null", {}, "null", "", 0, 0, false, kBoolError},
      {"missing", {}, "", "", 0, 0, false, kBoolError},
      {"map", {}, R"({"a":1})", "<object>", 0, 0, false, kBoolError},
      {"list", {}, R"([1,"a",null,2.5])", "[1 a <nil> 2.5]", 0, 0, false, kBoolError},
      {"put integer", Value(42), "", "42", 42, 42, false, {}},
      {"put integer one", Value(1), "", "1", 1, 1, true, {}},
      {"put negative integer", Value(-5), "", "-5", -5, -5, false, {}},
      {"put float32", Value(0.5F), "", "0.500000", 0, 0.5, false, kBoolError},
      {"put byte", Value(std::uint8_t{7}), "", "7", 7, 0, false, kBoolError},
      {"put bytes", Value(Bytes{'1', '2'}), "", "12", 12, 0, false, kBoolError},
      {"put JSONObject", Value(JSONObject().FluentPut("a", 1)), "", "{map[a:1]}", 0, 0, false,
       kBoolError},
      {"put JSONArray", Value(JSONArray().FluentAdd("x").FluentAdd(1e21)), "", "{[x 1e+21]}", 0, 0,
       false, kBoolError},
  };
  // Kind matters for booleans: the integers 1 and 42 read as true and false without error, while a
  // parsed 1 is a float and fails. A byte 7 reads as integer 7 but as float 0.
  for (const GetterCase& c : cases) {
    SCOPED_TRACE(c.name);
    const JSONObject o = objectWith(c);
    checkGetters(c, o.GetString("k"), o.GetInt64Value("k"), o.GetIntValue("k"),
                 o.GetFloat64Value("k"), o.GetBoolean("k"));
  }
}

TEST(GettersTest, OutOfRangeFloatsSaturate) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // The "edge" literal is 2^63 - 1, which a double cannot hold; it rounds up to 2^63, one past the
  // int64 range.
  const JSONObject o = mustParse(R"({"big":1e300,"small":-1e300,"edge":9223372036854775807})");
  // The missing member gives a none array, and the first FluentAdd turns it into a real one.
  const JSONArray a = o.GetJSONArray("missing").FluentAdd(1e300).FluentAdd(-1e300);
  EXPECT_EQ(o.GetInt64Value("big"), kMax);
  EXPECT_EQ(o.GetInt64Value("small"), kMin);
  EXPECT_EQ(o.GetInt64Value("edge"), kMax) << "2^63 as a double saturates";
  EXPECT_EQ(a.GetInt64Value(0), kMax);
  EXPECT_EQ(a.GetInt64Value(1), kMin);
  // The array writes a float as its integer part, so its text saturates as well, whereas the
  // object below prints the full value.
  EXPECT_EQ(a.GetString(0), std::to_string(kMax));
  const std::string text = o.GetString("big");
  EXPECT_EQ(text.substr(0, 2), "10") << "got " << text;
  EXPECT_EQ(text.substr(text.size() - 7), ".000000") << "got " << text;
  // 1e300 has 301 digits before the point, and ".000000" adds 7 more characters, 308 in all.
  EXPECT_EQ(text.size(), 301U + 7U) << "got " << text;
}

TEST(JSONArrayGettersTest, ConversionTable) {
  // The array's rules differ: numbers read as text give the integer part, integers and other
  // kinds read as text give nothing, and texts are never parsed as numbers.
  const GetterCase cases[] = {
      {"parsed integral number", {}, "3", "3", 3, 3, false, kBoolError},
      {"parsed fraction", {}, "2.7", "2", 2, 2.7, false, kBoolError},
      {"parsed negative fraction", {}, "-2.7", "-2", -2, -2.7, false, kBoolError},
      {"text integer is not parsed", {}, R"("42")", "42", 0, 0, false, kBoolError + "42"},
      {"text Y", {}, R"("Y")", "Y", 0, 0, true, {}},
      {"text bad", {}, R"("yes")", "yes", 0, 0, false, kBoolError + "yes"},
      {"boolean", {}, "true", "", 0, 0, true, {}},
      {"null", {}, "null", "", 0, 0, false, kBoolError},
      {"map", {}, R"({"a":1})", "", 0, 0, false, kBoolError},
      {"put integer gives no text", Value(42), "", "", 42, 42, false, {}},
      {"put integer one", Value(1), "", "", 1, 1, true, {}},
      {"put float32", Value(2.5F), "", "2", 2, 2.5, false, kBoolError},
      {"put byte", Value(std::uint8_t{7}), "", "", 0, 0, false, kBoolError},
  };
  for (const GetterCase& c : cases) {
    SCOPED_TRACE(c.name);
    const JSONArray a = arrayWith(c);
    // Must hold before the getters run, since reading position 0 of an empty array throws.
    ASSERT_EQ(a.Size(), 1U);
    checkGetters(c, a.GetString(0), a.GetInt64Value(0), a.GetIntValue(0), a.GetFloat64Value(0),
                 a.GetBoolean(0));
  }
}

// GetBytes takes texts and byte strings. GetByte takes only a value stored as a byte: the integer
// 200 would fit but still reads as 0.
TEST(GettersTest, BytesAndByte) {
  JSONObject o;
  o.Put("text", "hi");
  o.Put("bytes", Bytes{0x00, 0xff});
  o.Put("byte", std::uint8_t{200});
  o.Put("int", 200);
  o.Put("float", 200.0);
  struct Case {
    std::string_view key;
    Bytes wantBytes;
    std::uint8_t wantByte;
  };
  const Case cases[] = {
      {"text", {'h', 'i'}, 0},     {"bytes", {0x00, 0xff}, 0}, {"byte", {}, 200},
      {"int", {}, 0},              {"float", {}, 0},           {"missing", {}, 0},
  };
  JSONArray a;
  // The array is filled in table order, so element i belongs to row i. The missing key adds a
  // null, which keeps the positions aligned.
  for (const Case& c : cases) {
    a.Add(o.Get(c.key));
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.key);
    EXPECT_EQ(o.GetBytes(c.key), c.wantBytes);
    EXPECT_EQ(o.GetByte(c.key), c.wantByte);
    EXPECT_EQ(a.GetBytes(i), c.wantBytes);
    EXPECT_EQ(a.GetByte(i), c.wantByte);
  }
}

TEST(GettersTest, UnixMilliDate) {
  const JSONObject o = mustParse(R"({"n":1700000000123,"t":"1000","f":"x"})");
  // 1700000000123 is far below 2^53, so it passes through a double without losing a millisecond.
  EXPECT_EQ(o.GetUnixMilliDate("n").time_since_epoch().count(), 1700000000123);
  EXPECT_EQ(o.GetUnixMilliDate("t").time_since_epoch().count(), 1000) << "object parses text";
  EXPECT_EQ(o.GetUnixMilliDate("f").time_since_epoch().count(), 0);
  EXPECT_EQ(o.GetUnixMilliDate("missing").time_since_epoch().count(), 0);

  // The fraction .9 is cut off, not rounded up to the next millisecond.
  const JSONArray a = DecodeJSONArray(R"([1700000000123.9,"1000"])").value_or(JSONArray());
  EXPECT_EQ(a.GetUnixMilliDate(0).time_since_epoch().count(), 1700000000123);
  EXPECT_EQ(a.GetUnixMilliDate(1).time_since_epoch().count(), 0) << "array does not parse text";
  EXPECT_EQ(JSONArray().FluentAdd(-5).GetUnixMilliDate(0).time_since_epoch().count(), -5);
}

TEST(GettersTest, EnvelopeExample) {
  const JSONObject o = mustParse(R"({"code":0,"data":2})");
  // A stored 0 and a missing member read the same; only ContainsKey or Get can tell them apart.
  EXPECT_EQ(o.GetInt64Value("code"), 0);
  EXPECT_EQ(o.GetInt64Value("data"), 2);
  EXPECT_EQ(o.GetInt64Value("missing"), 0);
}

// Reads and removals on a none object behave as on an empty one, except that it encodes as null.
// The first Put gives it a map of its own.
TEST(NoneObjectTest, ReadsAsEmptyAndBecomesRealOnPut) {
  JSONObject none = ParseObject("not json");
  ASSERT_TRUE(none.IsNone());
  EXPECT_TRUE(none.IsEmpty());
  EXPECT_EQ(none.Size(), 0U);
  EXPECT_FALSE(none.ContainsKey("code"));
  EXPECT_TRUE(none.Get("code").IsNull());
  EXPECT_EQ(none.GetInt64Value("code"), 0);
  EXPECT_EQ(none.GetString("message"), "");
  EXPECT_TRUE(none.GetJSONObject("data").IsNone());
  EXPECT_TRUE(none.GetJSONArray("data").IsNone());
  EXPECT_TRUE(none.Remove("x").IsNull());
  EXPECT_EQ(none.ToJsonString(), "null");
  bool called = false;
  // The assignment is also the return value, so the callback would set the flag and ask for the
  // walk to continue.
  none.ForEach([&](const std::string&, const Value&) { return called = true; });
  EXPECT_FALSE(called);

  none.Put("a", 1);
  EXPECT_FALSE(none.IsNone());
  EXPECT_EQ(none.ToJsonString(), R"({"a":1})");

  JSONArray noneArray = JSONArray::None();
  EXPECT_EQ(noneArray.Size(), 0U);
  EXPECT_EQ(noneArray.ToJsonString(), "null");
  // Positions are checked even on a none array, whereas a missing key in an object just gives a
  // null.
  EXPECT_THROW(noneArray.Get(0), std::out_of_range);
}

TEST(JSONObjectTest, NestedObjectSharesTheMap) {
  JSONObject root = mustParse(R"({"data":{"k":"v"},"s":"v","l":[1],"n":1,"b":true,"z":null})");
  JSONObject data = root.GetJSONObject("data");
  ASSERT_FALSE(data.IsNone());
  EXPECT_EQ(data.GetString("k"), "v");
  // One write goes through the handle taken earlier and one through a fresh handle; both must show
  // up in root and in data, as neither handle is a copy.
  data.Put("added", 1);
  root.GetJSONObject("data").Put("k", "changed");
  EXPECT_EQ(root.ToJsonString(),
            R"({"b":true,"data":{"added":1,"k":"changed"},"l":[1],"n":1,"s":"v","z":null})");
  EXPECT_EQ(data.GetString("k"), "changed");

  // Only objects are handed out: a list, a scalar, a null and a missing key all give none instead
  // of an error.
  for (const char* key : {"s", "l", "n", "b", "z", "missing"}) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(root.GetJSONObject(key).IsNone()) << "got an object, want none";
  }
}

TEST(JSONObjectTest, ObjectMembersAndRecords) {
  JSONObject inner;
  inner.Put("x", 1);
  JSONObject root;
  root.Put("obj", inner);
  // Put stored a handle to the same map, so this write through root also lands in inner.
  root.GetJSONObject("obj").Put("y", 2);
  EXPECT_EQ(inner.Size(), 2U) << "a JSONObject member is itself";

  nlohmann::ordered_json record;
  record["name"] = "n";
  record["id"] = 7;
  root.Put("rec", Value::Record(record));
  // A record is turned into a new object on reading, so the later Put on copy does not reach root.
  // The stored record keeps its own member order, name before id.
  JSONObject copy = root.GetJSONObject("rec");
  ASSERT_FALSE(copy.IsNone());
  EXPECT_EQ(copy.GetString("name"), "n");
  EXPECT_EQ(copy.Get("id").kind(), Kind::Float64) << "a record is re-parsed";
  copy.Put("name", "other");
  EXPECT_EQ(root.ToJsonString(), R"({"obj":{"x":1,"y":2},"rec":{"name":"n","id":7}})");

  EXPECT_TRUE(root.GetJSONObject("missing").IsNone());
  // A record can hold any JSON value; one that holds a text cannot be read as an object and gives
  // none.
  root.Put("recText", Value::Record(nlohmann::ordered_json("text")));
  EXPECT_TRUE(root.GetJSONObject("recText").IsNone());
}

TEST(JSONObjectTest, GetJSONArraySharesLists) {
  JSONObject root = mustParse(R"({"list":[1,2],"m":{}})");
  JSONArray list = root.GetJSONArray("list");
  ASSERT_FALSE(list.IsNone());
  // Replacing and appending both go through the shared list, so root sees the new element as well
  // as the changed one.
  list.Set(0, "a");
  list.Add(3);
  EXPECT_EQ(root.ToJsonString(), R"({"list":["a",2,3],"m":{}})");
  EXPECT_TRUE(root.GetJSONArray("m").IsNone());
  EXPECT_TRUE(root.GetJSONArray("missing").IsNone());

  JSONArray own;
  own.Add(1);
  root.Put("own", own);
  root.GetJSONArray("own").Add(2);
  EXPECT_EQ(own.Size(), 2U) << "a JSONArray member is itself";
}

TEST(JSONObjectTest, PutAllFillsOnlyMissingOrEmptyMembers) {
  JSONObject dst = mustParse(R"({"a":5,"b":""})");
  // The 5 in "a" counts as filled and stays, while the empty text in "b" gives way to 2.
  dst.PutAll(mustParse(R"({"a":1,"b":2})"));
  EXPECT_EQ(dst.ToJsonString(), R"({"a":5,"b":2})");

  // Null, false, zero, and empty texts, lists, maps, bytes and objects all count as empty and get
  // replaced. Only "x" and true are kept, and "new" is added because it was absent.
  JSONObject all = mustParse(
      R"({"null":null,"false":false,"zero":0,"text":"","list":[],"map":{},"keep":"x","t":true})");
  all.Put("intZero", 0);
  all.Put("bytes", Bytes{});
  all.Put("obj", JSONObject());
  JSONObject src;
  for (const char* key : {"null", "false", "zero", "text", "list", "map", "keep", "t", "intZero",
                          "bytes", "obj", "new"}) {
    src.Put(key, "filled");
  }
  // The second call passes a plain Map instead of a JSONObject and follows the same rule, so
  // "keep" stays "x".
  all.FluentPutAll(src).FluentPutAll(Map{{"keep", Value("again")}});
  EXPECT_EQ(all.ToJsonString(),
            R"({"bytes":"filled","false":"filled","intZero":"filled","keep":"x","list":"filled",)"
            R"("map":"filled","new":"filled","null":"filled","obj":"filled","t":true,)"
            R"("text":"filled","zero":"filled"})");

  JSONObject none = JSONObject::None();
  none.PutAll(src);
  EXPECT_EQ(none.Size(), src.Size());
  // Source and target are the same map here, so the merge must cope with reading what it writes;
  // the 12 members stay.
  all.PutAll(all);  // merging with itself changes nothing
  EXPECT_EQ(all.Size(), 12U);
}

TEST(JSONObjectTest, Operations) {
  JSONObject o;
  o.FluentPut("a", 1).FluentPut("b", "x").FluentPut("c", 2.0).FluentPut("d", true);
  EXPECT_EQ(o.Size(), 4U);
  EXPECT_TRUE(o.ContainsKey("a"));
  EXPECT_FALSE(o.ContainsKey("A"));

  struct ValueCase {
    std::string_view name;
    Value value;
    bool want;
  };
  // Equality needs the same kind as well as the same value: the stored integer 1 does not match
  // 1.0, nor the stored 2.0 the integer 2.
  const ValueCase values[] = {
      {"same integer", Value(1), true},   {"integer as float", Value(1.0), false},
      {"float", Value(2.0), true},        {"float as integer", Value(2), false},
      {"text", Value("x"), true},         {"boolean", Value(true), true},
      {"absent", Value("y"), false},      {"null absent", Value(), false},
      {"list never equal", Value(List{}), false},
  };
  for (const ValueCase& c : values) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(o.ContainsValue(c.value), c.want);
  }

  // Remove hands back the old value, or null if the key was absent. As gives a pointer that is
  // null for another kind, hence the check before it is read.
  const Value removed = o.Remove("b");
  ASSERT_NE(removed.As<std::string>(), nullptr);
  EXPECT_EQ(*removed.As<std::string>(), "x");
  EXPECT_TRUE(o.Remove("b").IsNull());
  o.FluentRemove("a").FluentRemove("nothing");
  EXPECT_EQ(o.ToJsonString(), R"({"c":2,"d":true})");

  std::vector<std::string> seen;
  o.ForEach([&](const std::string& name, const Value&) {
    seen.push_back(name);
    return false;
  });
  EXPECT_EQ(seen.size(), 1U) << "ForEach stops when fn returns false";
  seen.clear();
  // Removing "c" in its own callback must not make the walk skip "d", so both names are expected.
  o.ForEach([&](const std::string& name, const Value&) {
    seen.push_back(name);
    o.Remove(name);  // changing the object during the walk is allowed
    return true;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"c", "d"}));
  EXPECT_TRUE(o.IsEmpty());

  // Both handles share one map, so "x" reaches shared before FluentClear moves o to a new map;
  // that is why shared ends with one member.
  JSONObject shared = o;
  o.FluentPut("x", 1).FluentClear();
  EXPECT_TRUE(o.IsEmpty());
  EXPECT_FALSE(o.IsNone());
  EXPECT_EQ(shared.Size(), 1U) << "Clear gives a new map; other holders keep the old one";
}

TEST(JSONArrayTest, PositionalOperations) {
  JSONArray a;
  a.AddIndex(0, "x");
  // Inserting at Size() is allowed and appends.
  a.AddIndex(a.Size(), "end");
  a.AddIndex(0, "first");
  EXPECT_EQ(a.ToJsonString(), R"(["first","x","end"])");
  a.FluentSet(1, 2).FluentRemoveIndex(0);
  EXPECT_EQ(a.ToJsonString(), R"([2,"end"])");
  // The array has two elements, so 2 is the last valid insert position and 3 throws. Set,
  // RemoveIndex and the getters need an existing element and throw at 2 already.
  EXPECT_THROW(a.AddIndex(3, 1), std::out_of_range);
  EXPECT_THROW(a.Set(2, 1), std::out_of_range);
  EXPECT_THROW(a.RemoveIndex(2), std::out_of_range);
  EXPECT_THROW(a.GetString(2), std::out_of_range);

  // Removing the last element leaves a real empty list, which encodes as [] and not as null.
  JSONArray one = JSONArray().FluentAdd(1);
  one.RemoveIndex(0);
  EXPECT_TRUE(one.IsEmpty());
  EXPECT_EQ(one.ToJsonString(), "[]");
}

TEST(JSONArrayTest, EqualityNeedsTheSameKind) {
  // The parsed elements take positions 0 to 6, so the integer added next sits at 7.
  JSONArray a = DecodeJSONArray(R"([3,"3",true,null,3,[3],{"a":3}])").value_or(JSONArray());
  a.Add(3);  // an integer, unlike the parsed numbers
  struct Case {
    std::string_view name;
    Value value;
    std::int64_t wantFirst;
    std::int64_t wantLast;
  };
  // The float 3.0 is found first at 0 and last at 4, while the integer 3 is found only at 7. A
  // result of -1 means not found.
  const Case cases[] = {
      {"parsed number", Value(3.0), 0, 4},   {"integer", Value(3), 7, 7},
      {"text", Value("3"), 1, 1},            {"boolean", Value(true), 2, 2},
      {"null", Value(), 3, 3},               {"float32 differs from float64", Value(3.0F), -1, -1},
      {"list never equal", Value(List{Value(3.0)}), -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(a.IndexOf(c.value), c.wantFirst);
    EXPECT_EQ(a.LastIndexOf(c.value), c.wantLast);
    EXPECT_EQ(a.Contains(c.value), c.wantFirst >= 0);
  }

  a.Remove(3);  // only the integer
  EXPECT_EQ(a.Size(), 7U);
  // Only the first 3.0, at position 0, goes; the one further back stays. Removing an absent value
  // changes nothing.
  a.FluentRemove(3.0).FluentRemove("absent");
  EXPECT_EQ(a.ToJsonString(), R"(["3",true,null,3,[3],{"a":3}])");
  // One 3.0 is left at this point, so the second 3.0 in the list finds nothing and is ignored.
  a.RemoveAll(List{Value(3.0), Value("3"), Value(3.0)});  // one occurrence each
  EXPECT_EQ(a.ToJsonString(), R"([true,null,[3],{"a":3}])");
  // True and null go, but [3] and {"a":3} stay, because lists and maps do not compare equal even
  // to themselves.
  a.FluentRemoveAll(a.ToArray());  // removing its own elements is safe
  EXPECT_EQ(a.ToJsonString(), R"([[3],{"a":3}])");
}

TEST(JSONArrayTest, AddAllClearAndFluentChain) {
  JSONArray a;
  // In FluentAddIndex the position comes first and the value second, so this puts a 0 in front.
  a.FluentAdd(1).FluentAddAll(List{Value("a"), Value(true)}).FluentAddIndex(0, 0);
  JSONArray b = JSONArray().FluentAddAll(a).FluentAddAll(a);
  EXPECT_EQ(b.ToJsonString(), R"([0,1,"a",true,0,1,"a",true])");
  // Adding an array to itself must append just the eight elements it held at the start, which
  // gives 16.
  b.AddAll(b);
  EXPECT_EQ(b.Size(), 16U);
  b.FluentClear().FluentAdd("only");
  EXPECT_EQ(b.ToJsonString(), R"(["only"])");
  // Clearing leaves room for at least 16 elements, even on an array that never held one.
  EXPECT_GE(JSONArray().FluentClear().RawList()->capacity(), 16U);
}

TEST(JSONArrayTest, NestedGetters) {
  JSONArray own = JSONArray().FluentAdd(1);
  JSONObject obj = JSONObject().FluentPut("k", "v");
  JSONArray a = DecodeJSONArray(R"([{"m":1},[1,2],"s",null])").value_or(JSONArray());
  // The parsed text fills positions 0 to 3, so own lands at 4 and obj at 5.
  a.Add(own);
  a.Add(obj);

  JSONObject m = a.GetJSONObject(0);
  ASSERT_FALSE(m.IsNone());
  m.Put("m", 2);
  EXPECT_EQ(a.GetJSONObject(0).GetInt64Value("m"), 2) << "a map element is shared";
  // This differs from JSONObject::GetJSONArray, which does hand out a plain list; here only an
  // element stored as a JSONArray is returned.
  EXPECT_TRUE(a.GetJSONArray(1).IsNone()) << "a plain list element is not wrapped";
  EXPECT_TRUE(a.GetJSONObject(1).IsNone());
  EXPECT_TRUE(a.GetJSONObject(2).IsNone());
  EXPECT_TRUE(a.GetJSONArray(3).IsNone());
  a.GetJSONArray(4).Add(2);
  EXPECT_EQ(own.Size(), 2U) << "a JSONArray element is itself";
  a.GetJSONObject(5).Put("k2", 1);
  EXPECT_EQ(obj.Size(), 2U) << "a JSONObject element is itself";

  std::vector<std::pair<std::size_t, bool>> seen;
  // Elements that are not objects are visited too and arrive as none. The callback returns false
  // at 4, after that element was recorded, so five entries are seen and 5 is not reached.
  a.ForEach([&](std::size_t i, const JSONObject& e) {
    seen.emplace_back(i, e.IsNone());
    return i < 4;
  });
  const std::vector<std::pair<std::size_t, bool>> want = {
      {0, false}, {1, true}, {2, true}, {3, true}, {4, true}};
  EXPECT_EQ(seen, want);
  seen.clear();
  a.ForEach([&](std::size_t i, const JSONObject& e) {
    seen.emplace_back(i, e.IsNone());
    return true;
  });
  EXPECT_EQ(seen.back(), (std::pair<std::size_t, bool>{5, false}));
}

TEST(EncodingTest, DocumentsEncodeLikeTheStandardEncoder) {
  nlohmann::ordered_json record;
  record["z"] = 1;
  record["a"] = "<b>";
  JSONObject o = mustParse(R"({"n":3,"f":0.5,"s":"a&b","l":[1.0,{"y":1,"x":2}]})");
  o.Put("i", 7);
  o.Put("f32", 0.1F);
  o.Put("bytes", Bytes{'h', 'i'});
  // The none object inside the array is written as null, and the array still has two elements.
  o.Put("arr", JSONArray().FluentAdd(1).FluentAdd(JSONObject::None()));
  o.Put("rec", Value::Record(record));
  o.Put("big", std::numeric_limits<std::uint64_t>::max());
  const std::string want =
      R"({"arr":[1,null],"big":18446744073709551615,"bytes":"aGk=","f":0.5,"f32":0.1,"i":7,)"
      R"("l":[1,{"x":2,"y":1}],"n":3,"rec":{"z":1,"a":"\u003cb\u003e"},"s":"a\u0026b"})";
  EXPECT_EQ(o.ToJsonString(), want);
  EXPECT_EQ(o.ToJsonBytes(), want);
  EXPECT_EQ(ToJSONBytes(o), want);
  // The expected text is parsed into an ordered_json because a sorted type would move the record's
  // a before z.
  EXPECT_EQ(Marshal(o, 2).value_or(""), GoMarshal(nlohmann::ordered_json::parse(want), 2));
}

TEST(EncodingTest, UnencodableValueGivesEmptyAndReportsOnStderr) {
  JSONObject o;
  // JSON has no form for NaN. ToJsonString has no error to return, so the caller gets an empty
  // text and the reason goes to stderr.
  o.Put("x", std::nan(""));
  // Capturing has to start before the encode call and end right after it, or the message would be
  // missed.
  testing::internal::CaptureStderr();
  const std::string got = o.ToJsonString();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(got, "");
  EXPECT_NE(err.find("json: unsupported value: NaN"), std::string::npos) << "stderr: " << err;
}

TEST(EncodingTest, ToJsonForInterop) {
  JSONObject o = mustParse(R"({"n":3})");
  o.Put("i", 7);
  o.Put("f32", 0.1F);
  const nlohmann::json j = o.ToJson();
  // Kinds survive the step to nlohmann: the parsed 3 stays a float and the put 7 stays an integer.
  EXPECT_TRUE(j["n"].is_number_float());
  EXPECT_TRUE(j["i"].is_number_integer());
  // nlohmann holds floats as doubles, so the float32 has to arrive as the double 0.1; plain
  // widening would show up as 0.10000000149011612.
  EXPECT_EQ(GoMarshal(j), R"({"f32":0.1,"i":7,"n":3})");
  const JSONObject back = JSONObject::FromJson(j);
  // ParseObject would have made this 7 a float.
  EXPECT_EQ(back.Get("i").kind(), Kind::Int64) << "FromJson keeps integer kinds";
  EXPECT_TRUE(JSONObject::FromJson(nlohmann::json::array()).IsNone());
  // The implicit conversion goes through the library hook and must build the same value as ToJson.
  nlohmann::json viaHook = o;
  EXPECT_EQ(viaHook, j);
}

}  // namespace
}  // namespace orvel::json
