// Generic values, JSONObject and JSONArray with their forgiving getters.
#include <charconv>
#include <cmath>
#include <stdexcept>

#include "json/internal.h"
#include "json/json.h"

namespace orvel::json {
namespace {

// Models JSON data as tagged values, with map-like and list-like containers over them.
// Value::FromJson and Value::ToJson convert whole trees from and to nlohmann trees, while
// DefaultText renders a value as plain text. Both containers keep their contents behind a shared
// pointer; a null pointer is the None state, which reads as empty and gets a fresh container on
// insertion. Typed getters fetch a Value through Get and hand it to conversion helpers that mostly
// answer unsuitable kinds with a default. An absent object key reads as a null Value, whereas an
// array position out of range throws.
const std::string kBoolError = "can not cast to boolean, value : ";

bool isFloat(const Value& v) { return v.kind() == Kind::Float64 || v.kind() == Kind::Float32; }

// Call this only when isFloat(v) holds: any other kind makes both As calls return null, and the
// second result is dereferenced unchecked.
double floatOf(const Value& v) {
  if (const double* d = v.As<double>()) {
    return *d;
  }
  return static_cast<double>(*v.As<float>());
}

std::string nonFiniteText(double f) {
  // NaN has to be tested first, because f > 0 is false for it and it would come out as "-Inf".
  if (std::isnan(f)) {
    return "NaN";
  }
  return f > 0 ? "+Inf" : "-Inf";
}

// %v of a float: shortest digits, scientific below 1e-4 and from 1e21 on.
std::string floatDefaultText(double f, bool is32) {
  if (!std::isfinite(f)) {
    return nonFiniteText(f);
  }
  const internal::ShortestDigits d = internal::Shortest(f, is32);
  // Zero is kept out of the exponent test so that it always prints in fixed notation. Otherwise
  // 1e20 stays fixed, while 1e21 and 0.00001 (exponent -5) turn scientific.
  if (f != 0 && (d.exponent < -4 || d.exponent >= 21)) {
    return internal::ScientificNotation(d);
  }
  return internal::FixedNotation(d);
}

// %f: fixed notation with six decimals.
std::string sixDecimals(double f) {
  if (!std::isfinite(f)) {
    return nonFiniteText(f);
  }
  // The longest finite double needs 309 integer digits, a sign, a point and six decimals, 317
  // characters in all, so to_chars cannot run out of room and r.ec needs no check.
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed, 6);
  return std::string(buf, r.ptr);
}

// Go's strconv.ParseInt(s, 10, 64): optional sign, decimal digits, in range.
std::int64_t parseDecimalOrZero(std::string_view s) {
  // from_chars accepts a leading '-' but no '+', so the plus is removed by hand. A second sign
  // must be refused here, or "+-5" would be read as -5.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
      return 0;
    }
  }
  std::int64_t out = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole text has to be consumed: "12a" stops at the 'a' and gives 0, as do empty text and
  // 9223372036854775808, which is one past the int64 maximum.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || s.empty()) {
    return 0;
  }
  return out;
}

// Elements are separated by a space and not quoted, so the text can't be parsed back: a list of
// "a" and "b" and a list holding only "a b" both give [a b].
std::string joinDefault(const List& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) {
      out += ' ';
    }
    out += DefaultText(list[i]);
  }
  return out + "]";
}

// Gives text such as map[a:1 b:2], in the map's own iteration order. Nested values go back through
// DefaultText, which calls this function again for inner maps.
std::string mapDefault(const Map& map) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [name, v] : map) {
    if (!first) {
      out += ' ';
    }
    first = false;
    out += name + ":" + DefaultText(v);
  }
  return out + "]";
}

// Decides for PutAll whether a stored member may be overwritten: null, false, zero, empty text and
// empty containers count as empty. NaN doesn't, since it compares unequal to 0.
bool isEmptyValue(const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      return true;
    case Kind::Bool:
      return !*v.As<bool>();
    case Kind::Float64:
    case Kind::Float32:
      return floatOf(v) == 0;
    case Kind::Int64:
      return *v.As<std::int64_t>() == 0;
    case Kind::Uint64:
      return *v.As<std::uint64_t>() == 0;
    case Kind::Byte:
      return *v.As<std::uint8_t>() == 0;
    case Kind::Text:
      return v.As<std::string>()->empty();
    case Kind::Bytes:
      return v.As<Bytes>()->empty();
    case Kind::List:
      return (*v.As<std::shared_ptr<List>>())->empty();
    case Kind::Map:
      return (*v.As<std::shared_ptr<Map>>())->empty();
    case Kind::Object:
      return v.As<JSONObject>()->IsEmpty();
    case Kind::Array:
      return v.As<JSONArray>()->IsEmpty();
    case Kind::Record:
      // nlohmann's empty() is true for null and for arrays or objects without elements; a scalar
      // record is never empty, even one holding an empty string.
      return v.As<nlohmann::ordered_json>()->empty();
  }
  return false;
}

// Getters shared by both containers.

double float64Of(const Value& v) {
  if (isFloat(v)) {
    return floatOf(v);
  }
  if (const auto* i = v.As<std::int64_t>()) {
    return static_cast<double>(*i);
  }
  return 0;
}

// Accepts Bool, Int64 and a fixed set of case-sensitive words. For Int64 only 1 is true, and 2 is
// false without an error; "True" is an error because it matches no word. Null and the remaining
// kinds, floats included, are errors too.
Result<bool> booleanOf(const Value& v) {
  if (const bool* b = v.As<bool>()) {
    return *b;
  }
  if (const auto* i = v.As<std::int64_t>()) {
    return *i == 1;
  }
  if (const auto* s = v.As<std::string>()) {
    // Empty text counts as false and must be caught before the word lists, which would let it fall
    // through to the error.
    if (s->empty()) {
      return false;
    }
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

Bytes bytesOf(const Value& v) {
  if (const auto* s = v.As<std::string>()) {
    return Bytes(s->begin(), s->end());
  }
  if (const auto* b = v.As<Bytes>()) {
    return *b;
  }
  return {};
}

std::uint8_t byteOf(const Value& v) {
  const auto* b = v.As<std::uint8_t>();
  return b ? *b : 0;
}

// The array's integer rule; also the object's before it falls back to the text.
std::optional<std::int64_t> numberAsInt64(const Value& v) {
  if (isFloat(v)) {
    return internal::TruncToInt64(floatOf(v));
  }
  if (const auto* i = v.As<std::int64_t>()) {
    return *i;
  }
  // An empty optional, not 0, lets the callers differ: JSONArray turns it into 0, while JSONObject
  // goes on to parse the member's text.
  return std::nullopt;
}

// For a Map value the result holds the same map pointer, so writes through it reach the map inside
// v. Kinds other than Map and JSONObject give None.
JSONObject objectOf(const Value& v) {
  if (const auto* m = v.As<std::shared_ptr<Map>>()) {
    return JSONObject(*m);
  }
  if (const auto* o = v.As<JSONObject>()) {
    return *o;
  }
  return JSONObject::None();
}

UnixMilli millisAfterEpoch(std::int64_t ms) { return UnixMilli(std::chrono::milliseconds(ms)); }

// Returns a reference to one static map, so that expressions choosing between a real map and an
// empty one need no copy.
const Map& emptyMap() {
  static const Map kEmpty;
  return kEmpty;
}

}  // namespace

// ---- Value ----

Value Value::Record(nlohmann::ordered_json record) {
  Value v;
  v.v_ = std::move(record);
  return v;
}

// Converts depth first, one call per nesting level. Inner objects and arrays become plain Map and
// List values, not JSONObject or JSONArray, and a discarded parse result becomes null.
Value Value::FromJson(const nlohmann::json& value) {
  using nlohmann::detail::value_t;
  switch (value.type()) {
    case value_t::null:
    case value_t::discarded:
      return Value();
    case value_t::boolean:
      return Value(value.get<bool>());
    case value_t::number_integer:
      return Value(value.get<std::int64_t>());
    case value_t::number_unsigned:
      return Value(value.get<std::uint64_t>());
    case value_t::number_float:
      return Value(value.get<double>());
    case value_t::string:
      return Value(value.get<std::string>());
    case value_t::binary:
      return Value(Bytes(value.get_binary().begin(), value.get_binary().end()));
    case value_t::array: {
      List list;
      list.reserve(value.size());
      for (const auto& e : value) {
        list.push_back(FromJson(e));
      }
      return Value(std::move(list));
    }
    case value_t::object: {
      Map map;
      for (auto it = value.begin(); it != value.end(); ++it) {
        map.emplace(it.key(), FromJson(it.value()));
      }
      return Value(std::move(map));
    }
  }
  return Value();
}

// The trip back through FromJson doesn't restore every kind: a Byte is written as an unsigned
// number and returns as Uint64, and a Float32 returns as Float64.
nlohmann::json Value::ToJson() const {
  switch (kind()) {
    case Kind::Null:
      return nullptr;
    case Kind::Bool:
      return *As<bool>();
    case Kind::Float64:
      return *As<double>();
    case Kind::Float32: {
      const float f = *As<float>();
      // Only finite floats go through the decimal text; NaN and infinities are widened directly.
      // For a finite 0.1f, plain widening would yield 0.10000000149011612 where the text route
      // yields 0.1.
      if (!std::isfinite(f)) {
        return static_cast<double>(f);
      }
      // The double nearest to the float's shortest decimal, so it prints the same.
      return std::strtod(internal::ScientificNotation(internal::Shortest(f, true)).c_str(), nullptr);
    }
    case Kind::Int64:
      return *As<std::int64_t>();
    case Kind::Uint64:
      return *As<std::uint64_t>();
    case Kind::Byte:
      return static_cast<std::uint64_t>(*As<std::uint8_t>());
    case Kind::Text:
      return *As<std::string>();
    case Kind::Bytes:
      return nlohmann::json::binary(*As<Bytes>());
    case Kind::List: {
      // Starting from an explicit array makes an empty list encode as []; a default-constructed
      // json would stay null when nothing is pushed.
      nlohmann::json out = nlohmann::json::array();
      for (const Value& e : **As<std::shared_ptr<List>>()) {
        out.push_back(e.ToJson());
      }
      return out;
    }
    case Kind::Map: {
      nlohmann::json out = nlohmann::json::object();
      // The double dereference goes through As and then the shared pointer, so a Map value must
      // never hold a null pointer. The None state exists only in JSONObject and JSONArray.
      for (const auto& [name, e] : **As<std::shared_ptr<Map>>()) {
        out[name] = e.ToJson();
      }
      return out;
    }
    case Kind::Object:
      return As<JSONObject>()->ToJson();
    case Kind::Array:
      return As<JSONArray>()->ToJson();
    case Kind::Record:
      // nlohmann::json keeps members sorted by name, so the record's own member order is lost in
      // this conversion.
      return nlohmann::json(*As<nlohmann::ordered_json>());
  }
  return nullptr;
}

// Kinds must match before values are compared, so Int64 1 and Float64 1.0 differ. Two nulls are
// equal, but NaN never equals NaN, so searches built on this can't find it.
bool SameScalar(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) {
    return false;
  }
  switch (a.kind()) {
    case Kind::Null:
      return true;
    case Kind::Bool:
      return *a.As<bool>() == *b.As<bool>();
    case Kind::Float64:
      return *a.As<double>() == *b.As<double>();
    case Kind::Float32:
      return *a.As<float>() == *b.As<float>();
    case Kind::Int64:
      return *a.As<std::int64_t>() == *b.As<std::int64_t>();
    case Kind::Uint64:
      return *a.As<std::uint64_t>() == *b.As<std::uint64_t>();
    case Kind::Byte:
      return *a.As<std::uint8_t>() == *b.As<std::uint8_t>();
    case Kind::Text:
      return *a.As<std::string>() == *b.As<std::string>();
    default:
      // Lists, maps, byte strings and records have no equality here.
      return false;
  }
}

std::string DefaultText(const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      return "<nil>";
    case Kind::Bool:
      return *v.As<bool>() ? "true" : "false";
    case Kind::Float64:
      return floatDefaultText(*v.As<double>(), false);
    case Kind::Float32:
      return floatDefaultText(*v.As<float>(), true);
    case Kind::Int64:
      return std::to_string(*v.As<std::int64_t>());
    case Kind::Uint64:
      return std::to_string(*v.As<std::uint64_t>());
    case Kind::Byte:
      return std::to_string(*v.As<std::uint8_t>());
    case Kind::Text:
      return *v.As<std::string>();
    // Bytes are printed as numbers, not characters: the two bytes 1 and 2 give [1 2].
    case Kind::Bytes: {
      List list;
      for (std::uint8_t b : *v.As<Bytes>()) {
        list.emplace_back(b);
      }
      return joinDefault(list);
    }
    case Kind::List:
      return joinDefault(**v.As<std::shared_ptr<List>>());
    case Kind::Map:
      return mapDefault(**v.As<std::shared_ptr<Map>>());
    // Braces around the map text set an object apart from a plain map: {map[a:1]} against
    // map[a:1]. A None object prints as {map[]}, the same as an empty one.
    case Kind::Object: {
      const auto& m = v.As<JSONObject>()->RawMap();
      return "{" + mapDefault(m ? *m : emptyMap()) + "}";
    }
    case Kind::Array:
      return "{" + joinDefault(v.As<JSONArray>()->ToArray()) + "}";
    case Kind::Record:
      return GoMarshal(*v.As<nlohmann::ordered_json>());
  }
  return {};
}

// ---- JSONObject ----

JSONObject::JSONObject() : map_(std::make_shared<Map>()) {}

// Takes over the given pointer without copying the map, so the object and any other holder of that
// pointer see each other's changes.
JSONObject::JSONObject(std::shared_ptr<Map> map) : map_(std::move(map)) {}

// None differs from an empty object in IsNone and in ToJson, which gives null instead of {}. Size,
// Get and ContainsKey treat the two alike.
JSONObject JSONObject::None() { return JSONObject(nullptr); }

bool JSONObject::IsNone() const { return !map_; }

JSONObject JSONObject::FromJson(const nlohmann::json& value) {
  if (!value.is_object()) {
    return None();
  }
  return objectOf(Value::FromJson(value));
}

std::size_t JSONObject::Size() const { return map_ ? map_->size() : 0; }

bool JSONObject::IsEmpty() const { return Size() == 0; }

bool JSONObject::ContainsKey(std::string_view key) const {
  return map_ && map_->find(key) != map_->end();
}

// Scans every member with SameScalar, so nested maps, lists, objects and arrays are never found,
// not even when the same one is passed in.
bool JSONObject::ContainsValue(const Value& value) const {
  if (!map_) {
    return false;
  }
  for (const auto& [name, v] : *map_) {
    if (SameScalar(v, value)) {
      return true;
    }
  }
  return false;
}

// Returns a null Value for an absent key, which looks the same as a stored null; ContainsKey tells
// the two apart.
Value JSONObject::Get(std::string_view key) const {
  if (!map_) {
    return Value();
  }
  const auto it = map_->find(key);
  return it == map_->end() ? Value() : it->second;
}

// Differs from DefaultText for several kinds: 1.5 gives "1.500000" instead of "1.5", null gives
// empty text instead of "<nil>", and a map gives a fixed marker. Uint64, Byte, List, Object, Array
// and Record take the default branch.
std::string JSONObject::GetString(std::string_view key) const {
  const Value v = Get(key);
  switch (v.kind()) {
    case Kind::Text:
      return *v.As<std::string>();
    case Kind::Float64:
    case Kind::Float32:
      return sixDecimals(floatOf(v));
    case Kind::Int64:
      return std::to_string(*v.As<std::int64_t>());
    case Kind::Bool:
      return *v.As<bool>() ? "true" : "false";
    case Kind::Bytes: {
      const Bytes& b = *v.As<Bytes>();
      return std::string(b.begin(), b.end());
    }
    case Kind::Map:
      return "<object>";
    case Kind::Null:
      return {};
    default:
      return DefaultText(v);
  }
}

std::int64_t JSONObject::GetInt64Value(std::string_view key) const {
  const Value v = Get(key);
  // Numbers are tried before text because a float's text, such as "1.500000", would fail the
  // integer parse and end up as 0.
  if (const auto n = numberAsInt64(v)) {
    return *n;
  }
  // Text "42" gives 42 and a Uint64 7 gives 7 by way of its text; "4.2", "true" and an absent key
  // all give 0.
  return parseDecimalOrZero(GetString(key));
}

std::int64_t JSONObject::GetIntValue(std::string_view key) const { return GetInt64Value(key); }

double JSONObject::GetFloat64Value(std::string_view key) const { return float64Of(Get(key)); }

Result<bool> JSONObject::GetBoolean(std::string_view key) const { return booleanOf(Get(key)); }

Bytes JSONObject::GetBytes(std::string_view key) const { return bytesOf(Get(key)); }

std::uint8_t JSONObject::GetByte(std::string_view key) const { return byteOf(Get(key)); }

JSONObject JSONObject::GetJSONObject(std::string_view key) const {
  const Value v = Get(key);
  if (v.kind() == Kind::Record) {
    // A record becomes a separate object through its encoding.
    Result<std::string> text = Marshal(v);
    // Edits to the parsed object don't reach the record, unlike those made to the map-backed
    // result below. A failed encoding gives None.
    return text.ok() ? ParseObject(text.value()) : None();
  }
  return objectOf(v);
}

// Wraps a plain List by sharing its pointer, or returns a stored JSONArray. Everything else, an
// absent key included, gives None, and records are not decoded here.
JSONArray JSONObject::GetJSONArray(std::string_view key) const {
  const Value v = Get(key);
  if (const auto* l = v.As<std::shared_ptr<List>>()) {
    return JSONArray(*l);
  }
  if (const auto* a = v.As<JSONArray>()) {
    return *a;
  }
  return JSONArray::None();
}

// Inherits the integer rules of GetInt64Value, so an absent or unreadable member gives the epoch
// itself and the text "1000" gives one second after it.
UnixMilli JSONObject::GetUnixMilliDate(std::string_view key) const {
  return millisAfterEpoch(GetInt64Value(key));
}

void JSONObject::Put(std::string key, Value value) {
  if (!map_) {
    map_ = std::make_shared<Map>();
  }
  (*map_)[std::move(key)] = std::move(value);
}

// Merges without overwriting meaningful data: a stored member is replaced only if isEmptyValue
// holds for it. Merging {a:5, b:7, c:9} into {a:0, b:2} leaves {a:5, b:2, c:9}.
void JSONObject::PutAll(const Map& values) {
  // Done before the merge, so a None object becomes a real empty one even when there is nothing to
  // add.
  if (!map_) {
    map_ = std::make_shared<Map>();
  }
  if (&values == map_.get()) {
    return;
  }
  for (const auto& [name, v] : values) {
    const auto it = map_->find(name);
    if (it == map_->end()) {
      map_->emplace(name, v);
    } else if (isEmptyValue(it->second)) {
      it->second = v;
    }
  }
}

void JSONObject::PutAll(const JSONObject& values) { PutAll(values.map_ ? *values.map_ : emptyMap()); }

Value JSONObject::Remove(std::string_view key) {
  if (!map_) {
    return Value();
  }
  const auto it = map_->find(key);
  if (it == map_->end()) {
    return Value();
  }
  // The value has to be moved out before erase destroys its map node.
  Value old = std::move(it->second);
  map_->erase(it);
  return old;
}

// Installs a new map instead of emptying the old one, so other holders of the old map keep their
// members. A None object becomes an empty one.
void JSONObject::Clear() { map_ = std::make_shared<Map>(); }

void JSONObject::ForEach(const std::function<bool(const std::string&, const Value&)>& fn) const {
  if (!map_) {
    return;
  }
  // Iterating over a copy lets fn add or remove members of this object without invalidating the
  // loop; such changes don't alter which members are visited.
  const Map snapshot = *map_;
  for (const auto& [name, v] : snapshot) {
    if (!fn(name, v)) {
      return;
    }
  }
}

std::string JSONObject::ToJsonString() const { return ToJSONBytes(Value(*this)); }

std::string JSONObject::ToJsonBytes() const { return ToJSONBytes(Value(*this)); }

nlohmann::json JSONObject::ToJson() const {
  if (!map_) {
    return nullptr;
  }
  // Wraps the map, not *this: an Object value's ToJson calls this method, so wrapping the object
  // would recurse without end.
  return Value(*map_).ToJson();
}

// The Fluent methods run their plain counterpart and return this same object, so calls can be
// chained and later ones see the earlier changes.
JSONObject& JSONObject::FluentPut(std::string key, Value value) {
  Put(std::move(key), std::move(value));
  return *this;
}

JSONObject& JSONObject::FluentPutAll(const Map& values) {
  PutAll(values);
  return *this;
}

JSONObject& JSONObject::FluentPutAll(const JSONObject& values) {
  PutAll(values);
  return *this;
}

JSONObject& JSONObject::FluentRemove(std::string_view key) {
  Remove(key);
  return *this;
}

JSONObject& JSONObject::FluentClear() {
  Clear();
  return *this;
}

// ---- JSONArray ----

namespace {

std::shared_ptr<List> freshList() {
  auto list = std::make_shared<List>();
  // Only capacity is reserved and the size stays 0, so the first 16 appends need no reallocation.
  list->reserve(16);
  return list;
}

// The limit is exclusive. Callers pass the size to reach an existing element, or size + 1 where
// the end is a valid position too.
void checkIndex(std::size_t i, std::size_t limit) {
  if (i >= limit) {
    throw std::out_of_range("json array position " + std::to_string(i) + " out of range (size " +
                            std::to_string(limit) + ")");
  }
}

}  // namespace

JSONArray::JSONArray() : list_(freshList()) {}

JSONArray::JSONArray(std::shared_ptr<List> list) : list_(std::move(list)) {}

JSONArray JSONArray::None() { return JSONArray(nullptr); }

bool JSONArray::IsNone() const { return !list_; }

JSONArray JSONArray::FromJson(const nlohmann::json& value) {
  if (!value.is_array()) {
    return None();
  }
  const Value v = Value::FromJson(value);
  // The array keeps the list alive through its own copy of the pointer after the local Value is
  // gone.
  return JSONArray(*v.As<std::shared_ptr<List>>());
}

// Read paths go through this, so None behaves as an empty list. The fallback is one static list
// shared by all arrays and must stay unmodified; writers use mutableList.
const List& JSONArray::listOrEmpty() const {
  static const List kEmpty;
  return list_ ? *list_ : kEmpty;
}

List& JSONArray::mutableList() {
  if (!list_) {
    list_ = freshList();
  }
  return *list_;
}

std::size_t JSONArray::Size() const { return listOrEmpty().size(); }

bool JSONArray::IsEmpty() const { return Size() == 0; }

// Returns a reference to the live list, not a copy, so later additions and removals show through
// it.
const List& JSONArray::ToArray() const { return listOrEmpty(); }

void JSONArray::Add(Value value) { mutableList().push_back(std::move(value)); }

void JSONArray::AddAll(const List& values) {
  List& list = mutableList();
  if (&values == &list) {
    // Inserting a vector's own range into itself is not allowed, because growth invalidates the
    // source iterators. Working from a copy, [1, 2] becomes [1, 2, 1, 2].
    const List copy = values;
    list.insert(list.end(), copy.begin(), copy.end());
    return;
  }
  list.insert(list.end(), values.begin(), values.end());
}

void JSONArray::AddAll(const JSONArray& values) { AddAll(values.listOrEmpty()); }

void JSONArray::AddIndex(std::size_t i, Value value) {
  List& list = mutableList();
  // Position size is allowed and appends: with three elements, 0 to 3 are valid. Since mutableList
  // ran first, a None array accepts position 0.
  checkIndex(i, list.size() + 1);
  list.insert(list.begin() + static_cast<std::ptrdiff_t>(i), std::move(value));
}

void JSONArray::Set(std::size_t i, Value value) {
  // Size() is 0 for None, so this check throws before the null list pointer can be dereferenced.
  checkIndex(i, Size());
  (*list_)[i] = std::move(value);
}

void JSONArray::RemoveIndex(std::size_t i) {
  checkIndex(i, Size());
  list_->erase(list_->begin() + static_cast<std::ptrdiff_t>(i));
}

// Removes the first match only. A result of -1 leaves the list alone, which also covers None,
// where list_ is null.
void JSONArray::Remove(const Value& value) {
  const std::int64_t i = IndexOf(value);
  if (i >= 0) {
    list_->erase(list_->begin() + i);
  }
}

void JSONArray::RemoveAll(const List& values) {
  // The values may live in this very list; removing would shift them.
  const List copy = values;
  // Each listed value takes out one occurrence, not all of them: removing [1] from [1, 1, 2]
  // leaves [1, 2].
  for (const Value& v : copy) {
    Remove(v);
  }
}

bool JSONArray::Contains(const Value& value) const { return IndexOf(value) >= 0; }

std::int64_t JSONArray::IndexOf(const Value& value) const {
  const List& list = listOrEmpty();
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (SameScalar(list[i], value)) {
      return static_cast<std::int64_t>(i);
    }
  }
  return -1;
}

std::int64_t JSONArray::LastIndexOf(const Value& value) const {
  const List& list = listOrEmpty();
  // Counts from size down to 1 and reads i - 1, because an unsigned index can't drop below 0 to
  // end the loop.
  for (std::size_t i = list.size(); i > 0; --i) {
    if (SameScalar(list[i - 1], value)) {
      return static_cast<std::int64_t>(i - 1);
    }
  }
  return -1;
}

// Other holders of the old list keep its elements, since only this array's pointer changes.
void JSONArray::Clear() { list_ = freshList(); }

Value JSONArray::Get(std::size_t i) const {
  checkIndex(i, Size());
  return (*list_)[i];
}

// Narrower than the object's GetString: floats are cut to an integer, so 3.0 gives "3" instead of
// "3.000000", and Int64, Bool and other kinds give empty text.
std::string JSONArray::GetString(std::size_t i) const {
  const Value v = Get(i);
  if (const auto* s = v.As<std::string>()) {
    return *s;
  }
  if (isFloat(v)) {
    return std::to_string(internal::TruncToInt64(floatOf(v)));
  }
  return {};
}

std::int64_t JSONArray::GetInt64Value(std::size_t i) const {
  // There is no text fallback as in JSONObject, so the text "42" gives 0 here. A bad position
  // still throws from Get.
  return numberAsInt64(Get(i)).value_or(0);
}

std::int64_t JSONArray::GetIntValue(std::size_t i) const { return GetInt64Value(i); }

double JSONArray::GetFloat64Value(std::size_t i) const { return float64Of(Get(i)); }

Result<bool> JSONArray::GetBoolean(std::size_t i) const { return booleanOf(Get(i)); }

Bytes JSONArray::GetBytes(std::size_t i) const { return bytesOf(Get(i)); }

std::uint8_t JSONArray::GetByte(std::size_t i) const { return byteOf(Get(i)); }

UnixMilli JSONArray::GetUnixMilliDate(std::size_t i) const {
  return millisAfterEpoch(GetInt64Value(i));
}

JSONObject JSONArray::GetJSONObject(std::size_t i) const { return objectOf(Get(i)); }

// Returns only a stored JSONArray. A plain List, the kind FromJson makes for nested arrays, gives
// None.
JSONArray JSONArray::GetJSONArray(std::size_t i) const {
  const Value v = Get(i);
  if (const auto* a = v.As<JSONArray>()) {
    return *a;
  }
  return None();
}

void JSONArray::ForEach(const std::function<bool(std::size_t, const JSONObject&)>& fn) const {
  const List snapshot = listOrEmpty();
  for (std::size_t i = 0; i < snapshot.size(); ++i) {
    // fn runs for every element until it returns false; those that are neither Map nor JSONObject
    // arrive as None. Positions refer to the snapshot, even if fn changes the array.
    if (!fn(i, objectOf(snapshot[i]))) {
      return;
    }
  }
}

std::string JSONArray::ToJsonString() const { return ToJSONBytes(Value(*this)); }

std::string JSONArray::ToJsonBytes() const { return ToJSONBytes(Value(*this)); }

nlohmann::json JSONArray::ToJson() const {
  if (!list_) {
    return nullptr;
  }
  // Passing the list itself selects the List branch of Value::ToJson; an Array value would call
  // back into this method endlessly.
  return Value(*list_).ToJson();
}

JSONArray& JSONArray::FluentAdd(Value value) {
  Add(std::move(value));
  return *this;
}

JSONArray& JSONArray::FluentAddAll(const List& values) {
  AddAll(values);
  return *this;
}

JSONArray& JSONArray::FluentAddAll(const JSONArray& values) {
  AddAll(values);
  return *this;
}

// Bounds failures pass through the chained forms: this, FluentSet and FluentRemoveIndex throw just
// as the plain methods do.
JSONArray& JSONArray::FluentAddIndex(std::size_t i, Value value) {
  AddIndex(i, std::move(value));
  return *this;
}

JSONArray& JSONArray::FluentSet(std::size_t i, Value value) {
  Set(i, std::move(value));
  return *this;
}

JSONArray& JSONArray::FluentRemove(const Value& value) {
  Remove(value);
  return *this;
}

JSONArray& JSONArray::FluentRemoveAll(const List& values) {
  RemoveAll(values);
  return *this;
}

JSONArray& JSONArray::FluentRemoveIndex(std::size_t i) {
  RemoveIndex(i);
  return *this;
}

JSONArray& JSONArray::FluentClear() {
  Clear();
  return *this;
}

}  // namespace orvel::json
