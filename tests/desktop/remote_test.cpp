// desktop.json: its exact layout, the reading rules, the sealed token, a
// save that leaves the old file whole when it fails, and files that are not
// read at all: too large, or a link to elsewhere.
#include "client/remote.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "desktop_env.h"
#include "file_mode.h"
#include "log_capture.h"
#include "small_disk.h"
#include "client/token_seal.h"

namespace pelmo_desktop {
namespace {

using pelmo_desktop_test::DesktopHome;
using pelmo_test::mode_of;
using pelmo_desktop_test::read_text;
using pelmo_desktop_test::write_text;

// The file is compared as one whole string, so a change in spacing, field order or the missing
// last line feed fails here. Empty lists and maps stay on one line as [] and {}. The modes keep
// the file, its folder and the folder above it closed to other users.
TEST(RemoteFile, TheDefaultRecordIsSevenLinesWithoutAFinalLineFeed) {
  DesktopHome home;
  ASSERT_TRUE(Remote{}.save());
  EXPECT_EQ(read_text(home.settings_file()),
            "{\n  \"api\": \"\",\n  \"token\": \"\",\n  \"user\": \"\",\n  \"recent\": [],\n  \"pins\": {}\n}");
  EXPECT_EQ(mode_of(home.settings_file()), 0600u);
  EXPECT_EQ(mode_of(home.data_dir()), 0700u);
  EXPECT_EQ(mode_of(home.data_dir().parent_path()), 0700u);
}

TEST(RemoteFile, AFullRecordIsWrittenInFieldOrderWithPinsSortedByTheirBytes) {
  DesktopHome home;
  Remote r;
  r.api = "https://10.0.0.5:8443";
  r.token = "sealed-elsewhere";
  r.user = "J\xc3\xb6rg \"q\" \\ /\t\x01";
  r.recent = {"https://10.0.0.5:8443", "http://a"};
  r.pins = {{"https://b", "BB"}, {"https://B", "AA"}, {"https://a", "CC"}};
  // The text function writes the token exactly as it gets it. Sealing belongs to save(), so a
  // caller that writes this text itself would store a clear token.
  EXPECT_EQ(remote_file_text(r),
            "{\n"
            "  \"api\": \"https://10.0.0.5:8443\",\n"
            "  \"token\": \"sealed-elsewhere\",\n"
            "  \"user\": \"J\xc3\xb6rg \\\"q\\\" \\\\ /\\t\\u0001\",\n"
            "  \"recent\": [\n"
            "    \"https://10.0.0.5:8443\",\n"
            "    \"http://a\"\n"
            "  ],\n"
            "  \"pins\": {\n"
            "    \"https://B\": \"AA\",\n"
            "    \"https://a\": \"CC\",\n"
            "    \"https://b\": \"BB\"\n"
            "  }\n"
            "}");
}

TEST(RemoteFile, SavingAndLoadingGivesTheRecordBackWithTheTokenSealedInTheFile) {
  DesktopHome home;
  Remote r{"http://10.0.0.5:4178", "ps_abc123", "ana", {"http://10.0.0.5:4178"}, {{"https://x", "AB:CD"}}};
  ASSERT_TRUE(r.save());
  // Equality covers the token too, so load() must have opened the sealed value with the key file
  // that save() left in the data folder.
  EXPECT_EQ(Remote::load(), r);
  const std::string text = *read_text(home.settings_file());
  EXPECT_EQ(text.find("ps_abc123"), std::string::npos);
  EXPECT_EQ(mode_of(token_key_file(home.data_dir())), 0600u);
  // A fresh nonce each time: the same token is stored differently.
  ASSERT_TRUE(r.save());
  EXPECT_NE(*read_text(home.settings_file()), text);
  EXPECT_EQ(Remote::load(), r);
}

TEST(RemoteFile, ATokenInTheClearOrOneThatOnlyLooksSealedIsTakenAsItIs) {
  DesktopHome home;
  ASSERT_TRUE((Remote{"http://a", "ps_other", "", {}, {}}.save()));  // makes the key
  const std::string hex(64, 'a');  // valid base64 too
  // Each value fails to be a sealed token at a different point: the underscores are not standard
  // base64, the 64 letters decode to 48 bytes that the key does not open, and "AQ==" decodes to a
  // single byte.
  for (const std::string& token : {std::string("pk_plain_token"), hex, std::string("AQ==")}) {
    SCOPED_TRACE(token);
    write_text(home.settings_file(), "{\"api\":\"http://a\",\"token\":\"" + token + "\"}");
    EXPECT_EQ(Remote::load().token, token);
  }
  // A value sealed under another user's key does not open here either.
  auto foreign = seal_token(home.data_dir() / "other.key", "ps_secret");
  ASSERT_TRUE(foreign);
  write_text(home.settings_file(), "{\"token\":\"" + *foreign + "\"}");
  // A value that cannot be opened comes back as the stored text, not as an empty token or an
  // error.
  EXPECT_EQ(Remote::load().token, *foreign);
  // The next save writes the clear token sealed.
  write_text(home.settings_file(), "{\"token\":\"pk_plain_token\"}");
  ASSERT_TRUE(Remote::load().save());
  EXPECT_EQ(read_text(home.settings_file())->find("pk_plain_token"), std::string::npos);
  EXPECT_EQ(Remote::load().token, "pk_plain_token");
}

TEST(RemoteFile, TheReadingRules) {
  DesktopHome home;
  struct Case {
    std::string text;
    bool malformed;
    Remote want;
  };
  // Unknown keys are skipped with whatever they hold, and the array form fills the fields in order
  // and may stop early. A repeated pin takes its last value, while a repeated field is malformed
  // even when both values agree. A malformed file gives the full defaults: in the six-element
  // array, "a" and "u" are dropped along with the rest.
  const std::vector<Case> cases = {
      {"{}", false, {}},
      {"{\"local_running\":true,\"api\":\"http://a\",\"x\":{\"y\":[1,2]}}", false, {"http://a", "", "", {}, {}}},
      {" \t\r\n{\"user\":\"u\"}\n ", false, {"", "", "u", {}, {}}},
      {"[\"http://a\"]", false, {"http://a", "", "", {}, {}}},
      {"[\"a\",\"\",\"u\",[\"r\"],{\"k\":\"v\"}]", false, {"a", "", "u", {"r"}, {{"k", "v"}}}},
      {"{\"recent\":[\"1\",\"2\",\"3\",\"4\",\"5\",\"6\",\"7\",\"8\",\"9\",\"10\"]}", false,
       {"", "", "", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}, {}}},
      {"{\"pins\":{\"k\":\"first\",\"k\":\"last\"}}", false, {"", "", "", {}, {{"k", "last"}}}},
      {"{\"api\":\"http://a\",\"api\":\"http://a\"}", true, {}},
      {"{\"api\":null}", true, {}},
      {"{\"recent\":\"http://a\"}", true, {}},
      {"{\"recent\":[1]}", true, {}},
      {"{\"pins\":{\"k\":1}}", true, {}},
      {"{\"Api\":\"x\",\"user\":5}", true, {}},
      {"", true, {}},
      {"  \n", true, {}},
      {"\xef\xbb\xbf{}", true, {}},
      {"{\"api\":\"a\",}", true, {}},
      {"{} x", true, {}},
      {"[\"a\",\"\",\"u\",[],{},\"sixth\"]", true, {}},
      {"\"just text\"", true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write_text(home.settings_file(), c.text);
    // A new capture for each case, started before load(), keeps one case's messages out of the
    // next one's count.
    pelmo_test::LogCapture log("pelmo_desktop");
    EXPECT_EQ(Remote::load(), c.want);
    auto errors = log.messages(spdlog::level::err);
    if (c.malformed) {
      // This has to stop the test on a wrong count, because the lines below read errors[0].
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_TRUE(errors[0].starts_with(home.settings_file().string() + ": ")) << errors[0];
      EXPECT_TRUE(errors[0].ends_with("; ignoring it")) << errors[0];
      EXPECT_NE(errors[0].find(" at line "), std::string::npos) << errors[0];
    } else {
      EXPECT_TRUE(errors.empty());
    }
  }
}

TEST(RemoteFile, AMissingFileOrOneThatIsNotUtf8GivesTheDefaultsSilently) {
  DesktopHome home;
  pelmo_test::LogCapture log("pelmo_desktop");
  EXPECT_EQ(Remote::load(), Remote{});
  // The byte 0xff cannot occur in UTF-8. The JSON around it is well formed, so the encoding alone
  // decides the result, and unlike a syntax error it is not logged.
  write_text(home.settings_file(), "{\"api\":\"\xff\"}");
  EXPECT_EQ(Remote::load(), Remote{});
  std::filesystem::remove(home.settings_file());
  // A folder under the file's name cannot be read as a file, and it counts as missing.
  std::filesystem::create_directory(home.settings_file());
  EXPECT_EQ(Remote::load(), Remote{});
  EXPECT_TRUE(log.messages(spdlog::level::err).empty());
}

TEST(RemoteFile, AFailedSaveLeavesTheOldFileWholeAndSaysTheSystemsErrorWithItsNumber) {
  if (auto why = pelmo_test::small_disk_unavailable()) GTEST_SKIP() << *why;
  DesktopHome home;
  std::filesystem::create_directories(home.data_dir());
  pelmo_test::SmallDisk disk(home.data_dir(), 64 * 1024);
  Remote old{"http://old", "ps_old", "", {"http://old"}, {}};
  // The old record is saved while there is still room, so both the settings and the token's key
  // exist before the disk is filled.
  ASSERT_TRUE(old.save());
  const std::string before = *read_text(home.settings_file());
  disk.fill("filler");
  Remote big = old;
  big.api = "http://new";
  // Six entries of 20000 bytes make 120000, more than the whole disk of 65536, so this save cannot
  // fit whatever space the filler leaves.
  big.recent.assign(6, std::string(20000, 'x'));
  auto saved = big.save();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "No space left on device (os error 28)");
  EXPECT_EQ(read_text(home.settings_file()), before);
  // Loading the old record in full also shows that the key file survived, since its token still
  // opens.
  EXPECT_EQ(Remote::load(), old);
  // No temporary file is left behind.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(home.data_dir())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"desktop-token.key", "desktop.json", "filler"}));
}

TEST(RemoteFile, ASaveWhereTheFolderCannotBeMadeFailsWithTheSystemsError) {
  DesktopHome home;
  // A plain file stands where the path needs a folder, so making "Pelmo" below it fails with
  // ENOTDIR, number 20 on Linux, even when the test runs as root.
  write_text(home.data_dir().parent_path() / "blocker", "");
  auto saved = Remote{}.save_to(home.data_dir().parent_path() / "blocker" / "Pelmo");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Not a directory (os error 20)");
}

TEST(RemoteFile, AFileOver16MiBIsIgnoredWithOneLineThatSaysWhy) {
  DesktopHome home;
  // The closing brace is left off here and added after the padding as the very last byte. A reader
  // that cut the file short would therefore see broken JSON and not a valid record.
  const std::string saved = R"({"api":"http://a")";
  for (std::size_t size : {std::size_t{16} * 1024 * 1024, std::size_t{16} * 1024 * 1024 + 1}) {
    SCOPED_TRACE(size);
    // The text, size - length - 1 blanks and the brace add up to exactly size: 16777216 bytes is
    // still read, 16777217 is refused.
    write_text(home.settings_file(), saved + std::string(size - saved.size() - 1, ' ') + "}");
    pelmo_test::LogCapture log("pelmo_desktop");
    const bool too_large = size > 16 * 1024 * 1024;
    EXPECT_EQ(Remote::load().api, too_large ? "" : "http://a");
    if (too_large) {
      EXPECT_EQ(log.messages(spdlog::level::err),
                std::vector<std::string>{home.settings_file().string() +
                                         " is larger than 16 MiB, more than a settings file can be; ignoring it"});
    } else {
      EXPECT_TRUE(log.messages(spdlog::level::err).empty());
    }
  }
}

TEST(RemoteFile, ALinkInItsPlaceIsNotFollowedNorIsTheKeysFile) {
  DesktopHome home;
  ASSERT_TRUE((Remote{"http://a", "pt_secret", "", {}, {}}).save());
  const std::filesystem::path elsewhere = home.data_dir().parent_path() / "planted";
  std::filesystem::create_directories(elsewhere);
  // The target holds a valid record, so getting the defaults below proves that the link was
  // refused, not that its content was bad.
  write_text(elsewhere / "desktop.json", R"({"api":"http://planted"})");
  std::filesystem::remove(home.settings_file());
  std::filesystem::create_symlink(elsewhere / "desktop.json", home.settings_file());
  pelmo_test::LogCapture log("pelmo_desktop");
  EXPECT_EQ(Remote::load(), Remote{});
  EXPECT_EQ(log.messages(spdlog::level::err),
            std::vector<std::string>{home.settings_file().string() +
                                     ": it is a symbolic link, and a private file is read only as a file of its own; "
                                     "ignoring it"});

  // The token's key behind a link: the token is not opened with it.
  std::filesystem::remove(home.settings_file());
  // With the link gone, this save writes a regular settings file again, so the next load can fail
  // only on the key.
  ASSERT_TRUE((Remote{"http://a", "pt_secret", "", {}, {}}).save());
  const auto key = token_key_file(home.data_dir());
  // The key is moved, not changed, and the link leads to it. Following the link would open the
  // token, which is what the last check rules out.
  std::filesystem::rename(key, elsewhere / "key");
  std::filesystem::create_symlink(elsewhere / "key", key);
  EXPECT_NE(Remote::load().token, "pt_secret");
}

}  // namespace
}  // namespace pelmo_desktop
