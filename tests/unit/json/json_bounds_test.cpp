// Hostile documents: nesting, out-of-range numbers, negative zero, and a parsed document at the
// nesting limit handled on a small thread stack by every recursive consumer.
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <string>

#include "json/json.h"

namespace orvel::json {
namespace {

// The innermost array is empty, so nestedArrays(2) gives "[[]]". A negative depth would turn into
// a huge size in the cast, so callers pass zero or more.
std::string nestedArrays(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
}

// The scalar at the centre adds no level: nestedObjects(2) gives {"k":{"k":1}}, which is two
// levels deep.
std::string nestedObjects(int depth) {
  std::string out;
  for (int i = 0; i < depth; ++i) {
    out += "{\"k\":";
  }
  out += "1";
  out.append(static_cast<std::size_t>(depth), '}');
  return out;
}

// The limit is spelled out here while the inputs are sized from kMaxDepth, so this text has to
// follow if the limit changes.
const std::string kDepthError = "json: nesting deeper than 128 levels";

TEST(JsonBoundsTest, EveryParserRefusesHostileTextsWithoutThrowing) {
  struct Case {
    std::string name;
    std::string input;
    std::string wantErr;  // part of the error; empty: parses
  };
  // The "one level too deep" rows wrap kMaxDepth levels in an outer object that counts as one
  // more, giving kMaxDepth + 1.
  const Case cases[] = {
      {"cloud envelope nested 100000 levels in data",
       "{\"code\":0,\"message\":\"ok\",\"data\":" + nestedArrays(100000) + "}", kDepthError},
      {"deep extra key beside a valid data",
       "{\"code\":0,\"data\":{\"network_name\":\"x\"},\"extra\":" + nestedArrays(5000) + "}", kDepthError},
      {"objects one level too deep", "{\"a\":" + nestedObjects(kMaxDepth) + "}", kDepthError},
      {"objects at the limit", nestedObjects(kMaxDepth), ""},
      {"arrays one level too deep", "{\"a\":" + nestedArrays(kMaxDepth) + "}", kDepthError},
      {"brackets inside strings do not count", "{\"s\":\"" + std::string(1000, '[') + "\"}", ""},
      {"escaped quote keeps the string open", "{\"s\":\"\\\"" + std::string(1000, '{') + "\"}", ""},
      {"number overflow", "{\"forcedTransfer\":1e400}", "number overflow"},
      {"negative overflow", "{\"a\":-1e999}", "number overflow"},
      {"overflow in a management row", "{\"_type\":\"row\",\"tx_pkt\":1e400}", "number overflow"},
      {"huge but finite", "{\"code\":1e300}", ""},
      {"not json", "{WARNING: x}", "parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<nlohmann::json> generic;
    // Both results start as errors whose text matches no row, so a leftover initial value cannot
    // pass for an outcome.
    Result<JSONObject> decoded = Errorf("unset");
    Result<nlohmann::json> kept = Errorf("unset");
    JSONObject object;
    ASSERT_NO_THROW({
      generic = ParseGeneric(c.input);
      decoded = DecodeJSONObject(c.input);
      kept = ParseJson(c.input);
      object = ParseObject(c.input);
    });
    // Success needs its own branch: searching a message for an empty string finds it at position
    // 0, so the checks below would accept any error.
    if (c.wantErr.empty()) {
      EXPECT_TRUE(generic.has_value());
      EXPECT_TRUE(decoded.ok()) << "got error " << decoded.error().message();
      EXPECT_TRUE(kept.ok()) << "got error " << kept.error().message();
      EXPECT_FALSE(object.IsNone());
      continue;
    }
    // ParseGeneric and ParseObject signal failure only by an absent value; the error text is
    // checked on the two Result-returning calls.
    EXPECT_FALSE(generic.has_value()) << "got a value, want none";
    EXPECT_TRUE(object.IsNone()) << "got an object, want none";
    ASSERT_FALSE(decoded.ok()) << "got an object, want error containing " << c.wantErr;
    EXPECT_NE(decoded.error().message().find(c.wantErr), std::string::npos)
        << "got " << decoded.error().message() << ", want it to contain " << c.wantErr;
    ASSERT_FALSE(kept.ok()) << "got a value, want error containing " << c.wantErr;
    EXPECT_NE(kept.error().message().find(c.wantErr), std::string::npos)
        << "got " << kept.error().message() << ", want it to contain " << c.wantErr;
  }
}

TEST(JsonBoundsTest, DecodeArrayRefusesDeepNesting) {
  auto got = DecodeJSONArray(nestedArrays(200000));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), kDepthError);
  EXPECT_TRUE(DecodeJSONArray(nestedArrays(kMaxDepth)).ok());
}

// 18446744073709551615 is 2^64 - 1, above the int64 maximum, so it survives exactly only as an
// unsigned integer.
TEST(JsonBoundsTest, ParseJsonKeepsIntegerKinds) {
  auto got = ParseJson(R"({"a":7,"b":18446744073709551615,"c":1.5})");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_TRUE((*got)["a"].is_number_integer());
  EXPECT_TRUE((*got)["b"].is_number_unsigned());
  EXPECT_TRUE((*got)["c"].is_number_float());
}

// Parses, writes, then parses and writes again; the first output must already be a fixed point of
// that cycle.
TEST(JsonBoundsTest, EncodeOfParseIsStable) {
  struct Case {
    std::string input;
    std::string want;
  };
  // Every spelling of negative zero, such as -0.0 or -0E+2, is written as -0, while the same
  // characters inside a string stay as they are.
  const Case cases[] = {
      {"-0", "-0"},
      {"[-0]", "[-0]"},
      {"{\"a\":-0,\"b\":0}", "{\"a\":-0,\"b\":0}"},
      {"[-0.0,-0e0,-0E+2]", "[-0,-0,-0]"},
      {"[\"-0\",-0 ,-0]", "[\"-0\",-0,-0]"},
      {"[-10,-0.5,0,-1e-7]", "[-10,-0.5,0,-1e-7]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto first = ParseGeneric(c.input);
    ASSERT_TRUE(first.has_value());
    const std::string once = GoMarshal(*first);
    EXPECT_EQ(once, c.want);
    auto second = ParseGeneric(once);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(GoMarshal(*second), once) << "encode(parse(x)) changed on the second round";
    // The document model writes the same bytes.
    auto marshalled = Marshal(Value::FromJson(*first));
    ASSERT_TRUE(marshalled.ok());
    EXPECT_EQ(marshalled.value(), once);
  }
}

// Runs fn on a thread with the given stack size and waits for it.
void runOnStack(std::size_t stackBytes, const std::function<void()>& fn) {
  // A failed ASSERT leaves only this helper and the caller carries on, so callers need a result
  // that shows whether fn ran.
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, stackBytes), 0);
  pthread_t t;
  auto body = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  // The thread gets a bare pointer to fn, which stays valid because the join below comes before
  // this function returns. The const_cast only fits the void* parameter; body restores the const.
  ASSERT_EQ(pthread_create(&t, &attr, body, const_cast<std::function<void()>*>(&fn)), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

// Instrumented and unoptimised builds use several times the stack per frame; the limit is
// chosen for the optimised build that ships.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || !defined(__OPTIMIZE__)
constexpr std::size_t kSmallStack = 2 * 1024 * 1024;
#else
// With 128 levels, 128 KiB leaves at most 1 KiB of stack per level for the deepest recursion.
constexpr std::size_t kSmallStack = 128 * 1024;
#endif

TEST(JsonBoundsTest, DocumentAtTheLimitIsHandledOnASmallStack) {
  // Half arrays, half objects, with a member beside each level.
  std::string text;
  // Each pass opens two levels, an object and the array in its "a" member, so half of kMaxDepth
  // passes reach the limit exactly.
  for (int i = 0; i < kMaxDepth / 2; ++i) {
    text += "{\"n\":-0,\"s\":\"x\",\"a\":[";
  }
  for (int i = 0; i < kMaxDepth / 2; ++i) {
    text += "]}";
  }
  std::size_t encodedSize = 0;
  runOnStack(kSmallStack, [&] {
    // An early return leaves encodedSize at 0, which fails the check after the join.
    auto generic = ParseGeneric(text);
    if (!generic) {
      return;
    }
    nlohmann::json copy = *generic;  // recursive copy
    JSONObject object = ParseObject(text);
    auto marshalled = Marshal(Value(object));
    std::string dumped = copy.dump();
    std::string goText = GoMarshal(copy);
    std::string defaultText = DefaultText(Value(object));
    nlohmann::json back = object.ToJson();
    auto kept = ParseJson(text);
    encodedSize = marshalled.ok() ? marshalled.value().size() : 0;
    // Folds all outcomes into one number: the encoded size if both encoders agree on length and
    // the other consumers succeeded, otherwise 0.
    encodedSize = goText.size() == encodedSize && dumped.size() > 0 && !defaultText.empty() && back == copy &&
                          kept.ok()
                      ? encodedSize
                      : 0;
  });
  EXPECT_GT(encodedSize, text.size() / 2) << "a consumer failed on the document at the nesting limit";
}

}  // namespace
}  // namespace orvel::json
