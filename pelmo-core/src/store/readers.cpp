/*
 * Bounds numbers to the nearest limit, but fails on text that is no address.
 */
#include "store/readers.h"

#include <algorithm>

#include "base/ip.h"
#include "store/map_item_limits.h"

namespace pelmo_core::store {

std::uint8_t clamp_font_px(std::int64_t value) {
  // Clamped before narrowing: 256 gives 40, where narrowing first would wrap to 0 and give 6.
  return static_cast<std::uint8_t>(std::clamp<std::int64_t>(value, kFontPxMin, kFontPxMax));
}

std::uint8_t clamp_lines(std::int64_t value) {
  return static_cast<std::uint8_t>(std::clamp<std::int64_t>(value, kLinesMin, kLinesMax));
}

StoreResult<net::IpAddr> stored_address(const std::string& text) {
  auto ip = net::parse_ip(text);
  if (!ip) return std::unexpected(StoreError::address(text));
  return *ip;
}

}  // namespace pelmo_core::store
