#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Standard Base64 (the alphabet A-Z a-z 0-9 + /). Writers share `encode`, and
// readers of the strict padded form `decode`; readers of other forms (no
// padding, blanks between lines) keep their own loop over `sextet`.
namespace pelmo_core::base64 {

enum class Padding : std::uint8_t { Yes, No };

// `bytes` as Base64; with Padding::Yes the last group is filled with "=".
std::string encode(std::span<const std::uint8_t> bytes, Padding padding);

// The bytes of strict padded Base64: whole groups of four characters, where
// "=" fills only the last one or two places of the last group. None for any
// other text (a blank, a line break, a character of another alphabet). The
// low bits that the last character carries beyond the bytes are not checked.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

// The value (0 to 63) of one alphabet character, or -1 for any other.
int sextet(char c);

}  // namespace pelmo_core::base64
