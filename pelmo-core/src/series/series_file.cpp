#include "series/series_file.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "series/format.h"
#include "base/unix_time.h"

namespace pelmo_core::series {

namespace {

using namespace format;

void write_header(std::span<std::uint8_t> bytes, std::uint32_t device_id,
                  std::span<const SeriesTier> tiers) {
  std::uint8_t* p = bytes.data();
  std::copy(kMagic.begin(), kMagic.end(), p + kMagicOffset);
  store_u16(p + kVersionOffset, kVersion);
  p[kTierCountOffset] = static_cast<std::uint8_t>(tiers.size());
  store_u32(p + kDeviceIdOffset, device_id);
  store_u64(p + kCreatedOffset, unix_now());
  for (std::size_t i = 0; i < tiers.size(); ++i) {
    std::uint8_t* d = p + descriptor_offset(i);
    store_u32(d + kStepOffset, tiers[i].step_s);
    store_u32(d + kSlotsOffset, tiers[i].slots);
    d[kSlotSizeOffset] = slot_size(i);
    store_u64(d + kLastWrittenOffset, 0);
  }
}

// Whether a file of the expected size was written for these tiers; the stored
// device id is not compared.
bool header_matches(std::span<const std::uint8_t> bytes, std::span<const SeriesTier> tiers) {
  const std::uint8_t* p = bytes.data();
  if (!std::equal(kMagic.begin(), kMagic.end(), p + kMagicOffset)) return false;
  if (load_u16(p + kVersionOffset) != kVersion) return false;
  if (p[kTierCountOffset] != tiers.size()) return false;
  for (std::size_t i = 0; i < tiers.size(); ++i) {
    const std::uint8_t* d = p + descriptor_offset(i);
    if (load_u32(d + kStepOffset) != tiers[i].step_s) return false;
    if (load_u32(d + kSlotsOffset) != tiers[i].slots) return false;
    if (d[kSlotSizeOffset] != slot_size(i)) return false;
  }
  return true;
}

}  // namespace

SeriesFile::SeriesFile(Mapping mapping, std::span<const SeriesTier> tiers, std::uint32_t device_id,
                       bool file_backed)
    : mapping_(std::move(mapping)),
      tiers_(tiers.begin(), tiers.end()),
      accumulators_(tiers.size()),
      stored_(tiers.size()),
      device_id_(device_id),
      file_backed_(file_backed) {
  std::uint64_t offset = areas_offset(tiers.size());
  for (std::size_t i = 0; i < tiers.size(); ++i) {
    area_offsets_.push_back(offset);
    offset += std::uint64_t{tiers[i].slots} * slot_size(i);
  }
}

Result<SeriesFile> SeriesFile::open(const std::filesystem::path& path, std::uint32_t device_id,
                                    std::span<const SeriesTier> tiers) {
  if (auto valid = check_tiers(tiers); !valid) return std::unexpected(valid.error());
  const std::uint64_t size = series_size(tiers);

  auto file = File::open_read_write(path);
  if (!file) return std::unexpected(file.error());
  auto length = file->length();
  if (!length) return std::unexpected(length.error());
  if (*length == size) {
    auto mapping = file->map_shared(size);
    if (!mapping) return std::unexpected(mapping.error());
    if (header_matches(mapping->bytes(), tiers)) {
      // The file may have holes (written by another version, or copied
      // sparse): a full disk must show here, with the samples left as they are.
      if (auto allocated = file->allocate(size); !allocated) return std::unexpected(allocated.error());
      return SeriesFile(std::move(*mapping), tiers, device_id, true);
    }
  }

  // Wrong size or another layout: start over with every byte zero, every one
  // on the disk.
  if (auto cut = file->set_length(0); !cut) return std::unexpected(cut.error());
  if (auto allocated = file->allocate(size); !allocated) {
    // Give back what a partial allocation took; the file holds nothing yet.
    (void)file->set_length(0);
    return std::unexpected(allocated.error());
  }
  auto mapping = file->map_shared(size);
  if (!mapping) return std::unexpected(mapping.error());
  write_header(mapping->bytes(), device_id, tiers);
  return SeriesFile(std::move(*mapping), tiers, device_id, true);
}

Result<SeriesFile> SeriesFile::in_memory(std::uint32_t device_id,
                                         std::span<const SeriesTier> tiers) {
  if (auto valid = check_tiers(tiers); !valid) return std::unexpected(valid.error());
  auto mapping = Mapping::anonymous(series_size(tiers));
  if (!mapping) return std::unexpected(mapping.error());
  write_header(mapping->bytes(), device_id, tiers);
  return SeriesFile(std::move(*mapping), tiers, device_id, false);
}

void SeriesFile::record(std::uint64_t t, std::uint16_t value) {
  const std::uint16_t code =
      value == kLostCode ? kLostCode
                         : static_cast<std::uint16_t>(std::min(value, kLargestRttUnits) + 1);
  write_slot(0, t, code, code, 0);

  for (std::size_t i = 1; i < tiers_.size(); ++i) {
    BucketAccumulator& acc = accumulators_[i];
    const std::uint64_t bucket = t - t % tiers_[i].step_s;
    if (acc.bucket_start != bucket) acc = BucketAccumulator{.bucket_start = bucket};
    if (code == kLostCode) {
      ++acc.lost;
    } else {
      acc.sum += code - 1;
      ++acc.ok;
      acc.max = std::max(acc.max, code);
    }
    const auto loss = static_cast<std::uint8_t>(std::uint64_t{acc.lost} * 100 /
                                                (std::uint64_t{acc.ok} + acc.lost));
    std::uint16_t mean_code = kLostCode;
    std::uint16_t max_code = kLostCode;
    if (acc.ok != 0) {
      // The mean rounded half up.
      const std::uint64_t mean = (acc.sum + acc.ok / 2) / acc.ok;
      mean_code = static_cast<std::uint16_t>(std::min<std::uint64_t>(mean, kLargestRttUnits) + 1);
      max_code = acc.max;
    }
    // The slot holds this aggregate already and the tier's last written time
    // is no earlier than this bucket: storing again would change no byte.
    StoredAggregate& stored = stored_[i];
    if (stored.valid && stored.bucket_start == bucket && stored.mean == mean_code && stored.max == max_code &&
        stored.loss == loss) {
      continue;
    }
    write_slot(i, bucket, mean_code, max_code, loss);
    stored = StoredAggregate{bucket, mean_code, max_code, loss, true};
  }
}

void SeriesFile::write_slot(std::size_t tier, std::uint64_t t, std::uint16_t code,
                            std::uint16_t max_code, std::uint8_t loss) {
  std::uint8_t* base = mapping_.bytes().data();
  std::uint8_t* last_field = base + descriptor_offset(tier) + kLastWrittenOffset;
  const std::uint64_t step = tiers_[tier].step_s;
  const std::uint64_t slots = tiers_[tier].slots;
  const std::uint8_t size = slot_size(tier);
  std::uint8_t* area = base + area_offsets_[tier];
  const std::uint64_t last = load_u64(last_field);

  if (last != 0 && t > last) {
    // Clear the slots skipped since the last write; a gap of a whole ring or
    // more clears every slot but the one last written.
    const std::uint64_t k = std::min((t - last) / step, slots);
    if (k >= 2) {
      const std::uint64_t first = (last / step + 1) % slots;
      const std::uint64_t count = k - 1;
      const std::uint64_t head = std::min(count, slots - first);
      std::memset(area + first * size, 0, head * size);
      std::memset(area, 0, (count - head) * size);
    }
  }

  std::uint8_t* slot = area + (t / step) % slots * size;
  store_u16(slot + kMeanOffset, code);
  if (size == kAggregateSlotSize) {
    store_u16(slot + kMaxOffset, max_code);
    slot[kLossOffset] = loss;
  }
  if (t >= last) store_u64(last_field, t);
}

Result<void> SeriesFile::flush() const { return mapping_.flush(); }

std::optional<SeriesRead> SeriesFile::read_tier(std::uint8_t tier, std::uint64_t limit) const {
  auto bytes = mapping_.bytes();
  auto layout = parse_layout(bytes);
  if (!layout || tier >= layout->tiers.size()) return std::nullopt;
  // The header is read from the mapping, which another process could have
  // scribbled on; never look past the mapping's end.
  const std::uint64_t offset = layout->area_offsets[tier];
  const std::uint64_t size =
      std::uint64_t{layout->tiers[tier].slots} * layout->tiers[tier].slot_size;
  if (offset > bytes.size() || bytes.size() - offset < size) return std::nullopt;
  return read_tier_points(*layout, tier, std::span<const std::uint8_t>(bytes).subspan(offset, size),
                          limit);
}

}  // namespace pelmo_core::series
