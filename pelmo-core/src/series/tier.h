#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace pelmo_core::series {

// One resolution of a series: a ring of `slots` slots of `step_s` seconds each.
// Tier 0 holds raw samples; every further tier holds per-bucket aggregates.
struct SeriesTier {
  std::uint32_t step_s = 0;
  std::uint32_t slots = 0;

  bool operator==(const SeriesTier&) const = default;
};

// The desktop's tiers: an hour of seconds, a day of 10-second buckets, 31 days
// of 5-minute buckets and 366 days of hours.
std::vector<SeriesTier> desktop_tiers();

// Whether `tiers` describe a series that can be written and read back: 1 to 8
// tiers, each step and length at least 1, and a raw tier of 1-second steps (it
// is written at each sample's own second, and readers refuse a tier whose last
// written time is not a multiple of its step). The error says what is wrong.
Result<void> check_tiers(std::span<const SeriesTier> tiers);

// The byte size of a series file with `tiers`: header, descriptors and areas.
std::uint64_t series_size(std::span<const SeriesTier> tiers);

}  // namespace pelmo_core::series
