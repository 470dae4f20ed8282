/*
 * Builds JSON trees and reads them back by kind. The as_ accessors ask the variant for one
 * alternative and answer a mismatch with nullptr or nothing, so the lookups built on them never
 * throw on a wrong kind: find() gives a pointer, while operator[] and at() fall back to one shared
 * null and can be chained.
 */
#include "json/value.h"

#include <limits>

#include "json/writer.h"

namespace pelmo_core::json {

Number Number::from_i64(std::int64_t v) {
  // Equality compares the kind as well as the fields, so 5 must have one form: from_i64(5) and
  // from_u64(5) both give a U64.
  if (v >= 0) return from_u64(static_cast<std::uint64_t>(v));
  return {Kind::I64, 0, v, 0};
}

double Number::as_f64() const {
  switch (kind) {
    case Kind::U64: return static_cast<double>(u);
    case Kind::I64: return static_cast<double>(i);
    case Kind::F64: return f;
  }
  return f;
}

Value::Value(Array a) : data_(std::move(a)) {}
Value::Value(Object o) : data_(std::move(o)) {}

Value Value::array(std::initializer_list<Value> items) { return Value(Array(items)); }
Value Value::object(std::initializer_list<Member> members) { return Value(Object(members)); }

std::optional<bool> Value::as_bool() const {
  if (const bool* b = std::get_if<bool>(&data_)) return *b;
  return std::nullopt;
}

const Number* Value::as_number() const { return std::get_if<Number>(&data_); }

std::optional<std::uint64_t> Value::as_u64() const {
  const Number* n = as_number();
  if (n && n->kind == Number::Kind::U64) return n->u;
  return std::nullopt;
}

std::optional<std::int64_t> Value::as_i64() const {
  const Number* n = as_number();
  if (!n) return std::nullopt;
  if (n->kind == Number::Kind::I64) return n->i;
  // 2^63 - 1 still fits; 2^63 gives nothing instead of wrapping to a negative number.
  if (n->kind == Number::Kind::U64 &&
      n->u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(n->u);
  return std::nullopt;
}

std::optional<double> Value::as_f64() const {
  if (const Number* n = as_number()) return n->as_f64();
  return std::nullopt;
}

const std::string* Value::as_string() const { return std::get_if<std::string>(&data_); }
std::string* Value::as_string() { return std::get_if<std::string>(&data_); }
const Array* Value::as_array() const { return std::get_if<Array>(&data_); }
Array* Value::as_array() { return std::get_if<Array>(&data_); }
const Object* Value::as_object() const { return std::get_if<Object>(&data_); }
Object* Value::as_object() { return std::get_if<Object>(&data_); }

const Value* Value::find(std::string_view key) const {
  const Object* members = as_object();
  if (!members) return nullptr;
  for (auto it = members->rbegin(); it != members->rend(); ++it)
    if (it->key == key) return &it->value;
  return nullptr;
}

namespace {
// A named object, since lookups return it by reference and a temporary would be gone by then.
const Value kNull;
}

const Value& Value::operator[](std::string_view key) const {
  const Value* v = find(key);
  return v ? *v : kNull;
}

const Value& Value::at(std::size_t index) const {
  const Array* items = as_array();
  return items && index < items->size() ? (*items)[index] : kNull;
}

void Value::push(std::string key, Value value) {
  // Content of another kind is dropped here. The append below may reallocate, which invalidates
  // pointers got earlier from find().
  if (!as_object()) data_ = Object{};
  as_object()->push_back(Member{std::move(key), std::move(value)});
}

void Value::push(Value value) {
  if (!as_array()) data_ = Array{};
  as_array()->push_back(std::move(value));
}

std::string Value::to_json() const { return to_string(*this); }

// Member order and number kind both count: {"a":1,"b":2} differs from {"b":2,"a":1}, and 1 from
// 1.0.
bool Value::operator==(const Value& other) const { return data_ == other.data_; }

}  // namespace pelmo_core::json
