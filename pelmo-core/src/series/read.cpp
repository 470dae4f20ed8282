/*
 * Turns the slots of one tier's ring into a list of points ordered by time. read_tier_from_file
 * fetches the header and then the tier's data area, and passes both to read_tier_points, which
 * works only on memory and so also serves SeriesFile::read_tier. Since the file may change between
 * the two reads, a header or last written time that fails its check starts the whole sequence
 * again from the open.
 */
#include "series/read.h"

#include <array>
#include <chrono>
#include <thread>

#include "series/format.h"
#include "series/mapping.h"

namespace pelmo_core::series {

namespace {

constexpr int kFileAttempts = 3;
constexpr auto kRetryPause = std::chrono::milliseconds(2);

// Code 1 is 0.0 ms and code 124 is 12.3 ms. The empty and lost codes must be filtered out by the
// caller.
float to_ms(std::uint16_t code) { return static_cast<float>(code - 1) / 10.0f; }

SeriesPoint point_of(std::uint64_t t, const std::uint8_t* slot, std::uint8_t slot_size) {
  using namespace format;
  std::uint16_t mean;
  std::uint16_t max;
  std::uint8_t loss;
  if (slot_size == kAggregateSlotSize) {
    mean = load_u16(slot + kMeanOffset);
    max = load_u16(slot + kMaxOffset);
    loss = slot[kLossOffset];
  } else {
    // A raw slot has a single code, so it serves as mean and maximum, and its loss is all or
    // nothing.
    mean = max = load_u16(slot);
    loss = mean == kLostCode ? 100 : 0;
  }
  SeriesPoint point{.t = t};
  // An empty slot leaves even the loss absent, while a lost one gets a loss of 100 without times;
  // read_tier_points tells them apart by this.
  if (mean == kEmptyCode) return point;
  if (mean != kLostCode) point.rtt_ms = to_ms(mean);
  if (max != kEmptyCode && max != kLostCode) point.max_ms = to_ms(max);
  point.loss_pct = static_cast<float>(loss);
  return point;
}

}  // namespace

std::optional<SeriesRead> read_tier_points(const SeriesLayout& layout, std::uint8_t tier,
                                           std::span<const std::uint8_t> area,
                                           std::uint64_t limit) {
  if (tier >= layout.tiers.size()) return std::nullopt;
  const TierLayout& t = layout.tiers[tier];
  if (area.size() < std::uint64_t{t.slots} * t.slot_size) return std::nullopt;
  // The loop below ends only when it hits last_written exactly, which needs a multiple of the
  // step. parse_layout has already refused a step of zero.
  if (t.last_written % t.step_s != 0) return std::nullopt;

  SeriesRead read{.device_id = layout.device_id, .step_s = t.step_s, .tier = tier};
  std::uint64_t n = std::min<std::uint64_t>(t.slots, limit);
  if (n == 0 || t.last_written == 0) return read;

  std::uint64_t span = (n - 1) * t.step_s;
  // Stops at time 0 when the ring reaches further back than that. With a step of 60, 10 slots and
  // a last time of 120, the span is 540, so the times are 0, 60 and 120.
  std::uint64_t first = span > t.last_written ? 0 : t.last_written - span;
  read.points.reserve(n);
  for (std::uint64_t time = first;; time += t.step_s) {
    // Must match the slot choice in SeriesFile::write_slot: with a step of 60 and 10 slots, time
    // 1260 is step 21 and lands in slot 1.
    std::uint64_t slot = (time / t.step_s) % t.slots;
    SeriesPoint point = point_of(time, area.data() + slot * t.slot_size, t.slot_size);
    // Slots never written or cleared before the first real point carry no history.
    if (!read.points.empty() || point.rtt_ms || point.loss_pct) read.points.push_back(point);
    if (time == t.last_written) break;
  }
  return read;
}

Result<std::optional<SeriesRead>> read_tier_from_file(const std::filesystem::path& path,
                                                      std::uint8_t tier, std::uint64_t limit) {
  std::array<std::uint8_t, format::kHeaderReadSize> header{};
  std::vector<std::uint8_t> area;
  for (int attempt = 1; attempt <= kFileAttempts; ++attempt) {
    if (attempt > 1) std::this_thread::sleep_for(kRetryPause);
    auto opened = File::open_read(path);
    if (!opened) return std::unexpected(opened.error());
    if (!*opened) return std::nullopt;
    const File& file = **opened;

    auto got = file.read_some_at(0, header);
    if (!got) return std::unexpected(got.error());
    // A header caught while the file is re-created parses on a later attempt.
    auto layout = parse_layout(std::span(header).first(*got));
    if (!layout) continue;
    if (tier >= layout->tiers.size()) return std::nullopt;

    const TierLayout& t = layout->tiers[tier];
    std::uint64_t area_size = std::uint64_t{t.slots} * t.slot_size;
    if (auto filled = file.read_exact_at(layout->area_offsets[tier], area_size, area); !filled) {
      return std::unexpected(filled.error());
    }
    // A last written time caught in the middle of its update reads on a later attempt.
    if (auto read = read_tier_points(*layout, tier, area, limit)) return read;
  }
  return std::nullopt;
}

}  // namespace pelmo_core::series
