/*
 * Supplies the standard tier list, checks tier lists and computes the byte size they need, taking
 * limits and slot sizes from the format helpers.
 */
#include "series/tier.h"

#include <fmt/format.h>

#include "series/format.h"

namespace pelmo_core::series {

std::vector<SeriesTier> desktop_tiers() {
  return {{1, 3600}, {10, 8640}, {300, 8928}, {3600, 8784}};
}

Result<void> check_tiers(std::span<const SeriesTier> tiers) {
  if (tiers.empty() || tiers.size() > format::kMaxTiers) {
    return fail(
        fmt::format("a series needs 1 to {} tiers, not {}", format::kMaxTiers, tiers.size()));
  }
  for (std::size_t i = 0; i < tiers.size(); ++i) {
    if (tiers[i].step_s == 0 || tiers[i].slots == 0) {
      return fail(fmt::format("series tier {} needs a step and a length of at least 1", i));
    }
  }
  // Reading the first tier is valid here because an empty list was refused above.
  if (tiers[0].step_s != 1) {
    return fail(
        fmt::format("the raw series tier needs a step of 1 second, not {}", tiers[0].step_s));
  }
  return {};
}

std::uint64_t series_size(std::span<const SeriesTier> tiers) {
  std::uint64_t size = format::areas_offset(tiers.size());
  for (std::size_t i = 0; i < tiers.size(); ++i) {
    // Slots are widened to 64 bits before multiplying, so a long tier does not overflow 32 bits.
    size += std::uint64_t{tiers[i].slots} * format::slot_size(i);
  }
  return size;
}

}  // namespace pelmo_core::series
