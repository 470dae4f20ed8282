#pragma once

#include <cstdint>

namespace pelmo_core {

// The first output of SplitMix64 seeded with `seed` (64-bit wrapping arithmetic).
constexpr std::uint64_t splitmix64(std::uint64_t seed) {
  std::uint64_t z = seed + 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// splitmix64(seed) as a fraction in [0, 1): its top 53 bits times 2^-53.
constexpr double splitmix_fraction(std::uint64_t seed) {
  return static_cast<double>(splitmix64(seed) >> 11) * 0x1.0p-53;
}

}  // namespace pelmo_core
