#pragma once

#include <cstddef>
#include <cstdint>

// What a map item may hold. The store clamps what it reads to these, the API
// cuts labels to them, and the page draws with them: ui/logic.js keeps the
// same numbers in its mapItemLimits, which a test compares with these.
namespace pelmo_core::store {

inline constexpr std::size_t kLabelChars = 2000;  // code points
inline constexpr std::uint8_t kFontPxMin = 6;
inline constexpr std::uint8_t kFontPxMax = 40;
inline constexpr std::uint8_t kFontPxDefault = 11;
inline constexpr std::uint8_t kLinesMin = 1;
inline constexpr std::uint8_t kLinesMax = 9;

}  // namespace pelmo_core::store
