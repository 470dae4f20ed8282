// The vault key: its file format, its sources in their order, the local
// engine's key; and the host key. Real files in a temporary folder.
#include <fstream>
#include <vector>

#include <gtest/gtest.h>
#include <fmt/format.h>

#include "auth/digest.h"
#include "auth/host_key.h"
#include "file_mode.h"
#include "log_capture.h"
#include "base/log.h"
#include "base/private_file.h"
#include "temp_dir.h"
#include "vault/vault.h"

using namespace pelmod;
using vault::Vault;
using vault::VaultKeySources;
namespace fs = std::filesystem;
using pelmo_test::mode_of;

namespace {

// 64 digits for 32 bytes. The cases below cut, extend or space out this text, and some use its
// first half as a raw key.
const std::string kHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Binary mode keeps "\r\n" and other bytes exactly as given. An existing file is emptied first,
// and the stream is closed on return, so the next load sees the whole content.
void write(const fs::path& p, std::string_view content) {
  std::ofstream out(p, std::ios::binary);
  out << content;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The key id of the key given as hexadecimal digits.
std::string id_of_hex(const std::string& hex) {
  // Converts pairs of digits, for i = 10 those at 20 and 21, and so needs at least 64 of them. It
  // goes through Vault::from_key and not through the file parser, which makes the expected id
  // independent of the code being tested.
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return Vault::from_key(key, "x").key_id_text();
}

// What `log` holds from info up, as "level message".
std::vector<std::string> logged(const pelmo_test::LogCapture& log) {
  // Messages come out grouped by level, not in order of time: info lines first, then warnings,
  // errors and critical ones. Debug and trace lines are left out.
  std::vector<std::string> out;
  for (auto level : {spdlog::level::info, spdlog::level::warn, spdlog::level::err, spdlog::level::critical}) {
    for (const auto& message : log.messages(level)) out.push_back(fmt::format("{} {}", spdlog::level::to_string_view(level), message));
  }
  return out;
}

}  // namespace

TEST(VaultKeyFile, Formats) {
  pelmo_test::TempDir tmp;
  fs::path p = tmp / "vault.key";
  std::string split = kHex.substr(0, 16) + "\n" + kHex.substr(16, 16) + "\r\n\t" + kHex.substr(32, 16) +
                      " " + kHex.substr(48) + "\n";
  std::string grouped;
  // A space follows each byte and a second one each fourth byte, where i is 6, 14, 22 and so on;
  // the text also ends in spaces.
  for (std::size_t i = 0; i < 64; i += 2) grouped += kHex.substr(i, 2) + (i % 8 == 6 ? "  " : " ");
  std::string upper = kHex;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  // White space is accepted between digits and around them, including the Unicode kinds in the
  // last entry, and the case of the letters does not matter.
  const std::string texts[] = {kHex,          kHex + "\n", kHex + "\r\n", upper, split, grouped,
                               "\u3000" + kHex + "\u00a0"};
  std::string expected = id_of_hex(kHex);
  for (const auto& t : texts) {
    write(p, t);
    auto v = Vault::load_key_file(p);
    ASSERT_TRUE(v) << t << ": " << v.error().to_string();
    EXPECT_EQ(v->key_id_text(), expected) << t;
    EXPECT_EQ(v->source(), p.string());
  }

  // 32 bytes are the key itself, even when they are hexadecimal digits.
  std::string raw32 = kHex.substr(0, 32);
  write(p, raw32);
  auto raw = Vault::load_key_file(p);
  ASSERT_TRUE(raw);
  // The key id is the first four bytes of the key's SHA-256, written as eight lower-case digits.
  // Hashing the 32 characters themselves shows that they were not decoded into 16 bytes.
  auto digest = auth::sha256(raw32);
  EXPECT_EQ(raw->key_id_text(), auth::hex_lower(std::span(digest.data(), 4)));
  EXPECT_NE(raw->key_id_text(), id_of_hex(kHex));
}

TEST(VaultKeyFile, WhatIsNotAKey) {
  pelmo_test::TempDir tmp;
  fs::path p = tmp / "vault.key";
  const std::string message = p.string() + " is not a vault key: it must hold 32 bytes, or 64 hex characters";
  // Several of these have a plausible length and fail on content: the sign and the two stray bytes
  // each bring the text to 64 bytes. The last one would be a good key once its spaces were
  // dropped, so it is the size that rules it out.
  const std::string texts[] = {
      kHex.substr(1),             // 63 digits
      kHex + "0",                 // 65
      "",                         // empty
      fmt::format("+{}", kHex.substr(1)),  // a sign
      "0x" + kHex,                // a prefix
      kHex + " # the key",        // a comment
      kHex.substr(2) + "\xff\xfe",  // not UTF-8
      std::string(31, 'k'),       // 31 and 33 raw bytes
      std::string(33, 'k'),
      std::string(100000, ' ') + kHex,  // larger than any key file
  };
  for (const auto& t : texts) {
    write(p, t);
    auto v = Vault::load_key_file(p);
    ASSERT_FALSE(v) << t;
    // Whatever the reason, the message is the same and names the file; it does not quote the
    // content.
    EXPECT_EQ(v.error().to_string(), message) << t;
  }

  // A file that cannot be read is a different failure from one with bad content: the message
  // carries the system's reason.
  auto missing = Vault::load_key_file(tmp / "missing.key");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "read the vault key " + (tmp / "missing.key").string() + ": No such file or directory");
  auto folder = Vault::load_key_file(tmp.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().to_string(), "read the vault key " + tmp.path().string() + ": Is a directory");
}

TEST(VaultKeySources, TheKeyFileOptionWinsAndItsFailureIsFinal) {
  pelmo_test::TempDir tmp;
  fs::create_directory(tmp / "creds");
  write(tmp / "creds" / "vault.key", kHex);
  write(tmp / "option.key", std::string(32, 'o'));
  // The fields are the key file option, the credentials folder and the local folder. The first two
  // hold usable keys, so source() tells which one was taken.
  VaultKeySources sources{tmp / "option.key", tmp / "creds", tmp / "local"};
  auto open = Vault::open(sources);
  // Vault::open answers on two levels: an error, or an optional that is empty when no source has a
  // key. Both must be checked before the vault is used.
  ASSERT_TRUE(open && *open);
  EXPECT_EQ((*open)->source(), (tmp / "option.key").string());

  // The credentials folder still holds a good key, but a key file named outright must not be
  // replaced silently by another one.
  sources.key_file = tmp / "missing.key";
  auto failed = Vault::open(sources);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(),
            "read the vault key " + (tmp / "missing.key").string() + ": No such file or directory");
  EXPECT_FALSE(fs::exists(tmp / "local"));  // no other source was tried
}

TEST(VaultKeySources, TheCredentialsFolderComesNext) {
  pelmo_test::TempDir tmp;
  fs::create_directory(tmp / "creds");
  write(tmp / "creds" / "vault.key", kHex + "\n");
  VaultKeySources sources{std::nullopt, tmp / "creds", tmp / "local"};
  auto open = Vault::open(sources);
  ASSERT_TRUE(open && *open);
  // For this source the text is a fixed name, not the path of the file. The error for a bad key
  // below does give the path.
  EXPECT_EQ((*open)->source(), "systemd credential vault.key");
  EXPECT_EQ((*open)->key_id_text(), id_of_hex(kHex));
  EXPECT_FALSE(fs::exists(tmp / "local"));

  // A bad key there ends the search.
  write(tmp / "creds" / "vault.key", "nonsense");
  // Falling through to the local folder here would create a new key there, so the folder's absence
  // is checked again.
  auto bad = Vault::open(sources);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), (tmp / "creds" / "vault.key").string() +
                                         " is not a vault key: it must hold 32 bytes, or 64 hex characters");
  EXPECT_FALSE(fs::exists(tmp / "local"));

  // Without vault.key there, the local folder is next; without one, no key.
  fs::remove(tmp / "creds" / "vault.key");
  // With a local folder set, this call would make a key instead of reporting that there is none.
  sources.local_dir.reset();
  auto none = Vault::open(sources);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(VaultKeySources, TheLocalEngineMakesItsKeyOnce) {
  pelmo_test::TempDir tmp;
  fs::path dir = tmp / "data" / "Pelmo";
  fs::path key = dir / "vault.key";
  // The credentials folder named here does not exist, which counts as having no key there and is
  // no error.
  VaultKeySources sources{std::nullopt, tmp / "no-creds", dir};
  // Kept outside the block so that the first vault and its log capture are gone before the second
  // open, whose id must match.
  std::string first_id;
  {
    pelmo_test::LogCapture log("pelmod::vault", spdlog::level::info);
    auto open = Vault::open(sources);
    ASSERT_TRUE(open && *open) << open.error().to_string();
    EXPECT_EQ((*open)->source(), key.string());
    first_id = (*open)->key_id_text();
    EXPECT_EQ(logged(log), std::vector<std::string>{"info created a vault key for the local engine in " + key.string()});
  }
  // The local engine stores the raw 32 bytes, not hex digits, which is the first of the two forms
  // that load_key_file accepts.
  EXPECT_EQ(fs::file_size(key), 32u);
  EXPECT_EQ(mode_of(key), 0600u);
  EXPECT_EQ(mode_of(dir), 0700u);
  // The parent folder was missing too, and it must be created with the same private mode as the
  // folder of the key.
  EXPECT_EQ(mode_of(tmp / "data"), 0700u);

  pelmo_test::LogCapture log("pelmod::vault", spdlog::level::info);
  auto again = Vault::open(sources);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->key_id_text(), first_id);
  // Reading the existing key logs nothing, so the line about a created key appears once in the
  // life of the folder.
  EXPECT_EQ(logged(log), std::vector<std::string>{});
}

TEST(VaultKeySources, TheLocalKeyIsNeverWrittenOverAName) {
  pelmo_test::TempDir tmp;
  // A link to nothing: its metadata cannot be read, but the name is taken,
  // and the key in the data folder is never read through a link.
  fs::create_symlink(tmp / "elsewhere", tmp / "vault.key");
  auto open = Vault::open(VaultKeySources{std::nullopt, std::nullopt, tmp.path()});
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().to_string(), "read the vault key " + (tmp / "vault.key").string() +
                                          ": it is a symbolic link, and a private file is read only as a file of its own");
  // Both checks matter: replacing the link would change the name, and writing through it would
  // create the file it points to.
  EXPECT_TRUE(fs::is_symlink(tmp / "vault.key"));
  EXPECT_FALSE(fs::exists(tmp / "elsewhere"));

  // A local folder that cannot be made gives the system's text.
  write(tmp / "file", "x");
  // "file" is a regular file, so no folder can be made below it.
  auto blocked = Vault::open(VaultKeySources{std::nullopt, std::nullopt, tmp / "file" / "sub"});
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().to_string(), "Not a directory");
}

TEST(VaultKeySources, NoSourceNoKeyAndNothingMade) {
  pelmo_test::TempDir tmp;
  auto open = Vault::open(VaultKeySources{});
  ASSERT_TRUE(open);
  // Having no source configured is a success with an empty optional, not an error.
  EXPECT_FALSE(*open);
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(HostKey, MadeWhenMissing) {
  pelmo_test::TempDir tmp;
  // Neither folder exists yet; the call has to create both.
  fs::path dir = tmp / "a" / "b";
  auto key = auth::load_or_create_host_key(dir);
  ASSERT_TRUE(key) << key.error().to_string();
  EXPECT_EQ(key->size(), 64u);
  // The generated key is text: 64 lower-case hex digits, stored with no line break after them, as
  // the comparison with the file shows.
  EXPECT_EQ(key->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(read(dir / "host.key"), *key);
  EXPECT_EQ(mode_of(dir / "host.key"), 0600u);
  EXPECT_EQ(mode_of(dir), 0700u);
  // The second call finds the file and must return the same key; a new one would mean that the
  // first had not been kept.
  auto again = auth::load_or_create_host_key(dir);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *key);
}

TEST(HostKey, UsedWhenItsTrimmedTextHas64Bytes) {
  pelmo_test::TempDir tmp;
  // White space is trimmed at the ends and counted inside: 32 + 1 + 31 = 64 bytes make the last
  // text a key, space included.
  struct Case {
    std::string file;
    std::string key;
  } cases[] = {
      {kHex + "\n", kHex},
      {"  " + kHex + "\r\n", kHex},
      {std::string(64, 'z'), std::string(64, 'z')},  // the characters are not examined
      {std::string(32, 'q') + " " + std::string(31, 'q'), std::string(32, 'q') + " " + std::string(31, 'q')},
  };
  for (const auto& c : cases) {
    write(tmp / "host.key", c.file);
    auto key = auth::load_or_create_host_key(tmp.path());
    ASSERT_TRUE(key);
    EXPECT_EQ(*key, c.key);
    EXPECT_EQ(read(tmp / "host.key"), c.file);  // left as it was
  }
}

TEST(HostKey, ReplacedWhenMalformed) {
  pelmo_test::TempDir tmp;
  // After trimming these have 63, 65, 0, 64 and 70000 bytes. The fourth has the right length but
  // is not UTF-8, and that alone makes it malformed.
  const std::string files[] = {kHex.substr(1), kHex + "0", "", kHex.substr(1) + "\xff",
                               std::string(70000, 'k')};
  for (const auto& f : files) {
    write(tmp / "host.key", f);
    auto key = auth::load_or_create_host_key(tmp.path());
    ASSERT_TRUE(key);
    EXPECT_EQ(key->size(), 64u);
    // Most of the files are near copies of kHex, so this rules out a repair of the old text: the
    // key must be a new one.
    EXPECT_NE(*key, kHex);
    EXPECT_EQ(read(tmp / "host.key"), *key);
    // On the first pass the file was made by write() with the default mode, so the private mode
    // has to come from the replacement.
    EXPECT_EQ(mode_of(tmp / "host.key"), 0600u);
  }
}

TEST(HostKey, AFileThatCannotBeReadIsNeverReplaced) {
  pelmo_test::TempDir tmp;
  // A folder under the key's name makes the read itself fail. Unlike malformed content, this gives
  // an error and leaves the name alone, since a failed read says nothing about whether a good key
  // is there.
  fs::create_directory(tmp / "host.key");
  auto key = auth::load_or_create_host_key(tmp.path());
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().to_string(), "read the host key " + (tmp / "host.key").string() + ": Is a directory");
  EXPECT_TRUE(fs::is_directory(tmp / "host.key"));

  write(tmp / "file", "x");
  // Here the data folder itself is a regular file, so the path below it cannot be looked up. That
  // differs from a missing file, which would lead to a new key.
  auto blocked = auth::load_or_create_host_key(tmp / "file");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().to_string(),
            "read the host key " + (tmp / "file" / "host.key").string() + ": Not a directory");
}
