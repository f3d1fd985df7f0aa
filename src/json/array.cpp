// JSONArray: a shared list with forgiving getters by position.
#include <stdexcept>

#include "json/internal.h"
#include "json/json.h"

namespace orvel::json {
namespace {

// Implements a list handle over a shared vector of generic values, where a null pointer stands for
// the none state. Reads go through listOrEmpty, which turns none into an empty list, while adding
// goes through mutableList, which creates the list on first need. Set, RemoveIndex and Get check
// the position before they follow the pointer. Typed getters fetch the element with Get, then
// convert it, largely through helpers shared with the object side.
std::shared_ptr<List> freshList() {
  auto list = std::make_shared<List>();
  list->reserve(16);
  return list;
}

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
  // As returns a pointer into v, so the shared_ptr itself is copied and keeps the list alive after
  // v is destroyed.
  return JSONArray(*v.As<std::shared_ptr<List>>());
}

const List& JSONArray::listOrEmpty() const {
  // One empty list serves the whole program, so the returned reference stays valid after the call.
  static const List kEmpty;
  return list_ ? *list_ : kEmpty;
}

// A none handle gets a list of its own here; copies made while it was none stay none.
List& JSONArray::mutableList() {
  if (!list_) {
    list_ = freshList();
  }
  return *list_;
}

std::size_t JSONArray::Size() const { return listOrEmpty().size(); }

bool JSONArray::IsEmpty() const { return Size() == 0; }

const List& JSONArray::ToArray() const { return listOrEmpty(); }

void JSONArray::Add(Value value) { mutableList().push_back(std::move(value)); }

void JSONArray::AddAll(const List& values) {
  List& list = mutableList();
  // Inserting a vector's own range into itself is undefined, since growth invalidates the source
  // iterators. The copy makes [1, 2] added to itself give [1, 2, 1, 2].
  if (&values == &list) {
    const List copy = values;
    list.insert(list.end(), copy.begin(), copy.end());
    return;
  }
  list.insert(list.end(), values.begin(), values.end());
}

void JSONArray::AddAll(const JSONArray& values) { AddAll(values.listOrEmpty()); }

void JSONArray::AddIndex(std::size_t i, Value value) {
  List& list = mutableList();
  // The limit is one past the size so that i equal to the size appends: with 3 elements, 3 is
  // accepted and 4 throws.
  checkIndex(i, list.size() + 1);
  list.insert(list.begin() + static_cast<std::ptrdiff_t>(i), std::move(value));
}

void JSONArray::Set(std::size_t i, Value value) {
  // A none array has size 0 and throws here, so list_ is not null below.
  checkIndex(i, Size());
  (*list_)[i] = std::move(value);
}

void JSONArray::RemoveIndex(std::size_t i) {
  checkIndex(i, Size());
  list_->erase(list_->begin() + static_cast<std::ptrdiff_t>(i));
}

void JSONArray::Remove(const Value& value) {
  const std::int64_t i = IndexOf(value);
  // A match also proves that list_ is not null, because a none array finds nothing.
  if (i >= 0) {
    list_->erase(list_->begin() + i);
  }
}

void JSONArray::RemoveAll(const List& values) {
  // The values may live in this very list; removing would shift them.
  const List copy = values;
  // Each entry removes at most its first match: removing [1] from [1, 2, 1] leaves [2, 1].
  for (const Value& v : copy) {
    Remove(v);
  }
}

bool JSONArray::Contains(const Value& value) const { return IndexOf(value) >= 0; }

// The kinds must match too: an Int64 1 does not find a parsed 1, which is held as Float64.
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
  // i stays one above the position looked at, because an unsigned counter could not drop below 0
  // to end the loop.
  for (std::size_t i = list.size(); i > 0; --i) {
    if (SameScalar(list[i - 1], value)) {
      return static_cast<std::int64_t>(i - 1);
    }
  }
  return -1;
}

// Points this handle at a new list instead of emptying the old one, so handles copied earlier keep
// the old elements.
void JSONArray::Clear() { list_ = freshList(); }

Value JSONArray::Get(std::size_t i) const {
  checkIndex(i, Size());
  return (*list_)[i];
}

std::string JSONArray::GetString(std::size_t i) const {
  const Value v = Get(i);
  if (const auto* s = v.As<std::string>()) {
    return *s;
  }
  // The fraction is cut off, not rounded: 12.9 gives "12".
  if (internal::IsFloat(v)) {
    return std::to_string(internal::TruncToInt64(internal::FloatOf(v)));
  }
  return {};
}

std::int64_t JSONArray::GetInt64Value(std::size_t i) const {
  // Text is not parsed as a number, so an element "12" gives 0.
  return internal::NumberAsInt64(Get(i)).value_or(0);
}

std::int64_t JSONArray::GetIntValue(std::size_t i) const { return GetInt64Value(i); }

double JSONArray::GetFloat64Value(std::size_t i) const { return internal::Float64Of(Get(i)); }

Result<bool> JSONArray::GetBoolean(std::size_t i) const { return internal::BooleanOf(Get(i)); }

Bytes JSONArray::GetBytes(std::size_t i) const { return internal::BytesOf(Get(i)); }

std::uint8_t JSONArray::GetByte(std::size_t i) const { return internal::ByteOf(Get(i)); }

UnixMilli JSONArray::GetUnixMilliDate(std::size_t i) const {
  return internal::MillisAfterEpoch(GetInt64Value(i));
}

JSONObject JSONArray::GetJSONObject(std::size_t i) const { return internal::ObjectOf(Get(i)); }

JSONArray JSONArray::GetJSONArray(std::size_t i) const {
  const Value v = Get(i);
  if (const auto* a = v.As<JSONArray>()) {
    return *a;
  }
  return None();
}

void JSONArray::ForEach(const std::function<bool(std::size_t, const JSONObject&)>& fn) const {
  // Walking a copy lets fn change this array without invalidating the loop; nested maps are still
  // shared with the originals.
  const List snapshot = listOrEmpty();
  for (std::size_t i = 0; i < snapshot.size(); ++i) {
    if (!fn(i, internal::ObjectOf(snapshot[i]))) {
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
  // Building the Value copies the vector, but the containers nested in it stay shared.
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
