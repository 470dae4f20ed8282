/*
 * Checks which program find_winbox picks, using files planted under a temporary folder. A saved
 * location replaces the search, while a blank one leads through the places in the order
 * winbox_candidates lists them. Some tests change the current folder of the whole process and rely
 * on InFolder to restore it, even when an assertion ends the test early.
 */
#include "tools/winbox_search.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <unistd.h>

#include "temp_dir.h"

namespace pelmo_desktop::tools {
namespace {

namespace fs = std::filesystem;

class WinboxSearch : public ::testing::Test {
 protected:
  // The file gets no execute permission, so a search that demanded one would fail these tests.
  fs::path plant(const fs::path& relative) {
    auto p = dir_.path() / relative;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
    return p;
  }
  fs::path folder(const std::string& name) {
    auto p = dir_.path() / name;
    fs::create_directories(p);
    return p;
  }
  pelmo_test::TempDir dir_;
};

// Runs the test's body in `dir` as the current folder, and goes back.
class InFolder {
 public:
  explicit InFolder(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  // Runs before the fixture's dir_ is destroyed, so the process is no longer inside that folder by
  // then.
  ~InFolder() { fs::current_path(old_); }

 private:
  fs::path old_;
};

TEST_F(WinboxSearch, ASavedLocationIsTheOnlyCandidate) {
  const auto saved = plant("tools/WinBox");
  const auto beside = plant("bin/WinBox");
  const WinboxPlaces places{beside.parent_path(), std::nullopt, std::nullopt};
  EXPECT_EQ(find_winbox(" \t" + saved.string() + "\n", places), saved);
  // A saved location that is missing or is a folder gives nothing, although the program beside it
  // exists: there is no fallback.
  EXPECT_EQ(find_winbox((dir_.path() / "gone").string(), places), std::nullopt);
  EXPECT_EQ(find_winbox(folder("a-folder").string(), places), std::nullopt);
  EXPECT_EQ(find_winbox("", places), beside);
  // U+2003 is a space outside ASCII; it must count as blank too, or it would be taken for a saved
  // name.
  EXPECT_EQ(find_winbox(" \u2003 ", places), beside);

  // A saved bare name is the user's own choice: it resolves against the current folder.
  InFolder here(saved.parent_path());
  EXPECT_EQ(find_winbox("WinBox", places), fs::path("WinBox"));
}

TEST_F(WinboxSearch, ThePlacesInOrder) {
  // This PATH splits into p1, an empty entry, relative, p2 and another empty entry; only the
  // absolute p1 and p2 yield candidates.
  const WinboxPlaces places{dir_.path() / "program", (dir_.path() / "home").string(),
                            (dir_.path() / "p1").string() + "::relative:" + (dir_.path() / "p2").string() + ":"};
  const auto d = dir_.path();
  const std::vector<fs::path> expected = {
      d / "program/WinBox",         d / "program/winbox",           d / "home/.local/bin/WinBox",
      d / "home/.local/bin/winbox", "/opt/winbox/WinBox",           "/opt/winbox/winbox",
      d / "p1/WinBox",              d / "p1/winbox",                d / "p2/WinBox",
      d / "p2/winbox"};
  EXPECT_EQ(winbox_candidates(places), expected);
  EXPECT_EQ(winbox_candidates({}), (std::vector<fs::path>{"/opt/winbox/WinBox", "/opt/winbox/winbox"}));

  // Files are planted from the last place towards the first, so each new one must win over those
  // already there.
  const auto in_path = plant("p2/winbox");
  EXPECT_EQ(find_winbox("", places), in_path);
  const auto first_in_path = plant("p1/winbox");
  EXPECT_EQ(find_winbox("", places), first_in_path);
  const auto at_home = plant("home/.local/bin/winbox");
  EXPECT_EQ(find_winbox("", places), at_home);
  const auto home_first_name = plant("home/.local/bin/WinBox");
  EXPECT_EQ(find_winbox("", places), home_first_name);
  const auto beside_program = plant("program/winbox");
  EXPECT_EQ(find_winbox("", places), beside_program);
  // A folder of that name is no program.
  folder("program/WinBox");
  EXPECT_EQ(find_winbox("", places), beside_program);
}

// An empty or relative PATH entry would find a program planted in the current
// folder, which would then get the device's address and user name.
TEST_F(WinboxSearch, APlantedProgramInTheCurrentFolderIsNotFound) {
  plant("cwd/WinBox");
  plant("cwd/bin/winbox");
  InFolder here(dir_.path() / "cwd");
  // Taken literally, "." would reach cwd/WinBox and "bin" would reach cwd/bin/winbox; an empty
  // entry traditionally means the current folder.
  for (std::string path : {"", ":", "::/nowhere", "/nowhere:", ".", "bin", "./bin"}) {
    const WinboxPlaces places{std::nullopt, std::nullopt, path};
    EXPECT_EQ(find_winbox("", places), std::nullopt) << "PATH=" << path;
  }
}

TEST_F(WinboxSearch, ThisProcessesPlaces) {
  auto places = WinboxPlaces::of_this_process();
  ASSERT_TRUE(places.program_dir);
  EXPECT_EQ(*places.program_dir, fs::canonical("/proc/self/exe").parent_path());
  // Building a std::string from a null pointer is undefined, so an unset variable is left
  // unchecked.
  if (const char* home = std::getenv("HOME")) {
    EXPECT_EQ(places.home, std::string(home));
  }
  if (const char* path = std::getenv("PATH")) {
    EXPECT_EQ(places.path, std::string(path));
  }
}

}  // namespace
}  // namespace pelmo_desktop::tools
