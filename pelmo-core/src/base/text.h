#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pelmo_core::text {

// True for the characters with the Unicode White_Space property.
bool is_white_space(char32_t c);

// `s` without the White_Space characters at both ends. `s` must be valid UTF-8.
std::string_view trim(std::string_view s);

// True when `s` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_utf8(std::string_view s);

// The number of Unicode scalar values in `s`; `s` must be valid UTF-8.
std::size_t count_code_points(std::string_view s);

// The first `n` scalar values of `s` (all of it when shorter); `s` must be valid UTF-8.
std::string_view first_code_points(std::string_view s, std::size_t n);

// Decodes the scalar value at `pos` and advances `pos` past it; nothing at the
// end or on a malformed sequence (then `pos` is left unchanged).
std::optional<char32_t> decode_utf8(std::string_view s, std::size_t& pos);

// The value of a hexadecimal digit of either case, or -1 for any other character.
constexpr int hex_digit_value(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}
constexpr int hex_digit_value(char c) { return hex_digit_value(static_cast<char32_t>(static_cast<unsigned char>(c))); }

// Appends `c` (a scalar value) to `out` as UTF-8.
void append_utf8(std::string& out, char32_t c);

// `s` with every malformed UTF-8 sequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view s);

// Appends `s` to `out` with its control characters spelled out, so that no
// text can break a line or steer a terminal: "\n", "\r" and "\t", other C0
// controls and DEL as "\xHH", the C1 controls (U+0080..U+009F) as "\u00HH".
// Everything else is copied byte for byte.
void append_escaped_controls(std::string& out, std::string_view s);
std::string escape_controls(std::string_view s);

// `s` with every character in its Unicode lower case (not only ASCII), by the
// full mapping where it differs from the simple one (U+0130 becomes "i" and
// U+0307). Malformed sequences are kept as they are.
std::string to_lower(std::string_view s);

}  // namespace pelmo_core::text
