#pragma once

#include <cstdint>
#include <span>
#include <string>

// Standard Base64 (the alphabet A-Z a-z 0-9 + /). Readers differ in what they
// accept (padding, blanks, their messages), so each keeps its own loop over
// `sextet`; writers share `encode`.
namespace pelmo_core::base64 {

enum class Padding : std::uint8_t { Yes, No };

// `bytes` as Base64; with Padding::Yes the last group is filled with "=".
std::string encode(std::span<const std::uint8_t> bytes, Padding padding);

// The value (0 to 63) of one alphabet character, or -1 for any other.
int sextet(char c);

}  // namespace pelmo_core::base64
