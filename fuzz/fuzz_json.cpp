// The JSON model: parse, every getter, the encoder round trip (encode(parse(x)) is stable).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/json.h"

using namespace orvel::json;
using orvel::Result;

namespace {

// Aborting is what makes the fuzzer record the input as a failure; a plain return would pass
// unnoticed.
void check(bool ok, const char* what) {
  if (!ok) {
    __builtin_printf("invariant broken: %s\n", what);
    std::abort();
  }
}

// Calls every getter on every key regardless of the value's real type, so the conversions of
// mismatched types run as well.
void touchGetters(const JSONObject& o) {
  o.ForEach([&](const std::string& key, const Value&) {
    (void)o.GetString(key);
    (void)o.GetInt64Value(key);
    (void)o.GetFloat64Value(key);
    (void)o.GetBoolean(key);
    (void)o.GetBytes(key);
    (void)o.GetByte(key);
    (void)o.GetUnixMilliDate(key);
    JSONObject inner = o.GetJSONObject(key);
    JSONArray list = o.GetJSONArray(key);
    // Only the first 8 elements are read, which keeps inputs with long arrays fast.
    for (std::size_t i = 0; i < list.Size() && i < 8; ++i) {
      (void)list.GetString(i);
      (void)list.GetInt64Value(i);
      (void)list.GetBoolean(i);
      (void)list.GetJSONObject(i);
    }
    (void)DefaultText(o.Get(key));
    return true;
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)CheckDepth(text);
  (void)ParseJson(text);
  (void)DecodeJSONArray(text);
  JSONObject object = ParseObject(text);
  touchGetters(object);
  (void)object.ToJsonString();

  std::optional<nlohmann::json> generic = ParseGeneric(text);
  // Text that does not parse has no encoding to compare, so the run ends here as a normal result.
  if (!generic) {
    return 0;
  }
  // The first encoding is the reference, not the input: the input may differ in spacing or escapes
  // and still mean the same document.
  Result<std::string> once = TryGoMarshal(*generic);
  check(once.ok(), "a parsed document encodes");
  std::optional<nlohmann::json> again = ParseGeneric(once.value());
  check(again.has_value(), "the encoding parses");
  Result<std::string> twice = TryGoMarshal(*again);
  check(twice.ok() && twice.value() == once.value(), "encode(parse(x)) is stable");
  // Takes the same document through the Value model. Both writers must give identical bytes, so a
  // change to one has to be made in the other.
  Result<std::string> model = Marshal(Value::FromJson(*generic));
  check(model.ok() && model.value() == once.value(), "the model encodes like the nlohmann writer");
  (void)GoMarshal(*generic, 2);
  return 0;
}
