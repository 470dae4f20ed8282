/*
 * Checks how the WinBox location kept in tools.json is read and written, inside a throwaway data
 * home. Some cases plant raw text in the file and load it; others save a location, compare the
 * file byte for byte and then load it back, so that reader and writer are held to the same layout.
 * The cleaning of typed text is also tested by itself, without a file.
 */
#include "tools/tools_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "data_home.h"
#include "temp_dir.h"

namespace pelmo_desktop::tools {
namespace {

class ToolsFile : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return home_.data_dir() / "tools.json"; }
  void put(const std::string& text) { home_.write_tools_file(text); }
  // Reads in binary so that the layout is compared exactly; a file that cannot be opened gives the
  // empty text.
  std::string content() const {
    std::ifstream in(file(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // A location is accepted for saving only when a file is there, so the cases that expect success
  // plant one first.
  std::filesystem::path plant(const std::string& name) {
    auto p = home_.root() / name;
    std::ofstream(p) << "#!/bin/sh\n";
    return p;
  }

  pelmo_test::DataHome home_;
};

TEST_F(ToolsFile, AnythingButOneTextReadsAsNoSavedLocation) {
  EXPECT_EQ(Tools::load().winbox_path, "");  // no file, no folder
  // A repeated key, a byte order mark, text after the object or a byte that is not UTF-8 voids the
  // whole file, while unknown keys and surrounding whitespace do no harm.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"winbox_path":"/opt/wb/WinBox"})", "/opt/wb/WinBox"},
      {" {\"other\":[1,{\"x\":null}],\n\"winbox_path\":\"C:\\\\Tools\\\\winbox64.exe\"} \n", "C:\\Tools\\winbox64.exe"},
      {"{}", ""},
      {"", ""},
      {"null", ""},
      {R"({"winbox_path":5})", ""},
      {R"({"winbox_path":null})", ""},
      {R"({"winbox_path":"a","winbox_path":"b"})", ""},
      {"\xef\xbb\xbf{\"winbox_path\":\"a\"}", ""},
      {R"({"winbox_path":"a"} x)", ""},
      {"{\"winbox_path\":\"a\xff\"}", ""},
  };
  for (const auto& [text, path] : cases) {
    put(text);
    EXPECT_EQ(Tools::load().winbox_path, path) << text;
  }
}

TEST_F(ToolsFile, SavingCleansTheTextChecksTheFileAndWritesTheLayout) {
  const auto program = plant("win box");
  // Any number of blanks and quotes goes from the ends, here two quotes in front and one behind,
  // but the blank inside "win box" stays.
  ASSERT_TRUE(save_winbox_path("  \"\"" + program.string() + "\"  \t"));
  EXPECT_EQ(content(), "{\n  \"winbox_path\": \"" + program.string() + "\"\n}");
  EXPECT_EQ(Tools::load().winbox_path, program.string());
  EXPECT_EQ((std::filesystem::status(file().parent_path()).permissions() & std::filesystem::perms::all),
            std::filesystem::perms::owner_all);

  // A refused location leaves the file as it was.
  const auto missing = home_.root() / "gone";
  auto refused = save_winbox_path(" \"" + missing.string() + "\" ");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "There is no file at " + missing.string() + ".");
  auto folder = save_winbox_path(home_.root().string());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "There is no file at " + home_.root().string() + ".");
  EXPECT_EQ(Tools::load().winbox_path, program.string());

  // Blanks and quotes alone save the empty text without any file check.
  ASSERT_TRUE(save_winbox_path(" \"\" "));
  EXPECT_EQ(content(), "{\n  \"winbox_path\": \"\"\n}");

  // Quotes, backslashes and controls in a name are escaped.
  const auto odd = plant("a\"b\\c\td");
  ASSERT_TRUE(save_winbox_path(odd.string()));
  EXPECT_EQ(content(), "{\n  \"winbox_path\": \"" + home_.root().string() + "/a\\\"b\\\\c\\td\"\n}");
  EXPECT_EQ(Tools::load().winbox_path, odd.string());
}

TEST_F(ToolsFile, AFolderThatCannotBeMadeIsTheSystemsText) {
  std::ofstream(home_.root() / "Pelmo") << "a file where the folder goes";
  // The empty text skips the file check, so the error can come only from making the folder, whose
  // name a plain file has taken.
  auto failed = save_winbox_path("");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Not a directory");
}

TEST(ToolsPath, Cleaning) {
  // Blanks inside the quotes survive, as in the third case, and the no-break and em spaces of the
  // last case count as blanks.
  const std::pair<std::string, std::string> cases[] = {
      {"  /a/b  ", "/a/b"}, {"\"/a/b\"", "/a/b"}, {"\"\" /a b \"", " /a b "}, {" \"\" ", ""}, {"\u00a0x\u2003", "x"},
  };
  for (const auto& [typed, cleaned] : cases) EXPECT_EQ(clean_winbox_path(typed), cleaned) << typed;
}

}  // namespace
}  // namespace pelmo_desktop::tools
