// The data folder's lock: one holder at a time, named in the refusal, gone
// with its holder; a folder that cannot be written is named with the reason.
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "host/data_lock.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using pelmod::DataDirLock;

TEST(DataLock, OneHolderAtATime) {
  pelmo_test::TempDir dir;
  // An optional, so that reset() can give up the lock in the middle of the test.
  std::optional<DataDirLock> first;
  {
    auto taken = DataDirLock::acquire(dir.path());
    ASSERT_TRUE(taken) << taken.error().to_string();
    // The lock moves out of the result, and the block then destroys the emptied result. From here
    // on first is the only holder.
    first.emplace(std::move(*taken));
  }
  std::string pid;
  std::getline(std::ifstream(dir / "pelmo.lock"), pid);
  EXPECT_EQ(pid, std::to_string(getpid()));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "pelmo.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);

  // The refusal also applies within one process, so the test needs no second one.
  auto second = DataDirLock::acquire(dir.path());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().to_string(),
            "data folder " + dir.path().string() + ": in use by another Pelmo daemon (process " + pid + ")");

  first.reset();
  EXPECT_TRUE(DataDirLock::acquire(dir.path())) << "the lock went with its holder";
}

TEST(DataLock, AHolderWithoutItsProcessIdIsStillRefused) {
  pelmo_test::TempDir dir;
  auto held = DataDirLock::acquire(dir.path());
  ASSERT_TRUE(held);
  // Rewriting the text does not release the lock: the content only serves the message. Without a
  // readable process id the refusal stands and just leaves out the "(process ...)" part.
  std::ofstream(dir / "pelmo.lock", std::ios::trunc) << "garbage";
  auto second = DataDirLock::acquire(dir.path());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().to_string(), "data folder " + dir.path().string() + ": in use by another Pelmo daemon");
}

TEST(DataLock, AFolderThatCannotBeWritten) {
  pelmo_test::TempDir dir;
  auto missing = DataDirLock::acquire(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "data folder " + (dir / "none").string() + ": cannot write: No such file or directory");

  // Permission bits do not stop root, so the refusal below could not be provoked.
  if (pelmo_test::is_root()) GTEST_SKIP() << "root may write in any folder (the fixture's test runs as nobody)";
  fs::path data = dir / "Pelmo";
  fs::create_directories(data);
  std::ofstream(data / "pelmo.lock") << "";  // a lock file from an earlier run does not hide the fault
  // Mode 0500 still allows listing and entering the folder, but not creating anything in it.
  ASSERT_EQ(::chmod(data.c_str(), 0500), 0);
  // The result is checked only after the mode is put back, because a failed ASSERT returns at once
  // and would leave the folder read-only.
  auto taken = DataDirLock::acquire(data);
  ::chmod(data.c_str(), 0700);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().to_string(), "data folder " + data.string() + ": cannot write: Permission denied");
}
