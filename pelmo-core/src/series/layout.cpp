/*
 * Decodes the start of a series file into a SeriesLayout, checking sizes before the reads they
 * cover, and adds up where each tier's data area begins, which the file itself does not store.
 */
#include "series/layout.h"

#include <algorithm>

#include "series/format.h"

namespace pelmo_core::series {

std::optional<SeriesLayout> parse_layout(std::span<const std::uint8_t> bytes) {
  using namespace format;
  if (bytes.size() < kHeaderSize) return std::nullopt;
  const std::uint8_t* p = bytes.data();
  if (!std::equal(kMagic.begin(), kMagic.end(), p + kMagicOffset)) return std::nullopt;
  if (load_u16(p + kVersionOffset) != kVersion) return std::nullopt;
  std::size_t count = p[kTierCountOffset];
  if (count < 1 || count > kMaxTiers || bytes.size() < areas_offset(count)) return std::nullopt;

  SeriesLayout layout;
  layout.device_id = load_u32(p + kDeviceIdOffset);
  layout.tiers.reserve(count);
  layout.area_offsets.reserve(count);
  std::uint64_t offset = areas_offset(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* d = p + descriptor_offset(i);
    TierLayout tier{load_u32(d + kStepOffset), load_u32(d + kSlotsOffset), d[kSlotSizeOffset],
                    load_u64(d + kLastWrittenOffset)};
    if (tier.step_s == 0 || tier.slots == 0) return std::nullopt;
    if (tier.slot_size != kRawSlotSize && tier.slot_size != kAggregateSlotSize) return std::nullopt;
    layout.tiers.push_back(tier);
    layout.area_offsets.push_back(offset);
    // Widened to 64 bits first, since a slot count near 2^32 times 5 overflows 32 bits. With two
    // tiers the first area starts at 64 + 2 * 32 = 128, and 100 slots of 2 bytes put the second at
    // 328.
    offset += std::uint64_t{tier.slots} * tier.slot_size;
  }
  return layout;
}

}  // namespace pelmo_core::series
