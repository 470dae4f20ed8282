#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pelmo_core::json {

// What kind of fault a reading error is: the text is not JSON (Syntax), it ends
// too early (Eof), or it is JSON that does not fit the record asked for (Data).
// Callers that answer malformed and misfitting input differently tell them apart here.
enum class Category { Syntax, Eof, Data };

// The reader's messages for text that is not JSON.
namespace msg {
inline constexpr std::string_view eof_list = "EOF while parsing a list";
inline constexpr std::string_view eof_object = "EOF while parsing an object";
inline constexpr std::string_view eof_string = "EOF while parsing a string";
inline constexpr std::string_view eof_value = "EOF while parsing a value";
inline constexpr std::string_view expected_colon = "expected `:`";
inline constexpr std::string_view expected_list_comma_or_end = "expected `,` or `]`";
inline constexpr std::string_view expected_object_comma_or_end = "expected `,` or `}`";
inline constexpr std::string_view expected_ident = "expected ident";
inline constexpr std::string_view expected_value = "expected value";
inline constexpr std::string_view key_must_be_a_string = "key must be a string";
inline constexpr std::string_view invalid_escape = "invalid escape";
inline constexpr std::string_view invalid_number = "invalid number";
inline constexpr std::string_view number_out_of_range = "number out of range";
inline constexpr std::string_view invalid_unicode_code_point = "invalid unicode code point";
inline constexpr std::string_view control_character =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view lone_leading_surrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view unexpected_end_of_hex_escape = "unexpected end of hex escape";
inline constexpr std::string_view trailing_comma = "trailing comma";
inline constexpr std::string_view trailing_characters = "trailing characters";
inline constexpr std::string_view recursion_limit = "recursion limit exceeded";
}  // namespace msg

// A reading failure: the message and the place where reading stopped. Line and
// column count from 1; the column is the number of bytes of that line read up to
// the place (0 before the first byte). A line of 0 means the place is not known
// yet: the binder fills it in where the enclosing record ends.
struct ReadError {
  std::string message;
  Category category = Category::Syntax;
  std::size_t line = 0;
  std::size_t column = 0;

  bool has_position() const { return line != 0; }
  // "{message} at line {line} column {column}", or the bare message without a place.
  std::string to_string() const;
  // As a system error value whose message is to_string().
  Error to_error() const;
};

template <class T>
using ReadResult = std::expected<T, ReadError>;

// A misfit without a place yet.
inline std::unexpected<ReadError> data_error(std::string message) {
  return std::unexpected(ReadError{std::move(message), Category::Data, 0, 0});
}

// The message texts of the binder, serde-derive style.
std::string invalid_type_message(std::string_view unexpected, std::string_view expected);
std::string invalid_value_message(std::string_view unexpected, std::string_view expected);
std::string invalid_length_message(std::size_t length, std::string_view expected);
std::string missing_field_message(std::string_view field);
std::string duplicate_field_message(std::string_view field);
// `names` joined as "`a`", "`a` or `b`" or "one of `a`, `b`, `c`".
std::string unknown_variant_message(std::string_view variant, const std::string_view* names,
                                    std::size_t count);

// How a found value is named in an invalid-type or invalid-value message.
std::string describe_bool(bool b);                  // boolean `true`
std::string describe_unsigned(std::uint64_t n);     // integer `5`
std::string describe_signed(std::int64_t n);        // integer `-5`
std::string describe_float(double f);               // floating point `1000.5`
std::string describe_string(std::string_view s);    // string "x", with Debug-style escapes
inline constexpr std::string_view describe_null = "null";
inline constexpr std::string_view describe_sequence = "sequence";
inline constexpr std::string_view describe_map = "map";

}  // namespace pelmo_core::json
