#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace pelmo_core::json {

// A JSON number as read: a whole number without fraction or exponent stays an
// integer (U64 when it is not negative, I64 when negative and it fits), every
// other number, -0 included, is an F64.
struct Number {
  enum class Kind : std::uint8_t { U64, I64, F64 };
  Kind kind = Kind::U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;

  static Number from_u64(std::uint64_t v) { return {Kind::U64, v, 0, 0}; }
  static Number from_i64(std::int64_t v);  // a value >= 0 becomes a U64
  static Number from_f64(double v) { return {Kind::F64, 0, 0, v}; }

  bool is_integer() const { return kind != Kind::F64; }
  double as_f64() const;
  bool operator==(const Number&) const = default;
};

class Value;

// One member of an object, in document order.
struct Member;

using Array = std::vector<Value>;
using Object = std::vector<Member>;

// A JSON document tree. Objects keep their members in document order,
// duplicates included (a binder decides what a repeated key means).
class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

  // Defined below Member: building the variant needs Object's element type
  // complete, which clang checks where a constructor's body stands.
  Value();
  Value(std::nullptr_t);
  Value(bool b);
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  Value(I n);
  Value(double f);
  Value(Number n);
  Value(std::string s);
  Value(std::string_view s);
  Value(const char* s);
  Value(Array a);
  Value(Object o);

  static Value array(std::initializer_list<Value> items);
  static Value object(std::initializer_list<Member> members);

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::Null; }

  // The content when the value is of that kind, else nullptr / nothing.
  std::optional<bool> as_bool() const;
  const Number* as_number() const;
  std::optional<std::uint64_t> as_u64() const;  // a U64 number
  std::optional<std::int64_t> as_i64() const;   // an integer that fits i64
  std::optional<double> as_f64() const;         // any number
  const std::string* as_string() const;
  std::string* as_string();
  const Array* as_array() const;
  Array* as_array();
  const Object* as_object() const;
  Object* as_object();

  // The last member named `key` (as a map would keep it), or nullptr when the
  // value is no object or has no such member.
  const Value* find(std::string_view key) const;
  // Lookups that never fail: a null value when there is nothing there.
  const Value& operator[](std::string_view key) const;
  const Value& operator[](const char* key) const { return (*this)[std::string_view(key)]; }
  const Value& at(std::size_t index) const;
  template <std::integral I>
  const Value& operator[](I index) const {
    return index < 0 ? at(static_cast<std::size_t>(-1)) : at(static_cast<std::size_t>(index));
  }

  // Appends a member or an element; a value of another kind becomes an empty
  // object or array first.
  void push(std::string key, Value value);
  void push(Value value);

  // Compact text, members in document order.
  std::string to_json() const;

  bool operator==(const Value& other) const;

 private:
  std::variant<std::monostate, bool, Number, std::string, Array, Object> data_;
};

struct Member {
  std::string key;
  Value value;
  bool operator==(const Member&) const = default;
};

inline Value::Value() = default;
inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : data_(b) {}
template <std::integral I>
  requires(!std::same_as<I, bool>)
Value::Value(I n)
    : data_(std::is_signed_v<I> ? Number::from_i64(static_cast<std::int64_t>(n))
                                : Number::from_u64(static_cast<std::uint64_t>(n))) {}
inline Value::Value(double f) : data_(Number::from_f64(f)) {}
inline Value::Value(Number n) : data_(n) {}
inline Value::Value(std::string s) : data_(std::move(s)) {}
inline Value::Value(std::string_view s) : data_(std::string(s)) {}
inline Value::Value(const char* s) : data_(std::string(s)) {}

}  // namespace pelmo_core::json
