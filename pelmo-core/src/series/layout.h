#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace pelmo_core::series {

// One tier as its descriptor states it.
struct TierLayout {
  std::uint32_t step_s = 0;
  std::uint32_t slots = 0;
  std::uint8_t slot_size = 0;      // 2 or 5
  std::uint64_t last_written = 0;  // Unix seconds, 0 while nothing was written

  bool operator==(const TierLayout&) const = default;
};

// What a series header says.
struct SeriesLayout {
  std::uint32_t device_id = 0;
  std::vector<TierLayout> tiers;
  std::vector<std::uint64_t> area_offsets;  // byte offset of each tier's data area

  bool operator==(const SeriesLayout&) const = default;
};

// The layout stated by the header at the start of `bytes`, or none unless the
// magic, the version, a tier count of 1 to 8, every descriptor (a step and a
// length of at least 1, a slot size of 2 or 5) are whole and sound. The data
// areas are not looked at and need not be in `bytes`.
std::optional<SeriesLayout> parse_layout(std::span<const std::uint8_t> bytes);

}  // namespace pelmo_core::series
