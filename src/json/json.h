#pragma once
// The JSON document model: `JSONObject` and `JSONArray` over generic values, with forgiving
// typed getters that never fail on a missing member, plus a writer that produces exactly the
// bytes of the standard compact encoding other peers and checksums expect.
//
// Sharing: containers are reference types. Copying a JSONObject/JSONArray, or getting a nested
// object or list through GetJSONObject/GetJSONArray, shares the underlying map or list, so
// changes through one handle are seen through the others. Not safe for concurrent mutation;
// guard a shared document with a lock of its own.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "util/result.h"

namespace orvel::json {

class Value;
class JSONObject;
class JSONArray;

using Bytes = std::vector<std::uint8_t>;
using Map = std::map<std::string, Value, std::less<>>;
using List = std::vector<Value>;
using UnixMilli = std::chrono::sys_time<std::chrono::milliseconds>;

// The kind of a generic value. Parsing yields Null, Bool, Float64, Text, List and Map only
// (every JSON number becomes Float64); the other kinds come from values the program puts in.
enum class Kind {
  Null,
  Bool,
  Float64,
  Float32,
  Int64,
  Uint64,  // unsigned values above INT64_MAX; encoded as decimal, otherwise "any other value"
  Byte,    // an 8-bit unsigned value (GetByte)
  Text,
  Bytes,   // a byte string, encoded as standard Base64
  List,    // a plain list (as parsed)
  Map,     // a plain map (as parsed)
  Object,  // a JSONObject put in by the program
  Array,   // a JSONArray put in by the program
  Record,  // a record already turned into JSON; members keep their declared order
};

// A JSON object. A "none" object (IsNone) is what ParseObject returns on failure: it reads as
// an empty object, encodes as null, and gets a fresh map on the first Put/PutAll/Clear.
class JSONObject {
 public:
  // An empty object with its own map.
  JSONObject();
  explicit JSONObject(std::shared_ptr<Map> map);
  static JSONObject None();
  // Converts a parsed or built nlohmann value; none unless it is an object. Numbers keep their
  // kind (integers stay Int64).
  static JSONObject FromJson(const nlohmann::json& value);

  bool IsNone() const;
  // The map itself; null for a none object.
  const std::shared_ptr<Map>& RawMap() const { return map_; }

  std::size_t Size() const;
  bool IsEmpty() const;
  bool ContainsKey(std::string_view key) const;
  // True when some member is a scalar of the same kind equal to `value`.
  bool ContainsValue(const Value& value) const;

  Value Get(std::string_view key) const;
  std::string GetString(std::string_view key) const;
  std::int64_t GetInt64Value(std::string_view key) const;
  std::int64_t GetIntValue(std::string_view key) const;
  double GetFloat64Value(std::string_view key) const;
  // false beside an error for anything that is not a recognised boolean spelling.
  Result<bool> GetBoolean(std::string_view key) const;
  Bytes GetBytes(std::string_view key) const;
  std::uint8_t GetByte(std::string_view key) const;
  // Shares a nested map; a record is encoded and re-parsed into a separate object; none else.
  JSONObject GetJSONObject(std::string_view key) const;
  // Shares a nested list; none unless the member is a list or a JSONArray.
  JSONArray GetJSONArray(std::string_view key) const;
  UnixMilli GetUnixMilliDate(std::string_view key) const;

  void Put(std::string key, Value value);
  // Fills members that are missing or hold an empty value (null, false, 0, "", empty list,
  // map or bytes); non-empty members are kept.
  void PutAll(const Map& values);
  void PutAll(const JSONObject& values);
  // The former value, null when missing.
  Value Remove(std::string_view key);
  void Clear();
  // Calls fn for each member (in name order here) until it returns false. fn may change
  // the object; the walk goes over the members present when it started.
  void ForEach(const std::function<bool(const std::string&, const Value&)>& fn) const;

  std::string ToJsonString() const;
  std::string ToJsonBytes() const;
  // For interop with code built on nlohmann::json (32-bit floats become their shortest
  // decimal as a double; a none object becomes null).
  nlohmann::json ToJson() const;

  JSONObject& FluentPut(std::string key, Value value);
  JSONObject& FluentPutAll(const Map& values);
  JSONObject& FluentPutAll(const JSONObject& values);
  JSONObject& FluentRemove(std::string_view key);
  JSONObject& FluentClear();

 private:
  std::shared_ptr<Map> map_;
};

// A JSON array. Positions run from 0; a position outside 0..Size()-1 (0..Size() for
// AddIndex) is a programming error and throws std::out_of_range. A "none" array (IsNone)
// reads as empty and encodes as null.
class JSONArray {
 public:
  // An empty array with room for 16 elements.
  JSONArray();
  explicit JSONArray(std::shared_ptr<List> list);
  static JSONArray None();
  // Converts an nlohmann value; none unless it is an array.
  static JSONArray FromJson(const nlohmann::json& value);

  bool IsNone() const;
  const std::shared_ptr<List>& RawList() const { return list_; }

  std::size_t Size() const;
  bool IsEmpty() const;
  const List& ToArray() const;

  void Add(Value value);
  void AddAll(const List& values);
  void AddAll(const JSONArray& values);
  void AddIndex(std::size_t i, Value value);
  void Set(std::size_t i, Value value);
  void RemoveIndex(std::size_t i);
  // Removes the first scalar of the same kind equal to `value`; nothing when absent.
  void Remove(const Value& value);
  void RemoveAll(const List& values);
  bool Contains(const Value& value) const;
  std::int64_t IndexOf(const Value& value) const;
  std::int64_t LastIndexOf(const Value& value) const;
  void Clear();

  Value Get(std::size_t i) const;
  std::string GetString(std::size_t i) const;
  std::int64_t GetInt64Value(std::size_t i) const;
  std::int64_t GetIntValue(std::size_t i) const;
  double GetFloat64Value(std::size_t i) const;
  Result<bool> GetBoolean(std::size_t i) const;
  Bytes GetBytes(std::size_t i) const;
  std::uint8_t GetByte(std::size_t i) const;
  UnixMilli GetUnixMilliDate(std::size_t i) const;
  // A map element shared as an object, a JSONObject element itself; none otherwise.
  JSONObject GetJSONObject(std::size_t i) const;
  // Only a JSONArray element; a plain (parsed) list element gives none.
  JSONArray GetJSONArray(std::size_t i) const;
  // Calls fn(position, element as object or none) in order until it returns false.
  void ForEach(const std::function<bool(std::size_t, const JSONObject&)>& fn) const;

  std::string ToJsonString() const;
  std::string ToJsonBytes() const;
  nlohmann::json ToJson() const;

  JSONArray& FluentAdd(Value value);
  JSONArray& FluentAddAll(const List& values);
  JSONArray& FluentAddAll(const JSONArray& values);
  JSONArray& FluentAddIndex(std::size_t i, Value value);
  JSONArray& FluentSet(std::size_t i, Value value);
  JSONArray& FluentRemove(const Value& value);
  JSONArray& FluentRemoveAll(const List& values);
  JSONArray& FluentRemoveIndex(std::size_t i);
  JSONArray& FluentClear();

 private:
  const List& listOrEmpty() const;
  List& mutableList();
  std::shared_ptr<List> list_;
};

// A generic value. Containers are held by shared pointer, so copies share them.
class Value {
 public:
  using Storage = std::variant<std::monostate, bool, double, float, std::int64_t, std::uint64_t,
                               std::uint8_t, std::string, Bytes, std::shared_ptr<List>,
                               std::shared_ptr<Map>, JSONObject, JSONArray, nlohmann::ordered_json>;

  Value() = default;
  Value(std::nullptr_t) {}                                      // NOLINT
  Value(bool v) : v_(v) {}                                      // NOLINT
  Value(double v) : v_(v) {}                                    // NOLINT
  Value(float v) : v_(v) {}                                     // NOLINT
  Value(std::uint8_t v) : v_(v) {}                              // NOLINT
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, std::uint8_t>)
  Value(T v) {                                                  // NOLINT
    if constexpr (std::is_unsigned_v<T>) {
      if (static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(INT64_MAX)) {
        v_ = static_cast<std::uint64_t>(v);
        return;
      }
    }
    v_ = static_cast<std::int64_t>(v);
  }
  Value(const char* v) : v_(std::string(v)) {}                  // NOLINT
  Value(std::string v) : v_(std::move(v)) {}                    // NOLINT
  Value(std::string_view v) : v_(std::string(v)) {}             // NOLINT
  Value(Bytes v) : v_(std::move(v)) {}                          // NOLINT
  Value(List v) : v_(std::make_shared<List>(std::move(v))) {}   // NOLINT
  Value(Map v) : v_(std::make_shared<Map>(std::move(v))) {}     // NOLINT
  Value(JSONObject v) : v_(std::move(v)) {}                     // NOLINT
  Value(JSONArray v) : v_(std::move(v)) {}                      // NOLINT

  // A record (for example a struct with to_json) written in its members' declared order.
  static Value Record(nlohmann::ordered_json record);
  // Converts an nlohmann value into generic values; numbers keep their kind.
  static Value FromJson(const nlohmann::json& value);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return kind() == Kind::Null; }
  template <class T>
  const T* As() const {
    return std::get_if<T>(&v_);
  }
  const Storage& storage() const { return v_; }
  nlohmann::json ToJson() const;

 private:
  Storage v_;
};

// True when a and b are scalars (null, boolean, number, text) of the same kind and equal.
bool SameScalar(const Value& a, const Value& b);

// The default text form of a value: lists as [a b], maps as map[k:v], null as <nil>, floats
// in shortest form; a record as its compact encoding.
std::string DefaultText(const Value& value);

// After trimming white space at both ends: non-empty, starts with '{' and ends with '}'.
bool IsJSONObject(std::string_view bytes);
// The same with '[' and ']'.
bool IsJSONArray(std::string_view bytes);
// The object in `bytes`, or none when it is not an object text or not valid JSON.
JSONObject ParseObject(std::string_view bytes);
// Decoding a record field typed as object/array: "not a json object" / "not a json array"
// when the text's ends do not fit, otherwise the parser's error for invalid JSON.
Result<JSONObject> DecodeJSONObject(std::string_view bytes);
Result<JSONArray> DecodeJSONArray(std::string_view bytes);

// Deepest nesting of arrays and objects that any parse of outside data accepts. Every consumer
// of a parsed document (copies, the model, the encoders, dumps, DefaultText) recurses once per
// level, the hungriest at about 400 bytes a level in an optimised build, so the bound is what
// keeps a hostile document from overflowing a thread's stack: 128 levels need about 56 KB,
// half of the 128 KB stack of the smallest systems we run on (musl), and no document of this
// system nests more than a handful of levels.
inline constexpr int kMaxDepth = 128;

// The error "json: nesting deeper than 128 levels" when arrays and objects in `text` nest
// deeper than maxDepth; none otherwise. Counts brackets outside strings only, before anything
// is built, so it is cheap on any input.
Error CheckDepth(std::string_view text, int maxDepth = kMaxDepth);

// Parses outside JSON into an nlohmann value with its number kinds kept (integers stay
// integers). Nesting deeper than kMaxDepth, numbers out of range (1e400) and malformed text are
// errors, never exceptions.
Result<nlohmann::json> ParseJson(std::string_view text);

// Parses any JSON text the way a generic decoder does: every number becomes a double, invalid
// UTF-8 inside strings becomes U+FFFD, "-0" reads as negative zero. nullopt when the text is not
// valid JSON, nests deeper than kMaxDepth or holds a number out of range.
std::optional<nlohmann::json> ParseGeneric(std::string_view bytes);

// The compact encoding of `value`; empty after writing the error to standard error when it
// cannot be encoded (NaN or infinite numbers).
std::string ToJSONBytes(const Value& value);

// The standard encoder's bytes: object keys in ascending byte order (ordered_json keeps its
// insertion order, for records), integral floats without fraction, shortest round-trip
// floats, <>& and U+2028/2029 escaped, invalid UTF-8 as \ufffd, binary as Base64.
// indent 0 is the compact form; indent n > 0 puts each member on its own line indented by
// n blanks per level with ": " after names. Empty on failure (NaN or infinity).
std::string GoMarshal(const nlohmann::json& value, int indent = 0);
std::string GoMarshal(const nlohmann::ordered_json& value, int indent = 0);
// The same with the failure as an error ("json: unsupported value: NaN").
Result<std::string> TryGoMarshal(const nlohmann::json& value, int indent = 0);
Result<std::string> TryGoMarshal(const nlohmann::ordered_json& value, int indent = 0);
// The same encoding for a document of this model.
Result<std::string> Marshal(const Value& value, int indent = 0);

// nlohmann hooks so records can hold these types as fields. from_json throws
// std::invalid_argument("not a json object"/"not a json array") for the wrong kind.
void to_json(nlohmann::json& out, const JSONObject& value);
void from_json(const nlohmann::json& in, JSONObject& value);
void to_json(nlohmann::json& out, const JSONArray& value);
void from_json(const nlohmann::json& in, JSONArray& value);

}  // namespace orvel::json
