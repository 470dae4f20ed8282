#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "series/layout.h"

namespace pelmo_core::series {

// One point of a tier: the slot's time (a bucket start for aggregate tiers) and
// its round-trip mean, maximum and loss; a value is absent where the slot has none.
struct SeriesPoint {
  std::uint64_t t = 0;
  std::optional<float> rtt_ms{};
  std::optional<float> max_ms{};
  std::optional<float> loss_pct{};

  bool operator==(const SeriesPoint&) const = default;
};

// One tier of a device's series as read.
struct SeriesRead {
  std::vector<SeriesPoint> points{};  // oldest first
  std::uint32_t device_id = 0;        // from the series header
  std::uint32_t step_s = 0;
  std::uint8_t tier = 0;

  bool operator==(const SeriesRead&) const = default;
};

// The points of tier `tier` of `layout`, whose data area is `area`: the last
// min(slots, limit) slot times up to the tier's last written time, oldest
// first, without the leading slots that hold nothing. None when the tier does
// not exist, `area` is shorter than the tier's slots, or the last written time
// is not a multiple of the step (a tier caught in the middle of a write).
std::optional<SeriesRead> read_tier_points(const SeriesLayout& layout, std::uint8_t tier,
                                           std::span<const std::uint8_t> area, std::uint64_t limit);

// Reads tier `tier` of the series file at `path` with plain file reads, safe
// while the engine writes the file through its mapping: a header or tier that
// looks inconsistent is read again, up to three attempts 2 ms apart. None for a
// missing file, a header or tier that stays unreadable, or a tier beyond the
// tier count; an error when opening or reading fails, including a data area
// cut short ("unexpected end of file"). Runs on any thread.
Result<std::optional<SeriesRead>> read_tier_from_file(const std::filesystem::path& path,
                                                      std::uint8_t tier, std::uint64_t limit);

}  // namespace pelmo_core::series
