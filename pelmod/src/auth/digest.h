#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/random.h"

namespace pelmod::auth {

// Two lower-case hexadecimal digits a byte, in order; the empty text for no bytes.
std::string hex_lower(std::span<const std::uint8_t> bytes);

// The SHA-256 digest of `bytes`.
std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes);
std::array<std::uint8_t, 32> sha256(std::string_view text);

// N bytes from the system's secure random source. Its failure is the error
// "system random" (with the system's reason under it); there is no weaker source.
template <std::size_t N>
pelmo_core::Result<std::array<std::uint8_t, N>> secure_random() {
  auto bytes = pelmo_core::random_bytes<N>();
  if (!bytes) return std::unexpected(pelmo_core::Error("system random", bytes.error()));
  return bytes;
}

}  // namespace pelmod::auth
