// Series ring files: the byte layout, reuse and re-creation, recording with
// aggregation and gap clearing, and the in-memory series.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "file_bytes.h"
#include "series/series_file.h"
#include "small_disk.h"
#include "temp_dir.h"
#include "unix_now.h"

using namespace pelmo_core::series;
using pelmo_test::TempDir;
using pelmo_test::unix_now;
using pelmo_test::write_file;

namespace {

// Stored unchanged as its own code, this marks a lost probe; code 0 marks an empty slot.
constexpr std::uint16_t kLost = 0xFFFF;

// A file that cannot be opened gives an empty vector, so a size check has to come before indexing.
std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// This and the next two helpers decode little-endian numbers by hand, so the checks do not depend
// on the machine's own byte order. The caller keeps all the bytes read inside b.
std::uint16_t u16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}
// The upper half is widened before the shift: the result of u16 promotes to int, where a set top
// bit moved up by 16 would not fit.
std::uint32_t u32(std::span<const std::uint8_t> b, std::size_t at) {
  return u16(b, at) | static_cast<std::uint32_t>(u16(b, at + 2)) << 16;
}
std::uint64_t u64(std::span<const std::uint8_t> b, std::size_t at) {
  return u32(b, at) | static_cast<std::uint64_t>(u32(b, at + 4)) << 32;
}

// A slot as stored: the mean (or raw) code, the max code and the loss.
struct Slot {
  std::uint16_t code = 0;
  std::uint16_t max = 0;
  std::uint8_t loss = 0;
  bool operator==(const Slot&) const = default;
};

// Lets a failed comparison print the slot; loss is made an int because a std::uint8_t would come
// out as a character.
std::ostream& operator<<(std::ostream& os, const Slot& s) {
  return os << "{" << s.code << ", " << s.max << ", " << int{s.loss} << "}";
}

// Reads slot `index` of tier `tier` from the series' stored bytes, with the
// offsets worked out here from the tier list rather than taken from the code.
Slot slot_at(const SeriesFile& series, std::size_t tier, std::size_t index) {
  auto b = series.bytes();
  const auto& tiers = series.tiers();
  std::size_t offset = 64 + 32 * tiers.size();
  // Tier 0 has 2-byte slots and the later tiers 5-byte ones: with the desktop tiers, tier 2 starts
  // at 192 + 3600 * 2 + 8640 * 5 = 50592.
  for (std::size_t i = 0; i < tier; ++i) offset += tiers[i].slots * (i == 0 ? 2 : 5);
  if (tier == 0) {
    std::uint16_t c = u16(b, offset + 2 * index);
    // A raw slot holds only its code, so the code is repeated as the maximum, and the loss is 0
    // even for a lost probe.
    return {c, c, 0};
  }
  std::size_t at = offset + 5 * index;
  return {u16(b, at), u16(b, at + 2), b[at + 4]};
}

// Reads the 64-bit time at byte 16 of the tier's 32-byte descriptor: the last second for the raw
// tier, the start of the last bucket for an aggregate tier, and 0 before any sample.
std::uint64_t last_written(const SeriesFile& series, std::size_t tier) {
  return u64(series.bytes(), 64 + 32 * tier + 16);
}

// The device id is 1 for all of these series, which matters where their bytes are compared with a
// file's.
SeriesFile memory_series(std::vector<SeriesTier> tiers) {
  auto series = SeriesFile::in_memory(1, tiers);
  EXPECT_TRUE(series) << series.error().to_string();
  return std::move(*series);
}

}  // namespace

TEST(SeriesFile, FreshFileWithDesktopTiersHasTheExactLayout) {
  TempDir dir;
  auto path = dir / "7.pts";
  // Times taken before and after opening bound the creation time in the header, whose exact second
  // cannot be known.
  std::uint64_t before = unix_now();
  auto series = SeriesFile::open(path, 7, desktop_tiers());
  std::uint64_t after = unix_now();
  ASSERT_TRUE(series) << series.error().to_string();
  EXPECT_TRUE(series->file_backed());
  EXPECT_EQ(series->device_id(), 7u);

  auto b = file_bytes(path);
  // This is 64 header bytes, 4 * 32 for the descriptors, then 7200 + 43200 + 44640 + 43920 bytes
  // of slots. The test has to stop if the size is wrong, as the lines below index into b.
  ASSERT_EQ(b.size(), 139152u);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "PTS1");
  EXPECT_EQ(u16(b, 4), 1);
  EXPECT_EQ(b[6], 4);
  EXPECT_EQ(b[7], 0);
  EXPECT_EQ(u32(b, 8), 7u);
  EXPECT_EQ(u32(b, 12), 0u);
  EXPECT_GE(u64(b, 16), before);
  EXPECT_LE(u64(b, 16), after);
  for (std::size_t i = 24; i < 64; ++i) EXPECT_EQ(b[i], 0) << "header byte " << i;

  struct Descriptor {
    std::uint32_t step, slots;
    std::uint8_t slot_size;
  };
  const Descriptor expected[] = {{1, 3600, 2}, {10, 8640, 5}, {300, 8928, 5}, {3600, 8784, 5}};
  for (std::size_t i = 0; i < 4; ++i) {
    std::size_t d = 64 + 32 * i;
    EXPECT_EQ(u32(b, d), expected[i].step) << "tier " << i;
    EXPECT_EQ(u32(b, d + 4), expected[i].slots) << "tier " << i;
    EXPECT_EQ(b[d + 8], expected[i].slot_size) << "tier " << i;
    EXPECT_EQ(u64(b, d + 16), 0u) << "tier " << i;
    for (std::size_t j : {9, 10, 11, 12, 13, 14, 15, 24, 25, 26, 27, 28, 29, 30, 31}) {
      EXPECT_EQ(b[d + j], 0) << "tier " << i << " byte " << j;
    }
  }
  // An assertion ends the test at the first wrong byte instead of reporting up to 138960 of them.
  for (std::size_t i = 192; i < b.size(); ++i) ASSERT_EQ(b[i], 0) << "data byte " << i;

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SeriesFile, SamplesLandAtTheDesktopAreaOffsetsInTheFile) {
  // The areas start at 192, 7392, 50592 and 95232; slot of t is (t / step) mod slots.
  TempDir dir;
  auto path = dir / "1.pts";
  auto series = SeriesFile::open(path, 1, desktop_tiers());
  ASSERT_TRUE(series);
  // The raw slot is t mod 3600 = 923, at byte 192 + 1846 = 2038; the 10-second slot is 170000012
  // mod 8640 = 8012, at byte 7392 + 40060 = 47452.
  const std::uint64_t t = 1'700'000'123;  // a bucket start of none of the aggregate tiers
  series->record(t, 300);                 // code 301: both bytes non-zero
  ASSERT_TRUE(series->flush());

  auto b = file_bytes(path);
  EXPECT_EQ(u16(b, 192 + 2 * (t % 3600)), 301);
  struct Expected {
    std::size_t area, step, slots;
  };
  for (const Expected& e :
       {Expected{7392, 10, 8640}, Expected{50592, 300, 8928}, Expected{95232, 3600, 8784}}) {
    std::size_t at = e.area + 5 * ((t / e.step) % e.slots);
    EXPECT_EQ(u16(b, at), 301) << "area " << e.area;
    EXPECT_EQ(u16(b, at + 2), 301) << "area " << e.area;
    EXPECT_EQ(b[at + 4], 0) << "area " << e.area;
    // The area tells which descriptor to look in. It holds the bucket's start and not t itself:
    // 1700000120 for the 10-second tier.
    EXPECT_EQ(u64(b, 64 +
                         32 * (e.area == 7392    ? 1
                               : e.area == 50592 ? 2
                                                 : 3) +
                         16),
              t - t % e.step);
  }
  EXPECT_EQ(u64(b, 64 + 16), t);
  // Counting the non-zero bytes shows that the sample touched nothing outside the slots checked
  // above.
  std::size_t nonzero = 0;
  for (std::size_t i = 192; i < b.size(); ++i) nonzero += b[i] != 0;
  EXPECT_EQ(nonzero, 2u + 3 * 4u);  // one raw code, three code pairs with zero loss
}

// A code is the value plus one, which keeps 0 free for empty slots. 65533 + 1 is 0xFFFE, the
// largest code for a time; 65534 + 1 would be 0xFFFF and read as lost, so it is held at 0xFFFE.
TEST(SeriesFile, ValuesBecomeSampleCodes) {
  struct Case {
    std::uint16_t value, code;
  };
  const Case cases[] = {{0, 1},          {1, 2},          {50, 51},      {65532, 65533},
                        {65533, 0xFFFE}, {65534, 0xFFFE}, {kLost, kLost}};
  auto series = memory_series({{1, 100}});
  std::uint64_t t = 1000;
  for (const Case& c : cases) {
    series.record(++t, c.value);
    EXPECT_EQ(slot_at(series, 0, t % 100).code, c.code) << "value " << c.value;
  }
}

// Lost probes count in the loss but not in the mean. For 50, 51 and a loss, the mean 50.5 rounds
// to 51, code 52, the maximum is code 52 as well, and the loss 100 / 3 is cut to 33; six losses in
// seven give 85. A bucket of losses alone stores the lost mark as both mean and maximum.
TEST(SeriesFile, BucketAggregates) {
  struct Case {
    const char* name;
    std::vector<std::uint16_t> values;  // recorded one second apart inside one 10-s bucket
    Slot slot;
  };
  const Case cases[] = {
      {"mean rounds half up, loss rounds down", {50, 51, kLost}, {52, 52, 33}},
      {"only lost probes", {kLost, kLost}, {kLost, kLost, 100}},
      {"one sample", {0}, {1, 1, 0}},
      {"mean below one half rounds down", {0, 0, 1}, {1, 2, 0}},
      {"exact half rounds up", {1, 2}, {3, 3, 0}},
      {"largest times clamp", {65534, 65534, 65533}, {0xFFFE, 0xFFFE, 0}},
      {"one success among many losses",
       {kLost, kLost, kLost, kLost, kLost, kLost, 9},
       {10, 10, 85}},
  };
  for (const Case& c : cases) {
    auto series = memory_series({{1, 60}, {10, 6}});
    std::uint64_t t = 600;
    for (std::uint16_t v : c.values) series.record(t++, v);
    // The slot is right without a later sample to close the bucket, because recording stores the
    // aggregate reached so far.
    EXPECT_EQ(slot_at(series, 1, 0), c.slot) << c.name;
    EXPECT_EQ(last_written(series, 1), 600u) << c.name;
  }
}

TEST(SeriesFile, BucketsSplitAtTierBoundaries) {
  auto series = memory_series({{1, 60}, {10, 6}, {30, 4}});
  series.record(609, 10);  // last second of bucket 600 (tier 1) and of bucket 600 (tier 2)
  series.record(610, 30);  // first second of bucket 610; still bucket 600 of tier 2
  EXPECT_EQ(slot_at(series, 1, 0), (Slot{11, 11, 0}));
  EXPECT_EQ(slot_at(series, 1, 1), (Slot{31, 31, 0}));
  // Tier 2 sees both samples: the mean of 10 and 30 is 20, code 21, and the maximum is code 31.
  EXPECT_EQ(slot_at(series, 2, 0), (Slot{21, 31, 0}));
  series.record(630, kLost);  // next bucket of tier 2
  EXPECT_EQ(slot_at(series, 2, 0), (Slot{21, 31, 0}));
  EXPECT_EQ(slot_at(series, 2, 1), (Slot{kLost, kLost, 100}));
  EXPECT_EQ(last_written(series, 1), 630u);
  EXPECT_EQ(last_written(series, 2), 630u);
}

TEST(SeriesFile, GapsClearTheSkippedSlots) {
  // A full ring of 10 raw slots (t = 100 .. 109, slots 0 .. 9) is the starting point.
  struct Case {
    const char* name;
    std::uint64_t next;
    // These are the slots of the seconds passed over between 109 and next: for 115 they are 110 to
    // 114, slots 0 to 4.
    std::vector<std::size_t> cleared;
  };
  const Case cases[] = {
      {"next second clears nothing", 110, {}},
      {"a gap of five clears four", 115, {0, 1, 2, 3, 4}},
      {"a gap that wraps", 113, {0, 1, 2}},
      {"a whole ring clears all but the last written", 119, {0, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"more than a ring", 4000, {0, 1, 2, 3, 4, 5, 6, 7, 8}},
  };
  for (const Case& c : cases) {
    auto series = memory_series({{1, 10}});
    for (std::uint64_t t = 100; t < 110; ++t) series.record(t, 5);
    series.record(c.next, 7);
    const std::size_t written = c.next % 10;
    for (std::size_t i = 0; i < 10; ++i) {
      bool cleared = std::find(c.cleared.begin(), c.cleared.end(), i) != c.cleared.end();
      // The written slot is tested first because 4000 lands in slot 0, which is in its cleared
      // list as well. Slot 9 keeps the sample of 109 even after that long gap, since clearing
      // spares the slot written last.
      std::uint16_t want = i == written ? 8 : cleared ? 0 : 6;
      EXPECT_EQ(slot_at(series, 0, i).code, want) << c.name << ", slot " << i;
    }
    EXPECT_EQ(last_written(series, 0), c.next) << c.name;
  }
}

TEST(SeriesFile, DesktopRawGapLongerThanTheRing) {
  auto series = memory_series(desktop_tiers());
  const std::uint64_t t = 1'700'000'000;
  for (std::uint64_t s = t - 3599; s <= t; ++s) series.record(s, 20);
  series.record(t + 4000, 30);
  std::size_t filled = 0;
  for (std::size_t i = 0; i < 3600; ++i) filled += slot_at(series, 0, i).code != 0;
  // Left are the sample of t in slot 800 and the new one in slot 1200.
  EXPECT_EQ(filled, 2u);
  EXPECT_EQ(slot_at(series, 0, t % 3600).code, 21);
  EXPECT_EQ(slot_at(series, 0, (t + 4000) % 3600).code, 31);

  // Samples at t and t + 5 leave the four seconds between them empty.
  series.record(t + 4005, 40);
  for (std::uint64_t s = t + 4001; s < t + 4005; ++s)
    EXPECT_EQ(slot_at(series, 0, s % 3600).code, 0);
  EXPECT_EQ(slot_at(series, 0, (t + 4005) % 3600).code, 41);
}

TEST(SeriesFile, AggregateGapsCountBuckets) {
  // Buckets 1000 .. 1030 fill the ring of four 10-s slots (bucket 100 + i in slot i).
  auto series = memory_series({{1, 60}, {10, 4}});
  for (std::uint64_t t = 0; t < 40; t += 10) series.record(1000 + t, 1);
  series.record(1065, 2);  // bucket 1060, three after 1030: clears the slots of 1040 and 1050
  EXPECT_EQ(slot_at(series, 1, 0), Slot{});           // 1040 skipped (was 1000)
  EXPECT_EQ(slot_at(series, 1, 1), Slot{});           // 1050 skipped (was 1010)
  EXPECT_EQ(slot_at(series, 1, 2), (Slot{3, 3, 0}));  // 1060 (was 1020)
  EXPECT_EQ(slot_at(series, 1, 3), (Slot{2, 2, 0}));  // 1030 kept
  // The start of the bucket is kept, not the 1065 of the sample.
  EXPECT_EQ(last_written(series, 1), 1060u);
  series.record(5000, 3);  // far beyond the ring: only the bucket written last survives
  std::size_t filled = 0;
  for (std::size_t i = 0; i < 4; ++i) filled += slot_at(series, 1, i) != Slot{};
  EXPECT_EQ(filled, 2u);
  EXPECT_EQ(slot_at(series, 1, 2), (Slot{3, 3, 0}));
  EXPECT_EQ(slot_at(series, 1, 500 % 4), (Slot{4, 4, 0}));
}

TEST(SeriesFile, EarlierTimesOverwriteWithoutClearing) {
  auto series = memory_series({{1, 60}, {10, 6}});
  series.record(1000, 1);
  series.record(1005, 2);
  // The sample joins the bucket in progress, which now holds 1, 2 and 3, and the time last written
  // stays 1005 because going back does not lower it.
  series.record(1001, 3);  // backwards inside the ring
  EXPECT_EQ(slot_at(series, 0, 1000 % 60).code, 2);
  EXPECT_EQ(slot_at(series, 0, 1001 % 60).code, 4);
  EXPECT_EQ(slot_at(series, 0, 1005 % 60).code, 3);
  EXPECT_EQ(last_written(series, 0), 1005u);

  series.record(985, 9);  // an earlier bucket restarts its aggregate from this sample
  EXPECT_EQ(slot_at(series, 1, 98 % 6), (Slot{10, 10, 0}));
  EXPECT_EQ(slot_at(series, 1, 100 % 6), (Slot{3, 4, 0}));  // 1000's bucket kept its mean
  EXPECT_EQ(last_written(series, 1), 1000u);
  EXPECT_EQ(last_written(series, 0), 1005u);
  series.record(1006, 4);  // forward again: the bucket of 1000 restarts too
  // Only the 4 counts: the step back to 985 dropped the running sums of 1, 2 and 3, so mean and
  // maximum are both code 5.
  EXPECT_EQ(slot_at(series, 1, 100 % 6), (Slot{5, 5, 0}));
}

TEST(SeriesFile, ReopenKeepsEverythingForTheSameTiers) {
  TempDir dir;
  auto path = dir / "3.pts";
  std::vector<std::uint8_t> before;
  {
    auto series = SeriesFile::open(path, 3, desktop_tiers());
    ASSERT_TRUE(series);
    series->record(1'700'000'000, 50);
    series->record(1'700'000'001, 51);
    before = file_bytes(path);
  }
  // Another device id is not compared: the header keeps the one it was made with.
  auto again = SeriesFile::open(path, 99, desktop_tiers());
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(file_bytes(path), before);
  EXPECT_EQ(u32(again->bytes(), 8), 3u);

  // The accumulators start empty: the bucket in progress restarts from new samples.
  again->record(1'700'000'002, 80);
  // The two samples from before the reopening are missing here: 80 alone gives code 81 for mean
  // and maximum, though the raw slots kept theirs.
  EXPECT_EQ(slot_at(*again, 1, 170'000'000 % 8640), (Slot{81, 81, 0}));
  EXPECT_EQ(slot_at(*again, 0, 1'700'000'001 % 3600).code, 52);
}

TEST(SeriesFile, MismatchingFilesAreRecreatedEmpty) {
  const std::vector<SeriesTier> tiers = {{1, 60}, {10, 6}};
  const std::size_t size = 64 + 64 + 120 + 30;
  struct Case {
    const char* name;
    // Changes a valid file's bytes in one place; each change on its own must be enough to have the
    // file made anew.
    std::function<void(std::vector<std::uint8_t>&)> damage;
  };
  const Case cases[] = {
      {"one byte longer", [](auto& b) { b.push_back(0); }},
      {"one byte shorter", [](auto& b) { b.pop_back(); }},
      {"empty", [](auto& b) { b.clear(); }},
      {"magic", [](auto& b) { b[3] = '2'; }},
      {"version", [](auto& b) { b[4] = 2; }},
      {"tier count", [](auto& b) { b[6] = 1; }},
      {"raw step", [](auto& b) { b[64] = 2; }},
      {"raw slots", [](auto& b) { b[64 + 4] = 61; }},
      {"raw slot size", [](auto& b) { b[64 + 8] = 5; }},
      {"aggregate step", [](auto& b) { b[96] = 11; }},
      {"aggregate slots", [](auto& b) { b[96 + 5] = 1; }},
      {"aggregate slot size", [](auto& b) { b[96 + 8] = 2; }},
  };
  for (const Case& c : cases) {
    TempDir dir;
    auto path = dir / "5.pts";
    {
      auto series = SeriesFile::open(path, 4, tiers);
      ASSERT_TRUE(series);
      for (std::uint64_t t = 1000; t < 1060; ++t) series->record(t, 3);
    }
    auto bytes = file_bytes(path);
    ASSERT_EQ(bytes.size(), size);
    c.damage(bytes);
    write_file(path, bytes);

    // The id differs from the 4 of the first opening, which tells a rewritten header from a kept
    // one.
    auto series = SeriesFile::open(path, 5, tiers);
    ASSERT_TRUE(series) << c.name << ": " << series.error().to_string();
    auto fresh = memory_series(tiers);
    auto b = file_bytes(path);
    ASSERT_EQ(b.size(), size) << c.name;
    EXPECT_EQ(u32(b, 8), 5u) << c.name;
    b[8] = 1;                                                    // the in-memory series has id 1
    std::copy_n(fresh.bytes().begin() + 16, 8, b.begin() + 16);  // and its own creation time
    EXPECT_TRUE(std::equal(b.begin(), b.end(), fresh.bytes().begin())) << c.name;
  }
}

// The old tiers are the beginning of the new list, yet nothing is carried over: the lists have to
// match in full or the file starts empty.
TEST(SeriesFile, ChangedTiersRecreateTheFile) {
  TempDir dir;
  auto path = dir / "1.pts";
  {
    auto series = SeriesFile::open(path, 1, {{{1, 60}, {10, 6}}});
    ASSERT_TRUE(series);
    series->record(1000, 3);
  }
  auto series = SeriesFile::open(path, 1, {{{1, 60}, {10, 6}, {60, 2}}});
  ASSERT_TRUE(series);
  EXPECT_EQ(file_bytes(path).size(), 64u + 96 + 120 + 30 + 10);
  EXPECT_EQ(series->bytes()[6], 3);
  EXPECT_EQ(last_written(*series, 0), 0u);
  EXPECT_EQ(slot_at(*series, 0, 1000 % 60).code, 0);
}

TEST(SeriesFile, InMemorySeriesMatchesTheFileByteForByte) {
  TempDir dir;
  auto path = dir / "8.pts";
  auto file = SeriesFile::open(path, 8, desktop_tiers());
  auto memory = SeriesFile::in_memory(8, desktop_tiers());
  ASSERT_TRUE(file);
  ASSERT_TRUE(memory);
  EXPECT_FALSE(memory->file_backed());
  std::uint64_t t = 1'700'000'000;
  for (int i = 0; i < 5000; ++i) {
    // Steps are one second, but 701 seconds every 97th time: 5000 + 52 * 700 = 41400 seconds in
    // all, so the raw ring wraps and buckets of 10 and of 300 seconds are passed over.
    t += 1 + (i % 97 == 0 ? 700 : 0);
    std::uint16_t v = i % 13 == 0 ? kLost : static_cast<std::uint16_t>(i * 7 % 900);
    file->record(t, v);
    memory->record(t, v);
  }
  EXPECT_TRUE(memory->flush());
  ASSERT_TRUE(file->flush());
  auto a = file_bytes(path);
  auto b = memory->bytes();
  ASSERT_EQ(a.size(), b.size());
  std::copy_n(b.begin() + 16, 8, a.begin() + 16);  // creation times may differ by a second
  EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin()));
}

// A list needs one to eight tiers, each with a step and a slot count above zero, and its first
// tier must have a step of one second.
TEST(SeriesFile, RefusesTierListsItCannotWriteOrReadBack) {
  struct Case {
    const char* name;
    std::vector<SeriesTier> tiers;
  };
  const Case cases[] = {
      {"no tiers", {}},
      {"nine tiers", std::vector<SeriesTier>(9, SeriesTier{1, 10})},
      {"zero step", {{1, 10}, {0, 10}}},
      {"zero slots", {{1, 10}, {10, 0}}},
      {"raw step other than one second", {{10, 10}}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    auto path = dir / "1.pts";
    auto file = SeriesFile::open(path, 1, c.tiers);
    EXPECT_FALSE(file) << c.name;
    // The list is refused before the file is created, so no empty file is left behind.
    EXPECT_FALSE(std::filesystem::exists(path)) << c.name;
    EXPECT_FALSE(SeriesFile::in_memory(1, c.tiers)) << c.name;
  }
  // Eight tiers are allowed, and steps need not grow from tier to tier.
  EXPECT_TRUE(SeriesFile::in_memory(1, std::vector<SeriesTier>(8, SeriesTier{1, 1})));
}

TEST(SeriesFile, OpenFailuresAreErrors) {
  TempDir dir;
  auto missing = SeriesFile::open(dir / "no" / "1.pts", 1, desktop_tiers());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().to_string().find("No such file"), std::string::npos)
      << missing.error().to_string();
  std::filesystem::create_directory(dir / "1.pts");
  EXPECT_FALSE(SeriesFile::open(dir / "1.pts", 1, desktop_tiers()));
}

TEST(SeriesFile, FlushWritesThroughAndOutlivesTheFileName) {
  TempDir dir;
  auto path = dir / "2.pts";
  auto series = SeriesFile::open(path, 2, {{{1, 60}}});
  ASSERT_TRUE(series);
  series->record(1000, 41);
  ASSERT_TRUE(series->flush()) << series->flush().error().to_string();
  // With one tier the data starts at 64 + 32 = 96, and 1000 mod 60 is slot 40, so the 41 is found
  // as code 42 at byte 176.
  EXPECT_EQ(u16(file_bytes(path), 96 + 2 * (1000 % 60)), 42);

  // Another file in its place, or none at all, is not this mapping's to sync.
  std::filesystem::remove(path);
  EXPECT_TRUE(series->flush());
  write_file(path, {1, 2, 3});
  // The sample goes to the removed file, which the series still holds; the new file under the same
  // name must not change.
  series->record(1001, 1);
  EXPECT_TRUE(series->flush());
  EXPECT_EQ(file_bytes(path), (std::vector<std::uint8_t>{1, 2, 3}));
}

// Following the link would let a series overwrite whatever it points to, so opening fails and both
// link and target stay as they were.
TEST(SeriesFile, SymbolicLinksAreNotFollowed) {
  TempDir dir;
  auto target = dir / "precious";
  write_file(target, {1, 2, 3});
  std::filesystem::create_symlink(target, dir / "5.pts");
  auto opened = SeriesFile::open(dir / "5.pts", 5, desktop_tiers());
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().to_string().find("5.pts"), std::string::npos) << opened.error().to_string();
  EXPECT_FALSE(read_tier_from_file(dir / "5.pts", 0, 10)) << "the reader does not follow it either";
  EXPECT_EQ(file_bytes(target), (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "5.pts"));
}

TEST(SeriesFile, EveryByteHasItsBlockOnceOpened) {
  TempDir dir;
  // st_blocks counts units of 512 bytes, so a file with holes covers less than its size. A store
  // through a mapping into a hole on a full disk ends the process with a bus error, so the blocks
  // have to be there once opening succeeds.
  auto blocks_cover = [](const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return static_cast<std::uint64_t>(st.st_blocks) * 512 >= static_cast<std::uint64_t>(st.st_size);
  };
  ASSERT_TRUE(SeriesFile::open(dir / "1.pts", 1, desktop_tiers()));
  EXPECT_TRUE(blocks_cover(dir / "1.pts")) << "a new file";

  // A matching file with holes (as a sparse copy leaves it) is reused with its
  // samples, and its holes get blocks.
  auto memory = memory_series(desktop_tiers());
  memory.record(1'700'000'000 - 1'700'000'000 % 3600 + 100, 50);  // a raw slot in the first page
  // Only the first page is copied: slot 100 lies at byte 192 + 200 = 392, inside it, while the
  // aggregate areas from 7392 on fall into the hole and read as zero.
  std::vector<std::uint8_t> bytes(memory.bytes().begin(), memory.bytes().begin() + 4096);
  write_file(dir / "2.pts", bytes);
  std::filesystem::resize_file(dir / "2.pts", memory.bytes().size());
  bytes.resize(memory.bytes().size());
  // Shows that the file really has holes; without them the check after opening would prove
  // nothing.
  EXPECT_FALSE(blocks_cover(dir / "2.pts"));
  auto reused = SeriesFile::open(dir / "2.pts", 2, desktop_tiers());
  ASSERT_TRUE(reused);
  EXPECT_TRUE(blocks_cover(dir / "2.pts")) << "a reused file";
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), reused->bytes().begin()));
  EXPECT_EQ(reused->read_tier(0, 1)->points.size(), 1U) << "its sample is kept";
}

TEST(SeriesFile, AFullDiskIsAnErrorAtOpenNotACrashLater) {
  if (auto why = pelmo_test::small_disk_unavailable()) GTEST_SKIP() << *why;
  TempDir dir;
  // Room for one series of the desktop's tiers (34 pages) and a little more.
  pelmo_test::SmallDisk disk(dir.path(), 48 * 4096);
  auto first = SeriesFile::open(dir / "1.pts", 1, desktop_tiers());
  ASSERT_TRUE(first) << first.error().to_string();

  // The first file took 34 of the 48 pages, so the 34 that a second one needs cannot be had.
  auto second = SeriesFile::open(dir / "2.pts", 2, desktop_tiers());
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().to_string().find("No space left on device"), std::string::npos)
      << second.error().to_string();
  // The name stays but the file is empty, a size that does not match, so a later opening would
  // create it anew.
  EXPECT_EQ(std::filesystem::file_size(dir / "2.pts"), 0U) << "a failed creation keeps no blocks";

  // A matching file with holes, found when the disk is full, stays as it was.
  auto memory = memory_series(desktop_tiers());
  std::vector<std::uint8_t> header(memory.bytes().begin(), memory.bytes().begin() + 4096);
  write_file(dir / "3.pts", header);
  std::filesystem::resize_file(dir / "3.pts", memory.bytes().size());
  disk.fill("filler");
  auto third = SeriesFile::open(dir / "3.pts", 3, desktop_tiers());
  ASSERT_FALSE(third);
  EXPECT_NE(third.error().to_string().find("No space left on device"), std::string::npos)
      << third.error().to_string();
  auto kept = file_bytes(dir / "3.pts");
  // Unlike a failed creation, a failed reuse must not cut the file down, or the samples in it
  // would be lost.
  ASSERT_EQ(kept.size(), memory.bytes().size());
  EXPECT_TRUE(std::equal(header.begin(), header.end(), kept.begin()));

  // The series opened before the disk filled stores into every page: a gap
  // longer than every ring clears each tier's whole area.
  first->record(1'700'000'000, 7);
  // 400 days are 34560000 seconds, more than the 3600 * 8784 = 31622400 that the longest ring
  // spans.
  first->record(1'700'000'000 + 400 * 86400, 7);
  EXPECT_TRUE(first->flush());
}
