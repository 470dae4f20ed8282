#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

// Decoding of the texts a request carries in its target: path segments, query
// keys and values, and the decimal numbers in them.
namespace pelmod::api {

// Every "%" followed by two hexadecimal digits becomes that byte; any other
// "%" stays as it is. With `plus_as_space` (query strings) "+" becomes a blank.
// The result may not be valid UTF-8.
std::string percent_decode(std::string_view text, bool plus_as_space);

// Why a decimal integer text was refused.
enum class IntegerError : std::uint8_t {
  Empty,         // "cannot parse integer from empty string"
  InvalidDigit,  // "invalid digit found in string"
  TooLarge,      // "number too large to fit in target type"
  TooSmall,      // "number too small to fit in target type"
};

std::string_view describe(IntegerError error);

// A decimal number with an optional leading "+" (and, when `min` is below 0,
// "-"), digits only after it, read left to right: the first character that is
// no digit, or the first digit that takes the value past `min` or `max`,
// decides the error.
std::expected<std::uint64_t, IntegerError> parse_unsigned(std::string_view text, std::uint64_t max);
std::expected<std::int64_t, IntegerError> parse_signed(std::string_view text, std::int64_t min, std::int64_t max);

}  // namespace pelmod::api
