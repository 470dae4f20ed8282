// Private files: created 0600 through a temporary file, never half-written.
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_mode.h"
#include "base/private_file.h"
#include "temp_dir.h"

using namespace pelmo_core;
namespace fs = std::filesystem;
using pelmo_test::mode_of;

namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

}  // namespace

TEST(PrivateFile, FoldersAreMadePrivateWithTheirParents) {
  pelmo_test::TempDir tmp;
  fs::path deep = tmp / "a" / "b" / "c";
  ASSERT_TRUE(create_private_dirs(deep));
  EXPECT_EQ(mode_of(tmp / "a"), 0700u);
  EXPECT_EQ(mode_of(deep), 0700u);
  EXPECT_TRUE(create_private_dirs(deep));  // again: nothing to do

  // A folder that exists keeps its mode.
  fs::create_directory(tmp / "open");
  fs::permissions(tmp / "open", fs::perms(0755));
  ASSERT_TRUE(create_private_dirs(tmp / "open" / "inner"));
  EXPECT_EQ(mode_of(tmp / "open"), 0755u);

  std::ofstream(tmp / "file") << "x";
  auto r = create_private_dirs(tmp / "file" / "sub");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Not a directory");
}

TEST(PrivateFile, WritesWholeFilesPrivately) {
  pelmo_test::TempDir tmp;
  fs::path p = tmp / "key";
  ::umask(0);  // even a permissive umask gives 0600
  auto first = write_private_file(p, bytes("first"), Replace::Yes);
  ::umask(022);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(mode_of(p), 0600u);
  EXPECT_EQ(*read_file(p, 100), bytes("first"));

  auto second = write_private_file(p, bytes("second"), Replace::Yes);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(*read_file(p, 100), bytes("second"));
  EXPECT_EQ(entries(tmp.path()), 1u);  // no temporary file left beside it
}

TEST(PrivateFile, NoReplaceLeavesWhatExists) {
  pelmo_test::TempDir tmp;
  fs::path p = tmp / "key";
  std::ofstream(p) << "old";
  auto r = write_private_file(p, bytes("new"), Replace::No);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(*read_file(p, 100), bytes("old"));

  // A dangling link is a name that exists too.
  fs::create_symlink(tmp / "nowhere", tmp / "link");
  r = write_private_file(tmp / "link", bytes("new"), Replace::No);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_TRUE(fs::is_symlink(tmp / "link"));
  EXPECT_FALSE(fs::exists(tmp / "nowhere"));
  EXPECT_EQ(entries(tmp.path()), 2u);
}

TEST(PrivateFile, WriteFailuresLeaveNothing) {
  pelmo_test::TempDir tmp;
  auto r = write_private_file(tmp / "missing" / "key", bytes("x"), Replace::Yes);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "No such file or directory");

  // Renaming over a folder fails after the temporary file was written.
  fs::create_directory(tmp / "dir");
  std::ofstream(tmp / "dir" / "inside") << "x";
  r = write_private_file(tmp / "dir", bytes("x"), Replace::Yes);
  ASSERT_FALSE(r);
  EXPECT_EQ(entries(tmp.path()), 1u);
}

TEST(PrivateFile, TemporariesLeftByAKilledWriteAreRemoved) {
  pelmo_test::TempDir tmp;
  fs::path key = tmp / "host.key";
  ASSERT_TRUE(write_private_file(key, bytes("old"), Replace::Yes));
  const std::vector<std::string> left = {"host.key.tmp-0123456789abcdef", "host.key.tmp-ffffffffffffffff"};
  // Names write_private_file never makes, and a folder that looks like one.
  const std::vector<std::string> kept = {"host.key.tmp-0123", "host.key.tmp-0123456789ABCDEF", "host.key.tmp-x",
                                         "vault.key.tmp-0123456789abcdef", "other.key.tmp-0123456789abcdef",
                                         "host.key.tmp-0123456789abcdef0"};
  for (const auto& name : left) std::ofstream(tmp / name) << "half a key";
  for (const auto& name : kept) std::ofstream(tmp / name) << "x";
  fs::create_directory(tmp / "host.key.tmp-aaaaaaaaaaaaaaaa");

  remove_temporaries(key);
  for (const auto& name : left) EXPECT_FALSE(fs::exists(tmp / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(tmp / name)) << name;
  EXPECT_TRUE(fs::is_directory(tmp / "host.key.tmp-aaaaaaaaaaaaaaaa"));
  EXPECT_TRUE(fs::exists(key));

  // A folder that does not exist is nothing to clean.
  remove_temporaries(tmp / "none" / "host.key");
}

TEST(PrivateFile, ReadsWithALimit) {
  pelmo_test::TempDir tmp;
  std::string big(5000, 'k');
  std::ofstream(tmp / "big") << big;
  EXPECT_EQ(read_file(tmp / "big", 5000)->size(), 5000u);
  EXPECT_EQ(read_file(tmp / "big", 4999).error(), std::errc::file_too_large);
  std::ofstream(tmp / "empty");
  EXPECT_TRUE(read_file(tmp / "empty", 10)->empty());
  EXPECT_EQ(read_file(tmp / "none", 10).error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(read_file(tmp.path(), 10).error(), std::errc::is_a_directory);
  // A file whose size is not known in advance is read to its end.
  auto proc = read_file("/proc/self/stat", 1 << 16);
  ASSERT_TRUE(proc);
  EXPECT_FALSE(proc->empty());
}

// A sysctl file has the size 0 and answers only a read at its start: a
// reader that takes a byte first and then asks for more gets that byte alone.
TEST(PrivateFile, ReadsASysctlFileWhole) {
  const char* path = "/proc/sys/net/ipv4/ping_group_range";
  std::ifstream in(path);
  if (!in) GTEST_SKIP() << path << " cannot be read here";
  std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(whole.size(), 1U);
  auto read = read_file(path, 64);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(std::string(read->begin(), read->end()), whole);
}
