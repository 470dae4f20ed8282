// libFuzzer target for the series file reader on a damaged file: any bytes
// give a layout or none, and every tier a read or none, never a crash or a
// read past the bytes; a layout that parses places its tiers' areas one after
// another; reading the same bytes from a file gives what reading them in
// memory gives.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>

#include "series/format.h"
#include "series/layout.h"
#include "series/read.h"

using namespace pelmo_core::series;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const std::filesystem::path& scratch_file() {
  static const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("pelmo-series-fuzz-" + std::to_string(::getpid()) + ".pts");
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  auto layout = parse_layout(bytes);
  if (!layout) return 0;
  check(!layout->tiers.empty() && layout->tiers.size() <= format::kMaxTiers);
  check(layout->area_offsets.size() == layout->tiers.size());
  check(layout->area_offsets[0] == format::areas_offset(layout->tiers.size()));

  // The limit comes from the last byte, so that short and whole reads are both tried.
  std::uint64_t limit = size > 0 ? data[size - 1] % 64 : 0;
  {
    std::ofstream out(scratch_file(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  for (std::size_t tier = 0; tier < layout->tiers.size(); ++tier) {
    const TierLayout& t = layout->tiers[tier];
    std::uint64_t area_size = std::uint64_t{t.slots} * t.slot_size;
    if (tier + 1 < layout->tiers.size()) check(layout->area_offsets[tier + 1] == layout->area_offsets[tier] + area_size);
    std::uint64_t offset = layout->area_offsets[tier];
    std::span<const std::uint8_t> area = offset <= size ? bytes.subspan(offset) : std::span<const std::uint8_t>();
    auto in_memory = read_tier_points(*layout, static_cast<std::uint8_t>(tier), area, limit);
    if (in_memory) check(in_memory->points.size() <= std::min<std::uint64_t>(t.slots, limit));

    auto from_file = read_tier_from_file(scratch_file(), static_cast<std::uint8_t>(tier), limit);
    if (area.size() < area_size) {
      check(!from_file.has_value());
    } else {
      check(from_file.has_value() && *from_file == in_memory);
    }
  }
  std::filesystem::remove(scratch_file());
  return 0;
}
