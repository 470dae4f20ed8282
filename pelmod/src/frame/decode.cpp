/*
 * Decodes percent-escapes and decimal numbers, each in one left-to-right pass; the parsers stop at
 * the first problem, which describe puts into words.
 */
#include "frame/decode.h"

#include "base/text.h"

namespace pelmod::api {

using pelmo_core::text::hex_digit_value;

std::string percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // A "%4" at the end stays as it is. Decoded bytes are not read again: "%2541" gives "%41", and
    // "%2B" stays a plus even with plus_as_space.
    if (c == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 && hex_digit_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2]));
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string_view describe(IntegerError error) {
  switch (error) {
    case IntegerError::Empty: return "cannot parse integer from empty string";
    case IntegerError::InvalidDigit: return "invalid digit found in string";
    case IntegerError::TooLarge: return "number too large to fit in target type";
    case IntegerError::TooSmall: return "number too small to fit in target type";
  }
  return {};
}

std::expected<std::uint64_t, IntegerError> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (text.empty()) return std::unexpected(IntegerError::Empty);
  if (text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty()) return std::unexpected(IntegerError::InvalidDigit);
  }
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected(IntegerError::InvalidDigit);
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Testing before multiplying refuses a value near the type's top instead of wrapping it. With
    // max 255 and value 25, digit 5 passes (250 / 10 is 25) and digit 6 does not (249 / 10 is 24).
    if (value > (max - digit) / 10) return std::unexpected(IntegerError::TooLarge);
    value = value * 10 + digit;
  }
  return value;
}

std::expected<std::int64_t, IntegerError> parse_signed(std::string_view text, std::int64_t min, std::int64_t max) {
  if (text.empty()) return std::unexpected(IntegerError::Empty);
  // When min is not below 0, the "-" stays in the text and is refused as an invalid digit.
  bool negative = text.front() == '-' && min < 0;
  if (negative || text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty()) return std::unexpected(IntegerError::InvalidDigit);
  }
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected(IntegerError::InvalidDigit);
    auto digit = static_cast<std::int64_t>(c - '0');
    if (negative) {
      // The value is built downwards because the lowest int64 has no positive counterpart. With
      // min -128 and value -12, digit 8 passes (-120 / 10 is -12) and digit 9 does not (-119 / 10
      // is -11).
      if (value < (min + digit) / 10) return std::unexpected(IntegerError::TooSmall);
      value = value * 10 - digit;
    } else {
      if (value > (max - digit) / 10) return std::unexpected(IntegerError::TooLarge);
      value = value * 10 + digit;
    }
  }
  return value;
}

}  // namespace pelmod::api
