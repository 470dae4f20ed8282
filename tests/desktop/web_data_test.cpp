// The web views' data and cache folders: made so that only this user can
// enter them whatever the umask, an open one of this user's closed, and one
// of another user's, a link or a file refused untouched.
#include "window/web_data.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "as_user.h"
#include "temp_dir.h"

namespace pelmo_desktop::window {
namespace {

// XDG_DATA_HOME and XDG_CACHE_HOME under `root` while the object lives.
class BaseDirs {
 public:
  // The variables belong to the whole process, so the object must live across the call under test.
  // setenv copies its value, which lets the temporary paths end with their statement.
  explicit BaseDirs(const std::filesystem::path& root) {
    for (const char* name : {"XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
      const char* old = std::getenv(name);
      // The old value is copied because the setenv calls below may invalidate getenv's pointer.
      // nullopt records a variable that was unset, so the destructor removes it again instead of
      // leaving it empty.
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    ::setenv("XDG_DATA_HOME", (root / "share").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  }
  ~BaseDirs() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name, value->c_str(), 1);
      else ::unsetenv(name);
    }
  }
  BaseDirs(const BaseDirs&) = delete;
  BaseDirs& operator=(const BaseDirs&) = delete;

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

mode_t mode_of(const std::filesystem::path& path) {
  // lstat reports a link itself and not its target. The mask drops the file type but keeps the
  // setuid, setgid and sticky bits; a missing path gives 0, which matches no mode expected here.
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(WebData, BothFoldersAreMadeForTheUserAloneWhateverTheUmask) {
  pelmo_test::TempDir root;
  BaseDirs base(root.path());
  // A mask of 0 strips no permission bits, so 0700 has to come from claim_web_data_dirs itself.
  // The old mask is put back before the assertions, since a failed ASSERT leaves the test at once.
  const mode_t old_mask = ::umask(0);
  auto dirs = claim_web_data_dirs("org.pelmo.Pelmo");
  ::umask(old_mask);
  ASSERT_TRUE(dirs) << dirs.error();
  EXPECT_EQ(dirs->data, root / "share" / "org.pelmo.Pelmo");
  EXPECT_EQ(dirs->cache, root / "cache" / "org.pelmo.Pelmo");
  // The parent folders share and cache are checked as well as the two inside them.
  for (const auto& dir : {dirs->data, dirs->cache, root / "share", root / "cache"})
    EXPECT_EQ(mode_of(dir), 0700u) << dir;
}

TEST(WebData, AnOpenFolderOfTheUsersIsClosedAndAnythingElseRefusedUntouched) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path& cache)> make;
    std::string error;  // empty: the folder is claimed
    mode_t mode;        // of the cache folder afterwards
  };
  const std::vector<Case> cases = {
      {"an open folder of the user's", [](const auto& p) {
         // The mode of a folder made here depends on the umask, so chmod sets the exact starting
         // state.
         std::filesystem::create_directories(p);
         ::chmod(p.c_str(), 0777);
       }, "", 0700},
      {"a folder others may read", [](const auto& p) {
         std::filesystem::create_directories(p);
         ::chmod(p.c_str(), 0755);
       }, "", 0700},
      {"a link to a private folder", [](const auto& p) {
         std::filesystem::create_directories(p.parent_path() / "elsewhere");
         ::chmod((p.parent_path() / "elsewhere").c_str(), 0700);
         // The target is already private, so only the link can be the reason for a refusal. The
         // expected 0777 is the link's own mode on Linux, not the target's 0700.
         std::filesystem::create_directory_symlink(p.parent_path() / "elsewhere", p);
       }, "{} is not a folder", 0777},
      {"a file", [](const auto& p) {
         std::filesystem::create_directories(p.parent_path());
         std::ofstream(p) << "x";
         ::chmod(p.c_str(), 0644);
       }, "{} is not a folder", 0644},
  };
  for (const auto& c : cases) {
    // A new root for each case keeps one case's folder, link or file out of the next.
    pelmo_test::TempDir root;
    BaseDirs base(root.path());
    const auto cache = root / "cache" / "org.pelmo.Pelmo";
    c.make(cache);
    auto dirs = claim_web_data_dirs("org.pelmo.Pelmo");
    if (c.error.empty()) {
      EXPECT_TRUE(dirs) << c.what << ": " << dirs.error();
    } else {
      ASSERT_FALSE(dirs) << c.what;
      // The pattern comes from the table at run time, so fmt::runtime is needed to bypass the
      // compile-time format check.
      EXPECT_EQ(dirs.error(), fmt::format(fmt::runtime(c.error), cache.string())) << c.what;
    }
    EXPECT_EQ(mode_of(cache), c.mode) << c.what;
  }
}

TEST(WebData, AFolderOfAnotherUsersIsRefusedUntouched) {
  if (auto why = pelmo_test::other_user_unavailable()) GTEST_SKIP() << *why;
  pelmo_test::TempDir root;
  BaseDirs base(root.path());
  const auto data = root / "share" / "org.pelmo.Pelmo";
  std::filesystem::create_directories(data);
  ::chmod(data.c_str(), 0777);
  // Giving a folder away needs privilege, and a process with that privilege could also change its
  // mode. The unchanged 0777 below therefore shows restraint, not a failed chmod.
  ASSERT_EQ(::chown(data.c_str(), 65534, 65534), 0);
  auto dirs = claim_web_data_dirs("org.pelmo.Pelmo");
  ASSERT_FALSE(dirs);
  EXPECT_EQ(dirs.error(), data.string() + " belongs to another user (uid 65534)");
  EXPECT_EQ(mode_of(data), 0777u);
}

}  // namespace
}  // namespace pelmo_desktop::window
