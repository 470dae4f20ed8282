// Series ring files: the byte layout, reuse and re-creation, recording with
// aggregation and gap clearing, and the in-memory series.
#include <chrono>
#include <cstdint>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "series/format.h"
#include "series/series_file.h"
#include "temp_dir.h"

using namespace pelmo_core::series;
using pelmo_test::TempDir;

namespace {

std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::uint16_t u16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}
std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return u16(b, at) | static_cast<std::uint32_t>(u16(b, at + 2)) << 16;
}
std::uint64_t u64(const std::vector<std::uint8_t>& b, std::size_t at) {
  return u32(b, at) | static_cast<std::uint64_t>(u32(b, at + 4)) << 32;
}

}  // namespace

TEST(SeriesFile, FreshFileWithDesktopTiersHasTheExactLayout) {
  TempDir dir;
  auto path = dir / "7.pts";
  std::uint64_t before = unix_now();
  auto series = SeriesFile::open(path, 7, desktop_tiers());
  std::uint64_t after = unix_now();
  ASSERT_TRUE(series) << series.error().to_string();
  EXPECT_TRUE(series->file_backed());

  auto b = file_bytes(path);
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
  for (std::size_t i = 192; i < b.size(); ++i) ASSERT_EQ(b[i], 0) << "data byte " << i;

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}
