#pragma once

// The layout of a series ring file, the one place that defines it. All integers
// are little-endian; every byte not named here is zero. A file is a 64-byte
// header, one 32-byte descriptor per tier, then the tiers' data areas back to
// back in tier order. Writers (SeriesFile) and readers (parse_layout) use only
// these names.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace pelmo_core::series::format {

// Header.
inline constexpr std::array<std::uint8_t, 4> kMagic = {'P', 'T', 'S', '1'};
inline constexpr std::size_t kMagicOffset = 0;
inline constexpr std::size_t kVersionOffset = 4;    // u16
inline constexpr std::size_t kTierCountOffset = 6;  // u8
inline constexpr std::size_t kDeviceIdOffset = 8;   // u32
inline constexpr std::size_t kCreatedOffset = 16;   // u64 Unix seconds, 0 before 1970
inline constexpr std::size_t kHeaderSize = 64;
inline constexpr std::uint16_t kVersion = 1;
inline constexpr std::size_t kMaxTiers = 8;

// Tier descriptor, offsets relative to its start.
inline constexpr std::size_t kDescriptorSize = 32;
inline constexpr std::size_t kStepOffset = 0;         // u32 seconds per slot
inline constexpr std::size_t kSlotsOffset = 4;        // u32 ring length
inline constexpr std::size_t kSlotSizeOffset = 8;     // u8
inline constexpr std::size_t kLastWrittenOffset = 16; // u64 Unix seconds, 0 while unwritten

// Enough bytes for the header and the descriptors of the largest series.
inline constexpr std::size_t kHeaderReadSize = kHeaderSize + kDescriptorSize * kMaxTiers;

// Slots. The raw tier (0) holds one sample code; aggregate tiers hold the mean
// code, the maximum code and the loss percentage. A slot of zeros is empty.
inline constexpr std::uint8_t kRawSlotSize = 2;
inline constexpr std::uint8_t kAggregateSlotSize = 5;
inline constexpr std::size_t kMeanOffset = 0;  // u16
inline constexpr std::size_t kMaxOffset = 2;   // u16
inline constexpr std::size_t kLossOffset = 4;  // u8, 0 to 100

// Sample codes: 0 empty, 0xFFFF every probe lost, otherwise a round-trip time
// of (code - 1) units of 100 microseconds.
inline constexpr std::uint16_t kEmptyCode = 0;
inline constexpr std::uint16_t kLostCode = 0xFFFF;
inline constexpr std::uint16_t kLargestRttCode = 0xFFFE;
inline constexpr std::uint16_t kLargestRttUnits = kLargestRttCode - 1;

constexpr std::size_t descriptor_offset(std::size_t tier) {
  return kHeaderSize + kDescriptorSize * tier;
}

// Where the first data area starts in a series of `tier_count` tiers.
constexpr std::size_t areas_offset(std::size_t tier_count) {
  return kHeaderSize + kDescriptorSize * tier_count;
}

constexpr std::uint8_t slot_size(std::size_t tier) {
  return tier == 0 ? kRawSlotSize : kAggregateSlotSize;
}

// Little-endian fields; `p` must hold the field's width.
inline std::uint16_t load_u16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
inline std::uint32_t load_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(load_u16(p)) | static_cast<std::uint32_t>(load_u16(p + 2)) << 16;
}
inline std::uint64_t load_u64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(load_u32(p)) | static_cast<std::uint64_t>(load_u32(p + 4)) << 32;
}
inline void store_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void store_u32(std::uint8_t* p, std::uint32_t v) {
  store_u16(p, static_cast<std::uint16_t>(v));
  store_u16(p + 2, static_cast<std::uint16_t>(v >> 16));
}
inline void store_u64(std::uint8_t* p, std::uint64_t v) {
  store_u32(p, static_cast<std::uint32_t>(v));
  store_u32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

}  // namespace pelmo_core::series::format
