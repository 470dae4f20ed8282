#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"

namespace pelmo_core {

// Fills `out` from the system's random source (getrandom). A failure is an
// error; there is no weaker fallback.
Result<void> fill_random(std::span<std::uint8_t> out);

template <std::size_t N>
Result<std::array<std::uint8_t, N>> random_bytes() {
  std::array<std::uint8_t, N> out{};
  if (auto r = fill_random(out); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace pelmo_core
