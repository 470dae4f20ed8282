#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "series/mapping.h"
#include "series/read.h"
#include "series/tier.h"

namespace pelmo_core::series {

// The running aggregate of the current bucket of one aggregate tier, held in
// memory only. All zero means empty.
struct BucketAccumulator {
  std::uint64_t bucket_start = 0;  // Unix seconds
  std::uint64_t sum = 0;           // round-trip units (100 µs) of the successful samples
  std::uint32_t ok = 0;            // successful samples
  std::uint32_t lost = 0;          // lost samples
  std::uint16_t max = 0;           // largest sample code seen
};

// What a series last stored into the slot of an aggregate tier's current
// bucket. A sample that leaves the aggregate as it was then stores nothing,
// which keeps the tier's pages out of the caches and the TLB.
struct StoredAggregate {
  std::uint64_t bucket_start = 0;
  std::uint16_t mean = 0;
  std::uint16_t max = 0;
  std::uint8_t loss = 0;
  bool valid = false;  // false: nothing stored since the series was opened
};

// One device's open series: a ring of slots per tier in a mapped file, or in
// memory with the same layout. Owned and used by one thread at a time; other
// threads read the file with read_tier_from_file.
class SeriesFile {
 public:
  // Opens the series file at `path`, created private (0600) when missing. A
  // file of the expected size whose header matches `tiers` is reused as it is
  // (samples, creation time and stored device id); any other file is
  // re-created empty with a fresh header. Every byte of the file has its disk
  // block once this succeeds, so a full disk fails here rather than in a later
  // write; a symbolic link at `path` fails too. `tiers` must pass check_tiers.
  static Result<SeriesFile> open(const std::filesystem::path& path, std::uint32_t device_id,
                                 std::span<const SeriesTier> tiers);
  // An empty series of the same layout that lives in memory only.
  static Result<SeriesFile> in_memory(std::uint32_t device_id, std::span<const SeriesTier> tiers);

  // Records one ping result at Unix time `t`: `value` is the round-trip time in
  // 100-microsecond units, 0xFFFF for a lost probe. Writes the raw slot and the
  // aggregate of the current bucket of every further tier, clearing the slots
  // skipped since the previous write. Never fails and allocates nothing.
  void record(std::uint64_t t, std::uint16_t value);

  // Writes modified pages to the file and the file to the disk; for an
  // in-memory series it has no lasting effect.
  Result<void> flush() const;

  // Up to `limit` points of tier `tier`; none when the series has no such tier.
  std::optional<SeriesRead> read_tier(std::uint8_t tier, std::uint64_t limit) const;

  std::uint32_t device_id() const { return device_id_; }
  bool file_backed() const { return file_backed_; }
  const std::vector<SeriesTier>& tiers() const { return tiers_; }
  // The whole series as it is stored.
  std::span<const std::uint8_t> bytes() const { return mapping_.bytes(); }

 private:
  SeriesFile(Mapping mapping, std::span<const SeriesTier> tiers, std::uint32_t device_id,
             bool file_backed);

  void write_slot(std::size_t tier, std::uint64_t t, std::uint16_t code, std::uint16_t max_code,
                  std::uint8_t loss);

  Mapping mapping_;
  std::vector<SeriesTier> tiers_;
  std::vector<std::uint64_t> area_offsets_;      // byte offset of each tier's data area
  std::vector<BucketAccumulator> accumulators_;  // one per tier; tier 0's stays unused
  std::vector<StoredAggregate> stored_;          // one per tier; tier 0's stays unused
  std::uint32_t device_id_ = 0;
  bool file_backed_ = false;
};

}  // namespace pelmo_core::series
