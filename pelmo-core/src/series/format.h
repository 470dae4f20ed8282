#pragma once

// The layout of a series ring file, the one place that defines it. All integers
// are little-endian; every byte not named here is zero. A file is a 64-byte
// header, one 32-byte descriptor per tier, then the tiers' data areas back to
// back in tier order. Writers (SeriesFile) and readers (parse_layout) use only
// these names.

#include <array>
#include <cstddef>
#include <cstdint>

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
inline constexpr std::size_t kStepOffset = 0;          // u32 seconds per slot
inline constexpr std::size_t kSlotsOffset = 4;         // u32 ring length
inline constexpr std::size_t kSlotSizeOffset = 8;      // u8
inline constexpr std::size_t kLastWrittenOffset = 16;  // u64 Unix seconds, 0 while unwritten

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
template <class T>
T load_le(const std::uint8_t* p) {
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
  return v;
}
template <class T>
void store_le(std::uint8_t* p, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline std::uint16_t load_u16(const std::uint8_t* p) { return load_le<std::uint16_t>(p); }
inline std::uint32_t load_u32(const std::uint8_t* p) { return load_le<std::uint32_t>(p); }
inline std::uint64_t load_u64(const std::uint8_t* p) { return load_le<std::uint64_t>(p); }
inline void store_u16(std::uint8_t* p, std::uint16_t v) { store_le(p, v); }
inline void store_u32(std::uint8_t* p, std::uint32_t v) { store_le(p, v); }
inline void store_u64(std::uint8_t* p, std::uint64_t v) { store_le(p, v); }

}  // namespace pelmo_core::series::format
