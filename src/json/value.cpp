// Generic values: conversion from and to nlohmann values, scalar equality and the default
// text form.
#include <cmath>
#include <cstdlib>

#include "json/internal.h"
#include "json/json.h"

namespace orvel::json {
namespace {

// %v of a float: shortest digits, scientific below 1e-4 and from 1e21 on.
std::string floatDefaultText(double f, bool is32) {
  // Infinities and NaN have no decimal digits, so they leave before Shortest is called.
  if (!std::isfinite(f)) {
    return internal::NonFiniteText(f);
  }
  // With is32 the digits are those of the float: 0.1f gives 0.1, not the 0.10000000149011612 of
  // its widened double.
  const internal::ShortestDigits d = internal::Shortest(f, is32);
  // Zero stays in fixed form whatever its exponent. An exponent of 20 is still written out in
  // full, while 21 or -5 switches to scientific.
  if (f != 0 && (d.exponent < -4 || d.exponent >= 21)) {
    return internal::ScientificNotation(d);
  }
  return internal::FixedNotation(d);
}

// Recurses through DefaultText for nested values. Strings are not quoted, so the lists ["a b"] and
// ["a", "b"] both print as [a b] and the text can't be read back.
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

// Entries follow the iteration order of Map, for example "map[a:true b:x]"; an empty map gives
// "map[]".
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

}  // namespace

// Stores the ordered value as it is, so its keys keep their insertion order for DefaultText.
// ToJson gives that order up.
Value Value::Record(nlohmann::ordered_json record) {
  Value v;
  v.v_ = std::move(record);
  return v;
}

// Copies the tree recursively and keeps the number kind of each node. Integers therefore become
// Float64 only if the caller ran NumbersToFloat beforehand.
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
        // emplace would keep the first of two equal names, but keys in a nlohmann object are
        // already unique.
        map.emplace(it.key(), FromJson(it.value()));
      }
      return Value(std::move(map));
    }
  }
  return Value();
}

// The type given to As must match the kind of its case, since the result is dereferenced
// unchecked. The way back through FromJson may change the kind: a Byte returns as Uint64 and a
// Float32 as Float64.
nlohmann::json Value::ToJson() const {
  switch (kind()) {
    case Kind::Null:
      return nullptr;
    case Kind::Bool:
      return *As<bool>();
    case Kind::Float64:
      return *As<double>();
    // Widening 0.1f directly would give 0.10000000149011612, so finite values go through their
    // decimal digits and come out as the double 0.1. Non-finite values have no such digits and are
    // simply widened.
    case Kind::Float32: {
      const float f = *As<float>();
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
      nlohmann::json out = nlohmann::json::array();
      // Two dereferences: one for the pointer from As, one for the shared_ptr that holds the list.
      for (const Value& e : **As<std::shared_ptr<List>>()) {
        out.push_back(e.ToJson());
      }
      return out;
    }
    case Kind::Map: {
      nlohmann::json out = nlohmann::json::object();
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
      // Plain nlohmann::json sorts object keys, so the record's insertion order ends here.
      return nlohmann::json(*As<nlohmann::ordered_json>());
  }
  return nullptr;
}

// Kinds must match before values are compared, so Int64 1 and Float64 1 differ. Floats follow ==:
// NaN is unequal to itself, and 0.0 equals -0.0.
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
    // Object and Array kinds land here as well, so even a value compared with itself gives false.
    default:
      // Lists, maps, byte strings and records have no equality here.
      return false;
  }
}

// Mutually recursive with joinDefault and mapDefault, which call back here for each element.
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
    // Wraps each byte in a Value so that the list form prints decimal numbers: the bytes 1 and 255
    // give "[1 255]".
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
    case Kind::Object: {
      // The raw map may be null; it then prints like an empty one, as "{map[]}".
      const auto& m = v.As<JSONObject>()->RawMap();
      return "{" + mapDefault(m ? *m : internal::EmptyMap()) + "}";
    }
    case Kind::Array:
      return "{" + joinDefault(v.As<JSONArray>()->ToArray()) + "}";
    case Kind::Record:
      return GoMarshal(*v.As<nlohmann::ordered_json>());
  }
  return {};
}

}  // namespace orvel::json
