#pragma once

// The typed binder: reads JSON into plain records (and writes them back) from a
// table of their fields, with the reading rules and messages of serde-derive:
//
// - a record is an object whose members are matched to fields by exact name;
//   members of other names are skipped whatever they hold; a field given twice
//   is "duplicate field `x`" (at its second key); when the object ends, the
//   first absent required field in declaration order is "missing field `x`";
// - a record may also be an array of its field values in declaration order:
//   too few for a required field is "invalid length n, expected struct R with
//   N elements", one element too many is "trailing characters";
// - a value of the wrong kind is "invalid type: {found}, expected {expected}",
//   a whole number outside the field's width "invalid value: integer `n`,
//   expected u8", a text outside an enumeration's texts "unknown variant `t`,
//   expected `a` or `b`";
// - std::optional fields take null as absent.
//
// Declaring a record (in a header beside it, so that records holding it can use it):
//
//   template <>
//   struct json::Record<Placement> {
//     static constexpr std::string_view name = "Placement";
//     static constexpr auto fields = std::tuple{
//         json::required("map_id", &Placement::map_id),
//         json::required("x", &Placement::x),
//         json::required("y", &Placement::y),
//         json::optional("link_to", &Placement::link_to)};
//   };
//
// An optional field left out keeps the value the record's default constructor
// gave it, so defaults are the record's member initialisers. Field types: bool,
// integers, float, double, std::string, enumerations with json::Variants,
// records with json::Record, and std::optional, std::vector and
// std::map<std::string, _> of these (a map is an object; a repeated key takes
// its last value; it is written in key order).
//
// json::flatten(&R::member) makes a record read the members that match none of
// its own fields as the member's record, once the object has ended (such a
// record has no array form).
//
// Records that are only written (answers, messages) may also hold
// json::computed("name", fn), written as fn(record), and json::constant("name",
// "text"); reading such a record does not compile. A record whose Record holds
// `static constexpr Shape shape = Shape::Array` is written as the array of its
// field values. A type with a written form of its own specialises
// json::Encoder<T> with `static void write(Writer&, const T&)`. Pointers (raw,
// shared, unique) are written as null or as what they point to.
//
// Records are written in one of two orders: Order::Declared, the fields in
// declaration order with f32 in its own shortest form; Order::Sorted, every
// object's keys in byte order at every level with f32 widened to f64, which is
// how a value tree of the same record is written.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "json/read_error.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"

namespace pelmo_core::json {

// Specialise with `name` and `fields` (see above).
template <class T>
struct Record;

// Specialise for an enumeration read from and written as texts:
//   static constexpr std::string_view names[] = {"v1", "v2c"};
//   static constexpr SnmpVersion values[] = {SnmpVersion::V1, SnmpVersion::V2c};
template <class E>
struct Variants;

// The enumerator of an enumeration's text, or the unknown-variant message.
template <class E>
std::expected<E, std::string> variant_of(std::string_view text) {
  constexpr std::size_t n = std::size(Variants<E>::names);
  for (std::size_t i = 0; i < n; ++i)
    if (Variants<E>::names[i] == text) return Variants<E>::values[i];
  return std::unexpected(unknown_variant_message(text, Variants<E>::names, n));
}

// The text of an enumerator (empty for a value outside the table).
template <class E>
std::string_view variant_name(E value) {
  constexpr std::size_t n = std::size(Variants<E>::names);
  for (std::size_t i = 0; i < n; ++i)
    if (Variants<E>::values[i] == value) return Variants<E>::names[i];
  return {};
}

// Specialise for a type written in a form of its own (see above).
template <class T>
struct Encoder;

enum class Order { Declared, Sorted };

// How a record is written: as an object of its fields, or as the array of their values.
enum class Shape { Object, Array };

enum class Presence { Required, Optional, WhenPresent, Flatten, Computed, Constant };

template <class R, class M, Presence P>
struct Field {
  static constexpr Presence presence = P;
  std::string_view name;
  M R::*member;
};

template <class R, class M>
constexpr Field<R, M, Presence::Required> required(std::string_view name, M R::*member) {
  return {name, member};
}
template <class R, class M>
constexpr Field<R, M, Presence::Optional> optional(std::string_view name, M R::*member) {
  return {name, member};
}
// Read as an optional field; written only when it holds a value.
template <class R, class M>
constexpr Field<R, M, Presence::WhenPresent> when_present(std::string_view name, M R::*member) {
  return {name, member};
}
template <class R, class M>
constexpr Field<R, M, Presence::Flatten> flatten(M R::*member) {
  return {{}, member};
}

// Write-only fields.
template <class Fn>
struct ComputedField {
  static constexpr Presence presence = Presence::Computed;
  std::string_view name;
  Fn fn;
};
struct ConstantField {
  static constexpr Presence presence = Presence::Constant;
  std::string_view name;
  std::string_view text;
};

template <class Fn>
constexpr ComputedField<Fn> computed(std::string_view name, Fn fn) {
  return {name, fn};
}
constexpr ConstantField constant(std::string_view name, std::string_view text) { return {name, text}; }

template <class T>
concept IsRecord = requires {
  Record<T>::name;
  Record<T>::fields;
};

template <class T>
concept IsVariants = requires {
  Variants<T>::names;
  Variants<T>::values;
};

template <class T>
concept HasEncoder = requires(Writer& w, const T& value) { Encoder<T>::write(w, value); };

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class V, class C, class A>
struct IsMap<std::map<std::string, V, C, A>> : std::true_type {};
template <class T>
struct IsSmartPointer : std::false_type {};
template <class T>
struct IsSmartPointer<std::shared_ptr<T>> : std::true_type {};
template <class T, class D>
struct IsSmartPointer<std::unique_ptr<T, D>> : std::true_type {};

template <class T>
constexpr bool is_integer = std::is_integral_v<T> && !std::is_same_v<T, bool>;

// serde's names of the number types, as they appear after "expected".
template <class T>
constexpr std::string_view number_word() {
  if constexpr (std::is_same_v<T, double>) {
    return "f64";
  } else if constexpr (std::is_same_v<T, float>) {
    return "f32";
  } else if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1) return "i8";
    if constexpr (sizeof(T) == 2) return "i16";
    if constexpr (sizeof(T) == 4) return "i32";
    if constexpr (sizeof(T) == 8) return "i64";
  } else {
    if constexpr (sizeof(T) == 1) return "u8";
    if constexpr (sizeof(T) == 2) return "u16";
    if constexpr (sizeof(T) == 4) return "u32";
    if constexpr (sizeof(T) == 8) return "u64";
  }
}

template <class T>
constexpr std::size_t field_count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::fields)>>;
}

template <class F>
constexpr Presence presence_of = std::remove_cvref_t<F>::presence;

template <class T>
constexpr bool has_flatten() {
  return std::apply(
      [](const auto&... f) {
        return ((presence_of<decltype(f)> == Presence::Flatten) || ... || false);
      },
      Record<T>::fields);
}

template <class T>
constexpr bool is_write_only() {
  return std::apply(
      [](const auto&... f) {
        return ((presence_of<decltype(f)> == Presence::Computed ||
                 presence_of<decltype(f)> == Presence::Constant) ||
                ... || false);
      },
      Record<T>::fields);
}

template <class T>
constexpr Shape shape_of() {
  if constexpr (requires { Record<T>::shape; }) {
    return Record<T>::shape;
  } else {
    return Shape::Object;
  }
}

// The field indices in the byte order of their names, worked out at compile time.
template <class T>
constexpr auto sorted_field_indices() {
  constexpr std::size_t n = field_count<T>();
  const auto names = std::apply(
      [](const auto&... f) { return std::array<std::string_view, n>{f.name...}; }, Record<T>::fields);
  std::array<std::size_t, n> order{};
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  for (std::size_t i = 1; i < n; ++i)
    for (std::size_t j = i; j > 0 && names[order[j]] < names[order[j - 1]]; --j) std::swap(order[j], order[j - 1]);
  return order;
}

// Calls f(field, index) for each field until one returns false.
template <class T, class F>
constexpr void each_field(F&& f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)(f(std::get<I>(Record<T>::fields), I) && ...);
  }(std::make_index_sequence<field_count<T>()>());
}

// "struct Name", "struct Name with 5 elements" / "with 1 element".
template <class T>
std::string struct_expected() {
  return fmt::format("struct {}", Record<T>::name);
}
template <class T>
std::string struct_expected_with_count() {
  constexpr std::size_t n = field_count<T>();
  return fmt::format("struct {} with {} element{}", Record<T>::name, n, n == 1 ? "" : "s");
}

// The number `n` as a T, or the invalid-value / invalid-type message.
template <class T>
std::expected<T, std::string> number_as(const Number& n) {
  constexpr std::string_view word = number_word<T>();
  if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(n.as_f64());
  } else {
    switch (n.kind) {
      case Number::Kind::U64:
        if (n.u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
          return std::unexpected(invalid_value_message(describe_unsigned(n.u), word));
        return static_cast<T>(n.u);
      case Number::Kind::I64:
        if constexpr (std::is_unsigned_v<T>) {
          return std::unexpected(invalid_value_message(describe_signed(n.i), word));
        } else {
          if (n.i < static_cast<std::int64_t>(std::numeric_limits<T>::min()))
            return std::unexpected(invalid_value_message(describe_signed(n.i), word));
          return static_cast<T>(n.i);
        }
      case Number::Kind::F64:
        break;
    }
    return std::unexpected(invalid_type_message(describe_float(n.f), word));
  }
}

// How a value of the tree is named in a message.
std::string describe(const Value& v);

template <class T>
std::string expected_text() {
  if constexpr (std::is_same_v<T, bool>) {
    return "a boolean";
  } else if constexpr (std::is_arithmetic_v<T>) {
    return std::string(number_word<T>());
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "a string";
  } else if constexpr (IsVector<T>::value) {
    return "a sequence";
  } else if constexpr (IsMap<T>::value) {
    return "a map";
  } else if constexpr (IsRecord<T>) {
    return struct_expected<T>();
  } else {
    return "a string";  // enumerations are texts
  }
}

}  // namespace detail

template <class T>
ReadResult<void> read_into(Reader& r, T& out);
template <class T>
ReadResult<void> read_into(const Value& v, T& out);
template <Order O = Order::Declared, class T>
void write(Writer& w, const T& value);
template <Order O = Order::Declared, class T>
  requires IsRecord<T>
void write_fields(Writer& w, const T& value);
namespace detail {
template <Order O, class T, class F>
void write_field_value(Writer& w, const T& value, const F& f);
}  // namespace detail

namespace detail {

// The end of a record's object: the first absent required field in declaration
// order is missing; a flattened field reads the members set aside for it.
template <class T, std::size_t N>
ReadResult<void> finish_record(const std::array<bool, N>& seen, Object rest, T& out) {
  std::optional<ReadError> err;
  each_field<T>([&](const auto& f, std::size_t i) {
    if constexpr (presence_of<decltype(f)> == Presence::Flatten) {
      if (auto e = read_into(Value(std::move(rest)), out.*(f.member)); !e) err = e.error();
    } else if (!seen[i] && presence_of<decltype(f)> == Presence::Required) {
      err = ReadError{missing_field_message(f.name), Category::Data};
    }
    return !err;
  });
  if (err) return std::unexpected(*err);
  return {};
}

template <class T>
ReadResult<void> read_record_seq(Reader& r, T& out) {
  std::optional<ReadError> err;
  bool first = true;
  each_field<T>([&](const auto& f, std::size_t index) {
    auto more = r.next_element(first);
    if (!more) {
      err = more.error();
      return false;
    }
    if (!*more) {
      if (presence_of<decltype(f)> == Presence::Required)
        err = ReadError{invalid_length_message(index, struct_expected_with_count<T>()),
                        Category::Data};
      return !err;
    }
    first = false;
    if (auto e = read_into(r, out.*(f.member)); !e) {
      err = e.error();
      return false;
    }
    return true;
  });
  if (err) return std::unexpected(*err);
  return {};
}

template <class T>
ReadResult<void> read_record_map(Reader& r, T& out) {
  constexpr std::size_t n = field_count<T>();
  std::array<bool, n> seen{};
  Object rest;  // members for the flattened field
  for (bool first = true;; first = false) {
    auto key = r.next_key(first);
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    std::size_t index = n;
    each_field<T>([&](const auto& f, std::size_t i) {
      if (presence_of<decltype(f)> != Presence::Flatten && f.name == **key) index = i;
      return index == n;
    });
    if (index < n && seen[index]) {
      std::string_view name;
      each_field<T>([&](const auto& f, std::size_t i) {
        if (i == index) name = f.name;
        return i != index;
      });
      return data_error(duplicate_field_message(name));
    }
    if (auto e = r.colon(); !e) return e;
    if (index < n) {
      seen[index] = true;
      std::optional<ReadError> err;
      each_field<T>([&](const auto& f, std::size_t i) {
        if (i != index) return true;
        if (auto e = read_into(r, out.*(f.member)); !e) err = e.error();
        return false;
      });
      if (err) return std::unexpected(*err);
    } else if constexpr (has_flatten<T>()) {
      auto v = r.value();
      if (!v) return std::unexpected(v.error());
      rest.push_back(Member{std::move(**key), std::move(*v)});
    } else {
      if (auto e = r.skip_value(); !e) return e;
    }
  }
  return finish_record(seen, std::move(rest), out);
}

template <class T>
ReadResult<void> read_record(Reader& r, T& out) {
  static_assert(!is_write_only<T>(), "a record with computed or constant fields is only written");
  const auto c = r.peek_token();
  if (!c) return std::unexpected(r.peek_error(msg::eof_value, Category::Eof));
  if (*c == '[' && !has_flatten<T>()) {
    return r.nested([&] { return read_record_seq(r, out); }, [&] { return r.end_array(); });
  }
  if (*c == '{') {
    return r.nested([&] { return read_record_map(r, out); }, [&] { return r.end_object(); });
  }
  return std::unexpected(r.invalid_type(struct_expected<T>()));
}

// The tree forms: the same rules, without places.
template <class T>
ReadResult<void> record_from_value(const Value& v, T& out) {
  static_assert(!is_write_only<T>(), "a record with computed or constant fields is only written");
  constexpr std::size_t n = field_count<T>();
  if (const Array* items = v.as_array(); items && !has_flatten<T>()) {
    std::optional<ReadError> err;
    each_field<T>([&](const auto& f, std::size_t i) {
      if (i >= items->size()) {
        if (presence_of<decltype(f)> == Presence::Required)
          err = ReadError{invalid_length_message(i, struct_expected_with_count<T>()),
                          Category::Data};
        return !err;
      }
      if (auto e = read_into((*items)[i], out.*(f.member)); !e) err = e.error();
      return !err;
    });
    if (err) return std::unexpected(*err);
    if (items->size() > n) {
      return data_error(invalid_length_message(
          items->size(), fmt::format("{} element{} in sequence", n, n == 1 ? "" : "s")));
    }
    return {};
  }
  const Object* members = v.as_object();
  if (!members) return data_error(invalid_type_message(describe(v), struct_expected<T>()));
  std::array<bool, n> seen{};
  Object rest;
  for (const Member& m : *members) {
    std::size_t index = n;
    std::optional<ReadError> err;
    each_field<T>([&](const auto& f, std::size_t i) {
      if (presence_of<decltype(f)> == Presence::Flatten || f.name != m.key) return true;
      index = i;
      if (seen[i]) {
        err = ReadError{duplicate_field_message(f.name), Category::Data};
      } else if (auto e = read_into(m.value, out.*(f.member)); !e) {
        err = e.error();
      }
      seen[i] = true;
      return false;
    });
    if (err) return std::unexpected(*err);
    if constexpr (has_flatten<T>()) {
      if (index == n) rest.push_back(m);
    }
  }
  return finish_record(seen, std::move(rest), out);
}

}  // namespace detail

// Reads one value of type T at the reader's place (streaming: errors carry
// the place where reading stopped).
template <class T>
ReadResult<void> read_into(Reader& r, T& out) {
  using detail::expected_text;
  if constexpr (detail::IsOptional<T>::value) {
    if (r.peek_token() == 'n') {
      r.bump();
      if (auto e = r.ident("ull"); !e) return e;
      out.reset();
      return {};
    }
    out.emplace();
    return read_into(r, *out);
  } else if constexpr (IsRecord<T>) {
    return detail::read_record(r, out);
  } else {
    const auto c = r.peek_token();
    if (!c) return std::unexpected(r.peek_error(msg::eof_value, Category::Eof));
    if constexpr (std::is_same_v<T, bool>) {
      if (*c != 't' && *c != 'f') return std::unexpected(r.invalid_type(expected_text<T>()));
      r.bump();
      out = *c == 't';
      return r.ident(out ? "rue" : "alse");
    } else if constexpr (std::is_arithmetic_v<T>) {
      const bool negative = *c == '-';
      if (!negative && (*c < '0' || *c > '9'))
        return std::unexpected(r.invalid_type(expected_text<T>()));
      if (negative) r.bump();
      auto n = r.number(negative);
      if (!n) return std::unexpected(n.error());
      auto x = detail::number_as<T>(*n);
      if (!x) return std::unexpected(r.error(x.error(), Category::Data));
      out = *x;
      return {};
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (*c != '"') return std::unexpected(r.invalid_type(expected_text<T>()));
      r.bump();
      auto s = r.string();
      if (!s) return std::unexpected(s.error());
      out = std::move(*s);
      return {};
    } else if constexpr (IsVariants<T>) {
      // Unit variants are written as their text; any other value is of the wrong kind.
      if (*c != '"') return std::unexpected(r.invalid_type(expected_text<T>()));
      r.bump();
      auto s = r.string();
      if (!s) return std::unexpected(s.error());
      auto v = variant_of<T>(*s);
      if (!v) return std::unexpected(r.error(v.error(), Category::Data));
      out = *v;
      return {};
    } else if constexpr (detail::IsVector<T>::value) {
      if (*c != '[') return std::unexpected(r.invalid_type(expected_text<T>()));
      out.clear();
      return r.elements([&]() -> ReadResult<void> {
        typename T::value_type item{};
        if (auto e = read_into(r, item); !e) return e;
        out.push_back(std::move(item));
        return {};
      });
    } else if constexpr (detail::IsMap<T>::value) {
      if (*c != '{') return std::unexpected(r.invalid_type(expected_text<T>()));
      out.clear();
      return r.members([&](std::string key) -> ReadResult<void> {
        typename T::mapped_type item{};
        if (auto e = read_into(r, item); !e) return e;
        out.insert_or_assign(std::move(key), std::move(item));
        return {};
      });
    } else {
      static_assert(sizeof(T) == 0, "no JSON form for this type");
    }
  }
}

// Reads a value of type T from a tree; errors carry no place.
template <class T>
ReadResult<void> read_into(const Value& v, T& out) {
  using detail::expected_text;
  auto mismatch = [&] {
    return data_error(invalid_type_message(detail::describe(v), expected_text<T>()));
  };
  if constexpr (detail::IsOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    out.emplace();
    return read_into(v, *out);
  } else if constexpr (IsRecord<T>) {
    return detail::record_from_value(v, out);
  } else if constexpr (std::is_same_v<T, bool>) {
    auto b = v.as_bool();
    if (!b) return mismatch();
    out = *b;
    return {};
  } else if constexpr (std::is_arithmetic_v<T>) {
    const Number* n = v.as_number();
    if (!n) return mismatch();
    auto x = detail::number_as<T>(*n);
    if (!x) return data_error(std::move(x.error()));
    out = *x;
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    const std::string* s = v.as_string();
    if (!s) return mismatch();
    out = *s;
    return {};
  } else if constexpr (IsVariants<T>) {
    const std::string* s = v.as_string();
    if (!s) return mismatch();
    auto x = variant_of<T>(*s);
    if (!x) return data_error(std::move(x.error()));
    out = *x;
    return {};
  } else if constexpr (detail::IsVector<T>::value) {
    const Array* items = v.as_array();
    if (!items) return mismatch();
    out.clear();
    for (const Value& item : *items) {
      typename T::value_type x{};
      if (auto e = read_into(item, x); !e) return e;
      out.push_back(std::move(x));
    }
    return {};
  } else if constexpr (detail::IsMap<T>::value) {
    const Object* members = v.as_object();
    if (!members) return mismatch();
    out.clear();
    for (const Member& m : *members) {
      typename T::mapped_type x{};
      if (auto e = read_into(m.value, x); !e) return e;
      out.insert_or_assign(m.key, std::move(x));
    }
    return {};
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this type");
  }
}

// The whole text as one T; only white space may follow it.
template <class T>
ReadResult<T> read(std::string_view text) {
  Reader r(text);
  T out{};
  if (auto e = read_into(r, out); !e) return std::unexpected(e.error());
  if (auto e = r.end(); !e) return std::unexpected(e.error());
  return out;
}

// A T from a tree.
template <class T>
ReadResult<T> from_value(const Value& v) {
  T out{};
  if (auto e = read_into(v, out); !e) return std::unexpected(e.error());
  return out;
}

// Writes `value` in its JSON form in order O: records as objects of their
// fields (a flattened member's fields inline), absent optionals and null
// pointers as null.
template <Order O, class T>
void write(Writer& w, const T& value) {
  if constexpr (detail::IsOptional<T>::value || detail::IsSmartPointer<T>::value || std::is_pointer_v<T>) {
    if (value) {
      write<O>(w, *value);
    } else {
      w.null();
    }
  } else if constexpr (HasEncoder<T>) {
    Encoder<T>::write(w, value);
  } else if constexpr (IsRecord<T>) {
    if constexpr (detail::shape_of<T>() == Shape::Array) {
      w.begin_array();
      detail::each_field<T>([&](const auto& f, std::size_t) {
        static_assert(detail::presence_of<decltype(f)> != Presence::Flatten, "an array record flattens nothing");
        detail::write_field_value<O>(w, value, f);
        return true;
      });
      w.end_array();
    } else {
      w.begin_object();
      write_fields<O>(w, value);
      w.end_object();
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(value);
  } else if constexpr (std::is_same_v<T, double>) {
    w.f64(value);
  } else if constexpr (std::is_same_v<T, float>) {
    if constexpr (O == Order::Sorted) {
      w.f64(static_cast<double>(value));
    } else {
      w.f32(value);
    }
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.i64(value);
  } else if constexpr (std::is_integral_v<T>) {
    w.u64(value);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    w.string(value);
  } else if constexpr (IsVariants<T>) {
    w.string(variant_name(value));
  } else if constexpr (detail::IsVector<T>::value) {
    w.begin_array();
    for (const auto& item : value) write<O>(w, item);
    w.end_array();
  } else if constexpr (detail::IsMap<T>::value) {
    // A map's keys are already in byte order, so both orders write it alike.
    w.begin_object();
    for (const auto& [key, item] : value) {
      w.key(key);
      write<O>(w, item);
    }
    w.end_object();
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this type");
  }
}

namespace detail {

// The value of one field of `value` (not a flattened one).
template <Order O, class T, class F>
void write_field_value(Writer& w, const T& value, const F& f) {
  constexpr Presence p = presence_of<F>;
  if constexpr (p == Presence::Computed) {
    write<O>(w, f.fn(value));
  } else if constexpr (p == Presence::Constant) {
    w.string(f.text);
  } else {
    write<O>(w, value.*(f.member));
  }
}

template <Order O, class T, class F>
void write_member(Writer& w, const T& value, const F& f) {
  if constexpr (presence_of<F> == Presence::Flatten) {
    static_assert(O == Order::Declared, "a flattened record has no sorted form");
    const auto& inner = value.*(f.member);
    if constexpr (std::is_pointer_v<std::remove_cvref_t<decltype(inner)>>) {
      write_fields<O>(w, *inner);
    } else {
      write_fields<O>(w, inner);
    }
  } else {
    if constexpr (presence_of<F> == Presence::WhenPresent) {
      if (!(value.*(f.member))) return;
    }
    w.key(f.name);
    write_field_value<O>(w, value, f);
  }
}

}  // namespace detail

// The record's fields as members of an object the caller has opened.
template <Order O, class T>
  requires IsRecord<T>
void write_fields(Writer& w, const T& value) {
  if constexpr (O == Order::Sorted) {
    static constexpr auto order = detail::sorted_field_indices<T>();
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (detail::write_member<O>(w, value, std::get<order[I]>(Record<T>::fields)), ...);
    }(std::make_index_sequence<order.size()>());
  } else {
    detail::each_field<T>([&](const auto& f, std::size_t) {
      detail::write_member<O>(w, value, f);
      return true;
    });
  }
}

// Compact text of `value`.
template <Order O = Order::Declared, class T>
std::string to_json(const T& value, Layout layout = Layout::Compact) {
  std::string out;
  Writer w(out, layout);
  write<O>(w, value);
  return out;
}

}  // namespace pelmo_core::json
