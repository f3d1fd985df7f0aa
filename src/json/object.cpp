// JSONObject: a shared map with forgiving getters keyed by member name.
#include <charconv>
#include <cmath>

#include "json/internal.h"
#include "json/json.h"

namespace orvel::json {
namespace {

// %f: fixed notation with six decimals.
std::string sixDecimals(double f) {
  // to_chars would write "inf" or "nan" for these, so they are given their own spelling first.
  if (!std::isfinite(f)) {
    return internal::NonFiniteText(f);
  }
  // A finite double takes at most 317 characters in this format, so the buffer always suffices.
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed, 6);
  return std::string(buf, r.ptr);
}

// Go's strconv.ParseInt(s, 10, 64): optional sign, decimal digits, in range.
std::int64_t parseDecimalOrZero(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    // from_chars doesn't take a '+', hence the manual strip; the check after it keeps "+-7" from
    // passing as -7.
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
      return 0;
    }
  }
  std::int64_t out = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  // Trailing characters and overflow both give 0, so a caller can't tell a bad text from a real
  // "0".
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || s.empty()) {
    return 0;
  }
  return out;
}

// Marks the members PutAll may replace. A stored false or 0 counts as empty, so a merge can
// overwrite a value that was set on purpose.
bool isEmptyValue(const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      return true;
    case Kind::Bool:
      return !*v.As<bool>();
    case Kind::Float64:
    case Kind::Float32:
      return internal::FloatOf(v) == 0;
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
      return v.As<nlohmann::ordered_json>()->empty();
  }
  return false;
}

}  // namespace

JSONObject::JSONObject() : map_(std::make_shared<Map>()) {}

// Shares the caller's map; a null pointer yields the None state that the methods below check for
// before touching map_.
JSONObject::JSONObject(std::shared_ptr<Map> map) : map_(std::move(map)) {}

JSONObject JSONObject::None() { return JSONObject(nullptr); }

bool JSONObject::IsNone() const { return !map_; }

JSONObject JSONObject::FromJson(const nlohmann::json& value) {
  if (!value.is_object()) {
    return None();
  }
  // FromJson has produced a Map value here, and the result takes hold of that same map.
  return internal::ObjectOf(Value::FromJson(value));
}

std::size_t JSONObject::Size() const { return map_ ? map_->size() : 0; }

bool JSONObject::IsEmpty() const { return Size() == 0; }

bool JSONObject::ContainsKey(std::string_view key) const {
  return map_ && map_->find(key) != map_->end();
}

bool JSONObject::ContainsValue(const Value& value) const {
  // Without this guard a None object would dereference a null pointer in the loop.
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

Value JSONObject::Get(std::string_view key) const {
  if (!map_) {
    return Value();
  }
  const auto it = map_->find(key);
  return it == map_->end() ? Value() : it->second;
}

// Text for callers, and also the input GetInt64Value parses, so changing a format here can change
// integer results too.
std::string JSONObject::GetString(std::string_view key) const {
  const Value v = Get(key);
  switch (v.kind()) {
    case Kind::Text:
      return *v.As<std::string>();
    case Kind::Float64:
    case Kind::Float32:
      return sixDecimals(internal::FloatOf(v));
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
  // Must come before the text route: the float 2.0 reads as "2.000000", which the integer parser
  // rejects.
  if (const auto n = internal::NumberAsInt64(v)) {
    return *n;
  }
  return parseDecimalOrZero(GetString(key));
}

std::int64_t JSONObject::GetIntValue(std::string_view key) const { return GetInt64Value(key); }

double JSONObject::GetFloat64Value(std::string_view key) const { return internal::Float64Of(Get(key)); }

Result<bool> JSONObject::GetBoolean(std::string_view key) const { return internal::BooleanOf(Get(key)); }

Bytes JSONObject::GetBytes(std::string_view key) const { return internal::BytesOf(Get(key)); }

std::uint8_t JSONObject::GetByte(std::string_view key) const { return internal::ByteOf(Get(key)); }

JSONObject JSONObject::GetJSONObject(std::string_view key) const {
  const Value v = Get(key);
  if (v.kind() == Kind::Record) {
    // A record becomes a separate object through its encoding.
    Result<std::string> text = Marshal(v);
    return text.ok() ? ParseObject(text.value()) : None();
  }
  return internal::ObjectOf(v);
}

// Takes both forms an array can have as a member, a plain List or a JSONArray; an absent key gives
// None, not an empty array.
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

UnixMilli JSONObject::GetUnixMilliDate(std::string_view key) const {
  return internal::MillisAfterEpoch(GetInt64Value(key));
}

// Replaces any stored value, unlike PutAll. A None object first gets its own map and so stops
// being None.
void JSONObject::Put(std::string key, Value value) {
  if (!map_) {
    map_ = std::make_shared<Map>();
  }
  (*map_)[std::move(key)] = std::move(value);
}

void JSONObject::PutAll(const Map& values) {
  if (!map_) {
    map_ = std::make_shared<Map>();
  }
  // Merging a map into itself would change nothing, so it ends here.
  if (&values == map_.get()) {
    return;
  }
  for (const auto& [name, v] : values) {
    // Three outcomes: an absent name is added, an empty value is replaced, anything else is kept.
    // With {n:"", m:"x"} stored, merging {n:"a", m:"b"} gives {n:"a", m:"x"}.
    const auto it = map_->find(name);
    if (it == map_->end()) {
      map_->emplace(name, v);
    } else if (isEmptyValue(it->second)) {
      it->second = v;
    }
  }
}

// A None source counts as an empty map, so nothing is merged, though a None target still becomes
// an empty object.
void JSONObject::PutAll(const JSONObject& values) { PutAll(values.map_ ? *values.map_ : internal::EmptyMap()); }

// Hands back the removed value; a null result means either an absent key or a stored null.
Value JSONObject::Remove(std::string_view key) {
  if (!map_) {
    return Value();
  }
  const auto it = map_->find(key);
  if (it == map_->end()) {
    return Value();
  }
  Value old = std::move(it->second);
  map_->erase(it);
  return old;
}

// Detaches from the old map, which stays intact for anyone else sharing it.
void JSONObject::Clear() { map_ = std::make_shared<Map>(); }

void JSONObject::ForEach(const std::function<bool(const std::string&, const Value&)>& fn) const {
  if (!map_) {
    return;
  }
  // The copy keeps the loop valid while fn edits this object, at the cost of copying the map on
  // each call.
  const Map snapshot = *map_;
  for (const auto& [name, v] : snapshot) {
    if (!fn(name, v)) {
      return;
    }
  }
}

// Same call as ToJsonBytes, so the two always return equal text.
std::string JSONObject::ToJsonString() const { return ToJSONBytes(Value(*this)); }

std::string JSONObject::ToJsonBytes() const { return ToJSONBytes(Value(*this)); }

nlohmann::json JSONObject::ToJson() const {
  if (!map_) {
    return nullptr;
  }
  // Goes through a Map value, because an Object value would lead straight back to this method.
  return Value(*map_).ToJson();
}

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

// Drops the removed value; call Remove directly when it is needed.
JSONObject& JSONObject::FluentRemove(std::string_view key) {
  Remove(key);
  return *this;
}

JSONObject& JSONObject::FluentClear() {
  Clear();
  return *this;
}

}  // namespace orvel::json
