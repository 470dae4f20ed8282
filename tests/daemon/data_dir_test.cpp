// The data folder: where it is by default, and how it is created.
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "as_user.h"
#include "host/data_dir.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using pelmod::choose_data_dir;
using pelmod::create_data_dir;

// An absolute XDG value wins, then an absolute home with .local/share added, and last a folder
// under the temporary one that carries the user id. Unset, empty and relative values fall through
// alike: "rel" with "also-relative" ends at /tmp/t/pelmo-1000/Pelmo.
TEST(DataDir, Choice) {
  struct Case {
    std::optional<std::string_view> xdg;
    std::optional<std::string_view> home;
    fs::path expected;
  };
  const Case cases[] = {
      {"/x/data", "/home/ann", "/x/data/Pelmo"},
      {std::nullopt, "/home/ann", "/home/ann/.local/share/Pelmo"},
      {"", "/home/ann", "/home/ann/.local/share/Pelmo"},
      {"relative/data", "/home/ann", "/home/ann/.local/share/Pelmo"},
      {std::nullopt, std::nullopt, "/tmp/t/pelmo-1000/Pelmo"},
      {std::nullopt, "", "/tmp/t/pelmo-1000/Pelmo"},
      {"rel", "also-relative", "/tmp/t/pelmo-1000/Pelmo"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose_data_dir(c.xdg, c.home, "/tmp/t", 1000), c.expected) << c.expected;
  }
}

TEST(DataDir, DefaultFollowsTheEnvironment) {
  const char* saved = std::getenv("XDG_DATA_HOME");
  // Copied before setenv, which may invalidate the text getenv points to. Afterwards the old
  // pointer is only compared with null.
  std::string keep = saved == nullptr ? "" : saved;
  setenv("XDG_DATA_HOME", "/somewhere/data", 1);
  EXPECT_EQ(pelmod::default_data_dir(), fs::path("/somewhere/data/Pelmo"));
  // A variable that was unset is unset again rather than left empty, so later tests in this
  // process see the environment they started with.
  if (saved == nullptr) {
    unsetenv("XDG_DATA_HOME");
  } else {
    setenv("XDG_DATA_HOME", keep.c_str(), 1);
  }
}

TEST(DataDir, CreatesPrivateFoldersAndKeepsExistingOnes) {
  pelmo_test::TempDir tmp;
  fs::path dir = tmp / "a" / "b" / "Pelmo";
  ASSERT_TRUE(create_data_dir(dir));
  // The mode must hold for each folder made on the way, not only for the last one.
  for (const fs::path& p : {tmp / "a", tmp / "a" / "b", dir}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700U) << p;
  }
  // An existing folder is used as it is.
  fs::path open_dir = tmp / "open";
  fs::create_directory(open_dir);
  // Set explicitly, because the mode create_directory gives depends on the umask.
  fs::permissions(open_dir, fs::perms(0755));
  ASSERT_TRUE(create_data_dir(open_dir));
  EXPECT_EQ(fs::status(open_dir).permissions(), fs::perms(0755));
  // A file in the way fails with the folder's name as context.
  std::FILE* f = std::fopen((tmp / "file").c_str(), "w");
  std::fclose(f);
  auto r = create_data_dir(tmp / "file");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "create " + (tmp / "file").string());
  // message() gives only the outer context. The reason itself hangs below it as the cause, so it
  // must not get lost.
  ASSERT_NE(r.error().cause(), nullptr);
}

// TMPDIR points into a fresh folder before user_temp_dir() is asked, so shared_ lies inside the
// test's own folder. Only the path is computed: each test decides what stands there before
// create_data_dir runs.
class UserTempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* saved = std::getenv("TMPDIR");
    saved_ = saved == nullptr ? std::nullopt : std::optional<std::string>(saved);
    setenv("TMPDIR", tmp_.path().c_str(), 1);
    shared_ = pelmod::user_temp_dir();
  }
  void TearDown() override {
    if (saved_) {
      setenv("TMPDIR", saved_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }
  pelmo_test::TempDir tmp_;
  std::optional<std::string> saved_;
  fs::path shared_;
};

TEST_F(UserTempDir, IsMadePrivate) {
  EXPECT_EQ(shared_, tmp_.path() / ("pelmo-" + std::to_string(geteuid())));
  ASSERT_TRUE(create_data_dir(shared_ / "Pelmo"));
  EXPECT_EQ(fs::status(shared_).permissions(), fs::perms(0700));
  EXPECT_TRUE(fs::is_directory(shared_ / "Pelmo"));
  // A second start reuses it.
  EXPECT_TRUE(create_data_dir(shared_ / "Pelmo"));
}

// Wrong permissions are neither repaired nor accepted: the call fails and makes nothing inside the
// folder.
TEST_F(UserTempDir, RefusesAFolderThatIsNotPrivate) {
  fs::create_directory(shared_);
  fs::permissions(shared_, fs::perms(0777));
  auto r = create_data_dir(shared_ / "Pelmo");
  ASSERT_FALSE(r);
  // to_string() joins the context and its cause with ": ", so this pins both texts.
  EXPECT_EQ(r.error().to_string(),
            "create " + (shared_ / "Pelmo").string() + ": " + shared_.string() + " is not a private folder");
  EXPECT_FALSE(fs::exists(shared_ / "Pelmo"));
}

TEST_F(UserTempDir, RefusesALinkPlacedFirst) {
  fs::path elsewhere = tmp_ / "elsewhere";
  fs::create_directory(elsewhere);
  // The target has the right mode and owner, so the link itself is the only thing left to refuse.
  fs::permissions(elsewhere, fs::perms(0700));
  fs::create_directory_symlink(elsewhere, shared_);
  EXPECT_FALSE(create_data_dir(shared_ / "Pelmo"));
  EXPECT_FALSE(fs::exists(elsewhere / "Pelmo"));
}

TEST_F(UserTempDir, RefusesAFolderOwnedBySomeoneElse) {
  if (auto why = pelmo_test::other_user_unavailable()) GTEST_SKIP() << *why;
  fs::create_directory(shared_);
  // The mode is the accepted one, which leaves the owner as the only reason for the refusal.
  fs::permissions(shared_, fs::perms(0700));
  ASSERT_EQ(::chown(shared_.c_str(), 65534, 65534), 0);
  auto r = create_data_dir(shared_ / "Pelmo");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().cause()->message(), shared_.string() + " is owned by another user");
}
