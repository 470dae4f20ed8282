// Reading series: header layouts, the points of a tier, and plain file reads
// of a file the writer keeps changing.
#include <atomic>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "file_bytes.h"
#include "series/format.h"
#include "series/layout.h"
#include "series/read.h"
#include "series/series_file.h"
#include "temp_dir.h"

using namespace pelmo_core::series;
using pelmo_test::TempDir;
using pelmo_test::write_file;

namespace {

// Builds series images in memory or on disk, records into them or damages them, and checks what
// the readers give back. Layout tests hand raw bytes to parse_layout, point tests use read_tier or
// read_tier_points, and file tests use read_tier_from_file. That last call has a two-level result:
// the outer level fails on an I/O error or a short file, while the inner one is empty when no
// usable series or tier is there. The byte offsets follow one arrangement: 64 header bytes, 32
// bytes per tier descriptor, then the slot areas in tier order.
constexpr std::uint16_t kReadLost = 0xFFFF;

// Returns the whole image, slot areas included, not just the header bytes. Nothing has been
// recorded, so its tiers count as unwritten. The bytes are copied into a vector because the series
// itself ends with this function.
std::vector<std::uint8_t> header_of(const std::vector<SeriesTier>& tiers, std::uint32_t id = 1) {
  auto series = SeriesFile::in_memory(id, tiers);
  EXPECT_TRUE(series);
  return {series->bytes().begin(), series->bytes().end()};
}

// Stores the low byte first and overwrites two bytes in place. Nothing checks the range, so at + 1
// must lie inside the vector.
void put_u16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
// Writes eight bytes, low byte first, so a small value also clears the upper bytes: 30 becomes 30
// followed by seven zeros. The tests use it for a last written time, which sits 16 bytes into a
// tier's descriptor.
void put_u64(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A point for comparisons; absent values are written as std::nullopt.
SeriesPoint pt(std::uint64_t t, std::optional<float> rtt, std::optional<float> max,
               std::optional<float> loss) {
  return SeriesPoint{t, rtt, max, loss};
}

// A missing read is reported as a failure here, and an empty SeriesRead goes back so that the
// calling test can continue without dereferencing nothing.
SeriesRead read_memory(const SeriesFile& series, std::uint8_t tier, std::uint64_t limit) {
  auto read = series.read_tier(tier, limit);
  EXPECT_TRUE(read);
  return read ? *read : SeriesRead{};
}

}  // namespace

TEST(SeriesLayout, ParsesTheDesktopHeader) {
  auto bytes = header_of(desktop_tiers(), 77);
  // The parser gets a prefix of the image, so it has to work out the area offsets from the
  // descriptors without seeing the areas.
  auto layout = parse_layout(std::span(bytes).first(format::kHeaderReadSize));
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->device_id, 77u);
  EXPECT_EQ(layout->tiers,
            (std::vector<TierLayout>{
                {1, 3600, 2, 0}, {10, 8640, 5, 0}, {300, 8928, 5, 0}, {3600, 8784, 5, 0}}));
  // Four descriptors end at 64 + 4 * 32 = 192, where the first area starts. Adding slots times
  // slot size gives the rest: 192 + 3600 * 2 = 7392, 7392 + 8640 * 5 = 50592, and 50592 + 8928 * 5
  // = 95232.
  EXPECT_EQ(layout->area_offsets, (std::vector<std::uint64_t>{192, 7392, 50592, 95232}));
  // The descriptors are all it needs.
  EXPECT_EQ(parse_layout(std::span(bytes).first(192)), layout);
}

// Each case breaks one header rule in an otherwise good desktop image and expects no layout. The
// version is a 16-bit value in bytes 4 and 5, and the tier count is in byte 6.
TEST(SeriesLayout, RefusesDamagedHeaders) {
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> damage;
  };
  const Case cases[] = {
      {"shorter than the header", [](auto& b) { b.resize(63); }},
      {"shorter than its descriptors", [](auto& b) { b.resize(64 + 32 * 4 - 1); }},
      {"magic", [](auto& b) { b[0] = 'p'; }},
      {"version 0", [](auto& b) { b[4] = 0; }},
      {"version 2", [](auto& b) { b[4] = 2; }},
      {"version in the high byte", [](auto& b) { b[5] = 1; }},
      {"no tiers", [](auto& b) { b[6] = 0; }},
      {"nine tiers", [](auto& b) { b[6] = 9; }},
      {"zero step",
       [](auto& b) {
         // The second descriptor starts at 64 + 32 = 96 with its step, low byte first. Its step of
         // 10 becomes 0.
         b[96] = 0;
         b[97] = 0;
       }},
      {"zero slots", [](auto& b) { put_u16(b, 128 + 4, 0); }},
      {"slot size 3", [](auto& b) { b[160 + 8] = 3; }},
      {"slot size 0", [](auto& b) { b[64 + 8] = 0; }},
  };
  for (const Case& c : cases) {
    auto bytes = header_of(desktop_tiers());
    // 320 bytes are 64 + 8 * 32, room for the largest permitted number of descriptors. The two
    // length cases cut further from here, so their own sizes are what the parser sees.
    bytes.resize(320);
    c.damage(bytes);
    EXPECT_FALSE(parse_layout(bytes)) << c.name;
  }
}

// The slot size comes from the descriptor and not from the tier's position or step. Here the sizes
// are swapped from the usual 2 for the first tier and 5 for the next.
TEST(SeriesLayout, AcceptsEitherSlotSizeOnAnyTier) {
  auto bytes = header_of({{1, 10}, {10, 10}});
  bytes[64 + 8] = 5;
  bytes[96 + 8] = 2;
  auto layout = parse_layout(bytes);
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->tiers[0].slot_size, 5);
  // The first area starts at 64 + 2 * 32 = 128 and now takes 10 * 5 = 50 bytes, which moves the
  // second to 178. With the original slot size of 2 it would start at 148.
  EXPECT_EQ(layout->area_offsets, (std::vector<std::uint64_t>{128, 178}));
}

TEST(SeriesRead, RawPointsKeepGapsAndDropLeadingEmptySlots) {
  auto series = SeriesFile::in_memory(9, {{{1, 60}}});
  ASSERT_TRUE(series);
  const std::uint64_t t = 1000;
  // Recorded values are tenths of a millisecond, so 50 reads back as 5.0. Skipping t - 1 leaves a
  // gap between two written seconds.
  series->record(t - 2, 50);
  // A lost reading is still a written slot: it has no round trip time but a loss of 100, which
  // sets it apart from the gap, where the loss is absent too.
  series->record(t, kReadLost);

  auto three = read_memory(*series, 0, 3);
  EXPECT_EQ(three.device_id, 9u);
  EXPECT_EQ(three.step_s, 1u);
  EXPECT_EQ(three.tier, 0);
  EXPECT_EQ(three.points, (std::vector<SeriesPoint>{pt(t - 2, 5.0f, 5.0f, 0.0f),
                                                    pt(t - 1, {}, {}, {}), pt(t, {}, {}, 100.0f)}));
  EXPECT_EQ(read_memory(*series, 0, 100).points,
            three.points);  // at most 60 slots, empties dropped
  // The limit counts back from the last written time, so a limit of 1 gives the newest slot.
  EXPECT_EQ(read_memory(*series, 0, 1).points, (std::vector<SeriesPoint>{pt(t, {}, {}, 100.0f)}));
}

// A tier that exists but holds nothing gives a read with its step and number and no points, while
// a tier number past the end gives no read at all.
TEST(SeriesRead, LimitsAndUnwrittenTiers) {
  auto series = SeriesFile::in_memory(1, {{{1, 60}, {10, 6}}});
  ASSERT_TRUE(series);
  auto unwritten = read_memory(*series, 1, 10);
  EXPECT_TRUE(unwritten.points.empty());
  EXPECT_EQ(unwritten.step_s, 10u);
  EXPECT_EQ(unwritten.tier, 1);

  // 200 seconds go into a ring of 60 slots, so older seconds are overwritten and 1140 to 1199
  // remain. The coarser tier's six buckets cover the same minute, starting at 1140 and ending with
  // the one at 1190.
  for (std::uint64_t t = 1000; t < 1200; ++t) series->record(t, static_cast<std::uint16_t>(t));
  auto raw = read_memory(*series, 0, 1'000'000);
  ASSERT_EQ(raw.points.size(), 60u);  // a limit above the slot count reads every slot once
  for (std::size_t i = 0; i < 60; ++i) {
    EXPECT_EQ(raw.points[i].t, 1140 + i);
    EXPECT_EQ(raw.points[i].rtt_ms, static_cast<float>(1140 + i) / 10.0f);
  }
  EXPECT_TRUE(read_memory(*series, 0, 0).points.empty());
  auto buckets = read_memory(*series, 1, 6);
  ASSERT_EQ(buckets.points.size(), 6u);
  EXPECT_EQ(buckets.points.front().t, 1140u);
  EXPECT_EQ(buckets.points.back().t, 1190u);
  EXPECT_FALSE(series->read_tier(2, 10));
}

TEST(SeriesRead, EarlyTimesStartAtZero) {
  // A last written time closer to 1970 than the ring is long starts the points at 0.
  auto series = SeriesFile::in_memory(1, {{{1, 60}, {10, 6}}});
  ASSERT_TRUE(series);
  series->record(0, 5);
  series->record(3, 7);
  // Counting 60 slots back from time 3 would go below zero, and in unsigned arithmetic that would
  // wrap to a huge time. The read is cut to the four seconds 0 to 3 instead.
  EXPECT_EQ(read_memory(*series, 0, 60).points,
            (std::vector<SeriesPoint>{pt(0, 0.5f, 0.5f, 0.0f), pt(1, {}, {}, {}), pt(2, {}, {}, {}),
                                      pt(3, 0.7f, 0.7f, 0.0f)}));
  // Its bucket starts at 0, which a last written time cannot tell from nothing written.
  EXPECT_TRUE(read_memory(*series, 1, 6).points.empty());
}

// Stored codes are one above the value in tenths, because 0 marks an absent one: 51 gives 5.0 ms
// and 1 gives 0.0 ms. 0xFFFF means lost, so 0xFFFE is the largest time, 6553.3 ms. An aggregate
// slot holds the mean code, the max code and a loss percentage byte, and mean and max can be
// absent independently.
TEST(SeriesRead, SlotValuesBecomeMilliseconds) {
  auto bytes = header_of({{1, 4}, {10, 4}});
  // Two descriptors end at 128, and four raw slots of 2 bytes bring the aggregate area to 136.
  const std::size_t raw = 128, agg = 136;
  struct Case {
    const char* name;
    std::size_t tier;
    std::vector<std::uint8_t> slot;  // as stored
    SeriesPoint point;               // at time 10 * 3 (raw) or 30 (aggregate)
  };
  const Case cases[] = {
      {"raw code 51", 0, {51, 0}, pt(30, 5.0f, 5.0f, 0.0f)},
      {"raw code 1", 0, {1, 0}, pt(30, 0.0f, 0.0f, 0.0f)},
      {"raw largest", 0, {0xFE, 0xFF}, pt(30, 6553.3f, 6553.3f, 0.0f)},
      {"raw lost", 0, {0xFF, 0xFF}, pt(30, {}, {}, 100.0f)},
      {"aggregate", 1, {52, 0, 101, 0, 33}, pt(30, 5.1f, 10.0f, 33.0f)},
      {"aggregate lost", 1, {0xFF, 0xFF, 0xFF, 0xFF, 100}, pt(30, {}, {}, 100.0f)},
      {"aggregate without a max", 1, {52, 0, 0, 0, 0}, pt(30, 5.1f, {}, 0.0f)},
      {"aggregate with a lost max", 1, {52, 0, 0xFF, 0xFF, 50}, pt(30, 5.1f, {}, 50.0f)},
      {"aggregate lost mean with a max", 1, {0xFF, 0xFF, 11, 0, 90}, pt(30, {}, 1.0f, 90.0f)},
  };
  for (const Case& c : cases) {
    auto b = bytes;
    // Without a last written time the tier would count as unwritten and the planted slot would not
    // be read. 30 is a multiple of both steps, so it suits either tier.
    put_u64(b, 64 + 32 * c.tier + 16, 30);
    // A slot's place is time / step modulo the slot count. For time 30 the raw slot is 30 % 4 = 2,
    // at byte 132, and the aggregate slot is 3 % 4 = 3, at byte 151.
    std::size_t slot = c.tier == 0 ? raw + 2 * (30 % 4) : agg + 5 * (3 % 4);
    std::copy(c.slot.begin(), c.slot.end(), b.begin() + static_cast<std::ptrdiff_t>(slot));
    auto layout = parse_layout(b);
    ASSERT_TRUE(layout);
    // read_tier_points expects the bytes to begin at the tier's own area, not at the start of the
    // image.
    auto area = std::span(b).subspan(layout->area_offsets[c.tier]);
    auto read = read_tier_points(*layout, static_cast<std::uint8_t>(c.tier), area, 1);
    ASSERT_TRUE(read) << c.name;
    EXPECT_EQ(read->points, std::vector<SeriesPoint>{c.point}) << c.name;
  }
}

TEST(SeriesRead, InconsistentTiersReadAsNone) {
  auto bytes = header_of({{1, 4}, {10, 4}});
  auto layout = parse_layout(bytes);
  ASSERT_TRUE(layout);
  // The second area starts at 136 and needs 4 * 5 = 20 bytes, so the cut to 19 below misses by
  // one.
  auto area = std::span<const std::uint8_t>(bytes).subspan(136);
  EXPECT_TRUE(read_tier_points(*layout, 1, area, 4));
  EXPECT_FALSE(read_tier_points(*layout, 1, area.first(19), 4)) << "area cut short";
  EXPECT_FALSE(read_tier_points(*layout, 2, area, 4)) << "no such tier";
  // An aggregate's last written time is the start of a bucket and must be a multiple of its step;
  // 35 is not a multiple of 10.
  layout->tiers[1].last_written = 35;
  EXPECT_FALSE(read_tier_points(*layout, 1, area, 4)) << "last written between buckets";
}

// Uses the in-memory read as the reference for the file read. The series stays open and is not
// flushed first, so the records must already be visible to a plain read of the file.
TEST(SeriesRead, FileReadsGiveWhatWasWritten) {
  TempDir dir;
  auto path = dir / "4.pts";
  auto series = SeriesFile::open(path, 4, desktop_tiers());
  ASSERT_TRUE(series);
  std::uint64_t t = 1'700'000'000;
  for (int i = 0; i < 20000; ++i) {
    // Every 500th step jumps 123 seconds, leaving gaps in the raw tier and skipped buckets in the
    // 10-second one. The times span far more than 3600 seconds, so the raw ring also wraps.
    t += i % 500 == 0 ? 123 : 1;
    series->record(t, i % 11 == 0 ? kReadLost : static_cast<std::uint16_t>(i % 3000));
  }
  const std::uint64_t limits[] = {0, 1, 17, 3600, 100000};
  for (std::uint8_t tier = 0; tier < 4; ++tier) {
    for (std::uint64_t limit : limits) {
      auto from_file = read_tier_from_file(path, tier, limit);
      ASSERT_TRUE(from_file) << from_file.error().to_string();
      ASSERT_TRUE(*from_file);
      auto from_memory = series->read_tier(tier, limit);
      ASSERT_TRUE(from_memory);
      EXPECT_EQ(**from_file, *from_memory) << "tier " << int{tier} << " limit " << limit;
      EXPECT_EQ((*from_file)->device_id, 4u);
    }
  }
  // The desktop series has tiers 0 to 3. Asking for tier 4 is an empty result, not an error.
  auto beyond = read_tier_from_file(path, 4, 10);
  ASSERT_TRUE(beyond);
  EXPECT_FALSE(*beyond);
}

TEST(SeriesRead, MissingAndUnreadableFilesReadAsNone) {
  TempDir dir;
  auto missing = read_tier_from_file(dir / "1.pts", 0, 10);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  auto good = header_of({{1, 60}});
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> damage;
  };
  const Case cases[] = {
      {"empty file", [](auto& b) { b.clear(); }},
      {"magic", [](auto& b) { b[1] = 'X'; }},
      {"version", [](auto& b) { b[4] = 3; }},
      {"tier count", [](auto& b) { b[6] = 0; }},
      {"last written between steps",
       [](auto& b) {
         // The step must grow first: with the original step of 1 any last written time would fit.
         // With a step of 10, the time 15 falls between two steps.
         b[64] = 10;
         put_u64(b, 64 + 16, 15);
       }},
  };
  for (const Case& c : cases) {
    auto b = good;
    c.damage(b);
    write_file(dir / "2.pts", b);
    auto read = read_tier_from_file(dir / "2.pts", 0, 10);
    ASSERT_TRUE(read) << c.name << ": " << read.error().to_string();
    EXPECT_FALSE(*read) << c.name;
  }
}

// A header that promises more bytes than the file holds is an error, unlike a damaged header,
// which reads as none. This applies even to these unwritten tiers and a limit of 10.
TEST(SeriesRead, ShortFilesAreErrors) {
  TempDir dir;
  auto path = dir / "3.pts";
  struct Case {
    const char* name;
    std::uint8_t tier;
    std::function<void(std::vector<std::uint8_t>&)> damage;
  };
  const Case cases[] = {
      {"last area cut by a byte", 3, [](auto& b) { b.pop_back(); }},
      {"only the header", 0, [](auto& b) { b.resize(192); }},
      // A damaged length that would ask for gigabytes must be neither read nor allocated.
      {"huge slot count", 2, [](auto& b) { std::fill_n(b.begin() + 128 + 4, 4, 0xFF); }},
  };
  for (const Case& c : cases) {
    auto b = header_of(desktop_tiers());
    c.damage(b);
    write_file(path, b);
    auto read = read_tier_from_file(path, c.tier, 10);
    ASSERT_FALSE(read) << c.name;
    EXPECT_NE(read.error().to_string().find("unexpected end of file"), std::string::npos)
        << c.name << ": " << read.error().to_string();
  }
  // The tiers before the cut still read.
  auto b = header_of(desktop_tiers());
  // Cuts the file exactly where the fourth area starts, so the first three are complete. A read
  // needs just the area of its own tier.
  b.resize(95232);
  write_file(path, b);
  for (std::uint8_t tier = 0; tier < 3; ++tier) {
    auto read = read_tier_from_file(path, tier, 10);
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_TRUE(*read);
  }
}

// A folder in the file's place exists but cannot be read as a file, so it must not pass for a
// missing one.
TEST(SeriesRead, OtherOpenFailuresAreErrors) {
  TempDir dir;
  std::filesystem::create_directory(dir / "1.pts");
  EXPECT_FALSE(read_tier_from_file(dir / "1.pts", 0, 10));
}

TEST(SeriesRead, ReadsWhileTheWriterKeepsRecording) {
  // The writer rewrites slots and last written times under the reader's feet;
  // every read must still give sound points or none, never an error.
  TempDir dir;
  auto path = dir / "6.pts";
  auto series = SeriesFile::open(path, 6, {{{1, 600}, {10, 60}}});
  ASSERT_TRUE(series);
  std::atomic<bool> done = false;
  std::thread writer([&] {
    std::uint64_t t = 1'700'000'000;
    // 200000 seconds run through the 600 raw slots over 300 times, so reads keep meeting slots
    // that are being replaced.
    for (int i = 0; i < 200000; ++i) series->record(++t, static_cast<std::uint16_t>(i % 1000));
    done = true;
  });
  int reads = 0;
  // The second condition guarantees ten passes even if the writer finishes before the reader gets
  // going.
  while (!done || reads < 10) {
    for (std::uint8_t tier = 0; tier < 2; ++tier) {
      auto read = read_tier_from_file(path, tier, 1000);
      ASSERT_TRUE(read) << read.error().to_string();
      // None is acceptable here, since the header and slots can change between the reader's steps.
      if (!*read) continue;
      const auto& points = (*read)->points;
      ASSERT_LE(points.size(), tier == 0 ? 600u : 60u);
      for (std::size_t i = 1; i < points.size(); ++i) {
        // Consecutive points must be exactly one step apart, whatever the slots held. Starting at
        // 1 lets an empty or single-point read through.
        ASSERT_EQ(points[i].t, points[i - 1].t + (*read)->step_s);
      }
    }
    ++reads;
  }
  // The thread uses series and done by reference, so it has to end before they go out of scope.
  writer.join();
}
