// The series store: the series folder, device file names, opening and removal,
// and the in-memory store of a daemon without a data folder.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "series/series_store.h"
#include "temp_dir.h"

using namespace pelmo_core::series;
using pelmo_test::TempDir;

namespace {

// Checks how the store maps device ids to files in its series folder, and how it creates, reopens
// and removes them. Tests open a store, ask it for a device's series, record through that series
// and then look at the folder directly. Without a data folder the same calls must work in memory
// and leave the disk alone. The bulk removal is tested apart from a store object: it takes the
// data folder and a function that says which ids to keep. This helper counts direct entries
// without descending into subfolders, and it throws if the folder does not exist.
std::size_t store_entries(const std::filesystem::path& folder) {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(folder)) ++n;
  return n;
}

}  // namespace

TEST(SeriesStore, PathIsTheDeviceIdInTheSeriesFolder) {
  EXPECT_EQ(series_path("/data/Pelmo", 42), std::filesystem::path("/data/Pelmo/series/42.pts"));
  // The largest 32-bit id must be written in full as an unsigned number; read as signed it would
  // come out as -1.
  EXPECT_EQ(series_path("d", 4294967295u), std::filesystem::path("d/series/4294967295.pts"));
  EXPECT_EQ(series_path("d", 0), std::filesystem::path("d/series/0.pts"));
}

TEST(SeriesStore, CreatesAPrivateSeriesFolderWithItsParents) {
  TempDir dir;
  // Neither a nor b exists yet, so opening has to create the missing parents as well as the series
  // folder.
  auto data = dir / "a" / "b";
  auto store = SeriesStore::open(data, desktop_tiers());
  ASSERT_TRUE(store) << store.error().to_string();
  ASSERT_TRUE(store->folder());
  EXPECT_EQ(*store->folder(), data / "series");
  struct stat st {};
  ASSERT_EQ(::stat((data / "series").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask drops the file type bits and keeps the permissions. 0700 leaves the folder to its
  // owner, with no access for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // An existing folder is fine.
  EXPECT_TRUE(SeriesStore::open(data, desktop_tiers()));
}

TEST(SeriesStore, FolderFailuresAndBadTiersAreErrors) {
  TempDir dir;
  { std::ofstream(dir / "series") << "x"; }
  auto blocked = SeriesStore::open(dir.path(), desktop_tiers());
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().to_string().find("series"), std::string::npos);

  // Tiers are checked even when no folder is given. The number in the message counts from 0, so
  // the second tier is tier 1.
  auto zero_step = SeriesStore::open(std::nullopt, {{{1, 10}, {0, 10}}});
  ASSERT_FALSE(zero_step);
  EXPECT_EQ(zero_step.error().to_string(), "series tier 1 needs a step and a length of at least 1");
}

// Opening the store accepts an empty tier list, and the refusal comes when a device is opened.
// That refusal must come before a file is created, or an unusable one would stay behind.
TEST(SeriesStore, AnEmptyTierListOpensAStoreWithoutSeries) {
  TempDir dir;
  auto store = SeriesStore::open(dir.path(), {});
  ASSERT_TRUE(store) << store.error().to_string();
  EXPECT_TRUE(std::filesystem::is_directory(dir / "series"));
  auto series = store->open_device(1);
  ASSERT_FALSE(series);
  EXPECT_EQ(series.error().to_string(), "a series needs 1 to 8 tiers, not 0");
  EXPECT_FALSE(std::filesystem::exists(series_path(dir.path(), 1)));
  EXPECT_TRUE(SeriesStore::open(std::nullopt, {}));
}

TEST(SeriesStore, OpensRecordsReopensAndRemovesDeviceFiles) {
  TempDir dir;
  auto store = SeriesStore::open(dir.path(), desktop_tiers());
  ASSERT_TRUE(store);
  auto path = series_path(dir.path(), 12);
  {
    auto series = store->open_device(12);
    ASSERT_TRUE(series) << series.error().to_string();
    EXPECT_TRUE(series->file_backed());
    EXPECT_EQ(series->device_id(), 12u);
    EXPECT_EQ(series->tiers(), desktop_tiers());
    series->record(1'700'000'000, 42);
    EXPECT_TRUE(series->flush());
  }
  ASSERT_TRUE(std::filesystem::exists(path));
  // The file has its full size from the start: 192 bytes of header and descriptors plus areas of
  // 7200, 43200, 44640 and 43920 bytes make 139152, however little was recorded.
  EXPECT_EQ(std::filesystem::file_size(path), 139152u);
  {
    auto again = store->open_device(12);
    ASSERT_TRUE(again);
    auto read = again->read_tier(0, 1);
    ASSERT_TRUE(read);
    ASSERT_EQ(read->points.size(), 1u);
    // The recorded 42 tenths come back as 4.2 ms, which shows that reopening keeps the existing
    // content.
    EXPECT_EQ(read->points[0].rtt_ms, 4.2f);
  }
  store->remove_device(12);
  EXPECT_FALSE(std::filesystem::exists(path));
  store->remove_device(12);  // a missing file is no failure
  store->remove_device(13);
  EXPECT_EQ(store_entries(dir / "series"), 0u);
}

TEST(SeriesStore, WithoutADataFolderSeriesLiveInMemory) {
  // Run in an empty working folder, where a relative path would land.
  TempDir dir;
  auto previous = std::filesystem::current_path();
  // The working folder belongs to the whole process, so the earlier one is saved first and
  // restored at the end, before the temporary folder goes away.
  std::filesystem::current_path(dir.path());
  auto store = SeriesStore::open(std::nullopt, desktop_tiers());
  ASSERT_TRUE(store);
  EXPECT_FALSE(store->folder());
  auto series = store->open_device(5);
  ASSERT_TRUE(series);
  EXPECT_FALSE(series->file_backed());
  EXPECT_EQ(series->bytes().size(), 139152u);
  // Byte 6 of the header is the tier count, so the memory image has the same form as a file.
  EXPECT_EQ(series->bytes()[6], 4);
  series->record(1'700'000'000, 0xFFFF);
  auto read = series->read_tier(1, 10);
  ASSERT_TRUE(read);
  // The 10-second tier has one written bucket. The limit of 10 adds no points, because the empty
  // slots before it are dropped.
  ASSERT_EQ(read->points.size(), 1u);
  EXPECT_EQ(read->points[0].loss_pct, 100.0f);
  store->remove_device(5);
  // The folder is still empty after opening, recording and removing, so none of these steps wrote
  // a file under a relative path.
  EXPECT_EQ(store_entries(dir.path()), 0u);
  std::filesystem::current_path(previous);
}

// A name counts only if series_path would produce exactly that name. 042.pts is refused although
// its digits mean 42, since device 42 is stored as 42.pts, and 4294967296 is one more than a
// 32-bit id can hold.
TEST(SeriesStore, SeriesFileNamesAreTheOnesSeriesPathWrites) {
  struct Name {
    const char* name;
    std::optional<std::uint32_t> device;
  };
  const Name names[] = {
      {"42.pts", 42},       {"0.pts", 0},         {"4294967295.pts", 4294967295u},
      {"4294967296.pts", std::nullopt},           {"042.pts", std::nullopt},
      {"+42.pts", std::nullopt},                  {"-1.pts", std::nullopt},
      {" 42.pts", std::nullopt},                  {"42.pts.tmp", std::nullopt},
      {"42.PTS", std::nullopt},                   {"42", std::nullopt},
      {".pts", std::nullopt},                     {"4x2.pts", std::nullopt},
  };
  for (const Name& n : names) EXPECT_EQ(series_file_device(n.name), n.device) << n.name;
}

TEST(SeriesStore, RemovesOnlyTheSeriesFilesOfDevicesNotKept) {
  TempDir dir;
  auto store = SeriesStore::open(dir.path(), desktop_tiers());
  ASSERT_TRUE(store) << store.error().to_string();
  const std::filesystem::path folder = dir / "series";
  // Opening a device is enough to create its file. The returned series is dropped at once, so the
  // files are closed before the removal.
  for (std::uint32_t id : {1u, 2u, 3u}) ASSERT_TRUE(store->open_device(id));
  // Names that are not this program's series files, and a link and a folder named like one.
  for (const char* other : {"007.pts", "7.pts.tmp", "notes.txt"}) std::ofstream(folder / other) << "x";
  std::ofstream(dir / "outside") << "x";
  // The link has a valid series name but points outside the folder. Both the link and its target
  // must survive, because only regular files count.
  std::filesystem::create_symlink(dir / "outside", folder / "8.pts");
  std::filesystem::create_directory(folder / "9.pts");
  std::filesystem::create_directories(folder / "sub");
  std::ofstream(folder / "sub" / "5.pts") << "x";

  // The function returns true for ids to keep, so 1 and 3 go and the result is the number of files
  // removed, 2.
  auto removed = remove_series_files(dir.path(), [](std::uint32_t id) { return id == 2; });
  ASSERT_TRUE(removed) << removed.error().to_string();
  EXPECT_EQ(*removed, 2U);
  for (const char* gone : {"1.pts", "3.pts"}) EXPECT_FALSE(std::filesystem::exists(folder / gone)) << gone;
  for (const char* kept : {"2.pts", "007.pts", "7.pts.tmp", "notes.txt", "9.pts", "sub/5.pts"}) {
    EXPECT_TRUE(std::filesystem::exists(folder / kept)) << kept;
  }
  // exists follows a link to its target, so is_symlink is needed to show that the link itself is
  // still there.
  EXPECT_TRUE(std::filesystem::is_symlink(folder / "8.pts"));
  EXPECT_TRUE(std::filesystem::exists(dir / "outside"));

  // Nothing left to remove, and a data folder without a series folder has none.
  EXPECT_EQ(remove_series_files(dir.path(), [](std::uint32_t id) { return id == 2; }).value(), 0U);
  // A missing series folder means nothing to remove and gives 0, while the plain file put in its
  // place below is an error.
  EXPECT_EQ(remove_series_files(dir / "none", [](std::uint32_t) { return false; }).value(), 0U);
  // A series folder that cannot be read is an error that names it.
  std::filesystem::remove_all(folder);
  std::ofstream(folder) << "x";
  auto blocked = remove_series_files(dir.path(), [](std::uint32_t) { return false; });
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().to_string().find(folder.string()), std::string::npos) << blocked.error().to_string();
}
