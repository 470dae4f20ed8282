/*
 * Exercises the reading of a minisign public key setting, the verification of signatures over
 * bytes and over an open file, and the rule that a signed comment must name the expected version.
 * The usual path is a test signer making a key pair, its setting being read into a key, and that
 * key being given to the verifiers with a signature and data. Success yields the signature's
 * trusted comment and failure yields a message, so tests compare either. One test swaps the signer
 * for the real minisign program and is skipped where that is not installed.
 */
#include "update/minisign.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/fd.h"
#include "command.h"
#include "desktop_env.h"
#include "minisign_signer.h"
#include "temp_dir.h"

namespace pelmo_desktop::update {
namespace {

// The span only points into the string, so the string must outlive its use. A temporary such as
// data + "!" works as a call argument because it lives until the full expression ends.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The signature file with line `index` (0 to 3) replaced.
std::string with_line(const std::string& file, std::size_t index, const std::string& line) {
  // The lines are held without their newlines and each gets one back on output, so the result ends
  // with a newline whether or not the input did.
  std::vector<std::string> lines;
  std::stringstream in(file);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // at() throws when the file has too few lines, so a malformed input ends the test instead of
  // passing as an altered signature.
  lines.at(index) = line;
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST(UpdateMinisign, TheKeySettingIsTheBase64OfAPublicKeyFile) {
  pelmo_test::MinisignSigner signer;
  const std::string setting = signer.public_key_setting();
  // Base64 writes 4 characters for every 3 bytes begun, so 152 characters stand for a key file of
  // 112 to 114 bytes.
  EXPECT_EQ(setting.size(), 152u);
  EXPECT_TRUE(read_public_key_setting(setting));
  // The comment is free text: a short key id (the tool drops its leading
  // zeros) or any other comment makes a shorter setting that reads the same.
  const std::string key_line = signer.public_key_file().substr(signer.public_key_file().find('\n') + 1);
  for (const std::string& comment :
       {std::string("untrusted comment: minisign public key 3A0F\n"), std::string("untrusted comment: x\n")}) {
    auto key = read_public_key_setting(pelmo_test::base64(comment + key_line));
    ASSERT_TRUE(key) << comment;
    EXPECT_EQ(key->public_key, read_public_key_setting(setting)->public_key) << comment;
  }
  // Cutting at 148, a multiple of 4, leaves well-formed base64, so that case must be refused for
  // its shortened key line. The last case drops 20 characters, one more than "untrusted comment: "
  // has, which leaves a first line without that prefix.
  for (const std::string& bad :
       {std::string(), std::string("not base64!"), setting.substr(0, 148),
        pelmo_test::base64(std::string("untrusted comment: x\n")),  // no key line
        pelmo_test::base64(signer.public_key_file().substr(20))})   // no comment line
    EXPECT_FALSE(read_public_key_setting(bad)) << bad;
}

TEST(UpdateMinisign, SignaturesOfBothFormsVerifyAsFileOrBase64) {
  pelmo_test::MinisignSigner signer;
  auto key = read_public_key_setting(signer.public_key_setting());
  ASSERT_TRUE(key);
  const std::string data = "the new program";
  // The prehashed form signs a BLAKE2b digest of the data and the other form signs the data
  // itself, so the verifier has to tell them apart from the signature alone.
  for (bool prehashed : {true, false}) {
    const std::string sig = signer.sign(data, prehashed);
    EXPECT_TRUE(verify_minisign(*key, sig, bytes(data))) << prehashed;
    EXPECT_TRUE(verify_minisign(*key, pelmo_test::base64(sig), bytes(data))) << prehashed;
  }
}

TEST(UpdateMinisign, RefusesEveryFault) {
  pelmo_test::MinisignSigner signer;
  pelmo_test::MinisignSigner other;
  auto key = read_public_key_setting(signer.public_key_setting());
  ASSERT_TRUE(key);
  const std::string data = "the new program";
  const std::string sig = signer.sign(data);
  struct Case {
    const char* what;
    std::string signature;
    std::string data;
    std::string error;
  };
  // Each message is pinned, since a bad key, changed data and a changed comment must be told
  // apart. For "three lines", the search starts before the final newline: in "a\nb\nc\nd\n" it
  // starts at 6, finds the newline at 5 and keeps the first 6 characters, "a\nb\nc\n".
  const std::vector<Case> cases = {
      {"another key", other.sign(data), data, "the update was signed with another key than this program trusts"},
      {"other bytes", sig, data + "!", "the update's signature does not match what was downloaded"},
      {"empty download", sig, "", "the update's signature does not match what was downloaded"},
      {"changed trusted comment", with_line(sig, 2, "trusted comment: timestamp:1\tfile:older"), data,
       "the update signature's trusted comment does not verify"},
      {"no trusted comment line", with_line(sig, 2, "comment: x"), data,
       "the update's signature is not a minisign signature"},
      {"three lines", sig.substr(0, sig.rfind('\n', sig.size() - 2) + 1), data,
       "the update's signature is not a minisign signature"},
      {"not base64", "%%%%", data, "the update's signature is not a minisign signature"},
      {"empty", "", data, "the update's signature is not a minisign signature"},
  };
  for (const auto& c : cases) {
    auto result = verify_minisign(*key, c.signature, bytes(c.data));
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), c.error) << c.what;
  }
}

// The file form gives what the in-memory form gives, for both forms of
// signature and every fault, and reads the file from its start whatever its offset.
TEST(UpdateMinisign, AFileVerifiesAsItsBytesDo) {
  pelmo_test::MinisignSigner signer;
  pelmo_test::MinisignSigner other;
  auto key = read_public_key_setting(signer.public_key_setting());
  ASSERT_TRUE(key);
  pelmo_test::TempDir dir;
  const std::string data = std::string(300000, 'p') + "the new program";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is opened for reading below.
  std::ofstream(dir / "program", std::ios::binary) << data;
  pelmo_core::Fd fd(::open((dir / "program").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(fd.get(), 0);
  ::lseek(fd.get(), 0, SEEK_END);  // where a download leaves it
  for (bool prehashed : {true, false}) {
    const std::string ours = signer.sign(bytes(data), prehashed, "pelmo 0.4.0");
    // In order: a good signature, one by another key, one over other data, and one whose trusted
    // comment was altered after signing.
    for (const std::string& sig : {ours, other.sign(bytes(data), prehashed, "pelmo 0.4.0"),
                                   signer.sign(bytes(data + "!"), prehashed, "pelmo 0.4.0"),
                                   with_line(ours, 2, "trusted comment: pelmo 9.0.0")})
      EXPECT_EQ(verify_minisign_file(*key, sig, fd.get()), verify_minisign(*key, sig, bytes(data))) << prehashed;
    // The comparison above would also hold if both verifiers refused the good signature with the
    // same message, so this pins that it is accepted. The descriptor is shared by all the calls,
    // so none may depend on where an earlier one left the offset.
    EXPECT_EQ(verify_minisign_file(*key, ours, fd.get()), "pelmo 0.4.0") << prehashed;
  }
}

TEST(UpdateMinisign, TheSignedCommentMustNameTheVersionAsAWordOfItsOwn) {
  struct Case {
    const char* comment;
    bool names;
  };
  // Spaces and tabs separate words, while dots and hyphens belong to them. A plain substring
  // search would wrongly accept 2.0.01, 12.0.0 and 2.0.0-rc.
  const Case cases[] = {
      {"pelmo 2.0.0", true},
      {"2.0.0", true},
      {"timestamp:1765843200\tfile:pelmo-desktop\t2.0.0", true},
      {"pelmo  2.0.0  release.bin", true},
      {"pelmo 0.9.0 release.bin", false},
      {"pelmo 2.0.01", false},
      {"pelmo 2.0.0-rc", false},
      {"pelmo 12.0.0", false},
      {"pelmo-2.0.0", false},
      {"pelmo 2.0.0.", false},
      {"timestamp:1765843200\tfile:pelmo-desktop", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto named = require_version_in_comment(c.comment, "2.0.0");
    EXPECT_EQ(named.has_value(), c.names) << c.comment;
    if (!named) {
      EXPECT_EQ(named.error(), fmt::format("the update's signed comment \"{}\" does not name version 2.0.0: its "
                                           "program was signed for another release",
                                           c.comment));
    }
  }
}

// The real minisign tool makes the key and the signatures: our reader and
// verifier follow its formats, not only our own writer of them.
TEST(UpdateMinisign, VerifiesWhatTheMinisignToolSigns) {
  if (std::system("command -v minisign >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "needs the minisign tool (scripts/setup.sh --tests)";
  pelmo_test::TempDir dir;
  const auto pub = dir / "minisign.pub", sec = dir / "minisign.key", file = dir / "pelmo-desktop";
  std::ofstream(file, std::ios::binary) << std::string(100000, 'x') << "release";
  // -W makes a key without a password, so the tool does not stop to ask for one.
  auto made = pelmo_test::run_command("minisign -G -W -f -p " + pub.string() + " -s " + sec.string());
  ASSERT_EQ(made.status, 0) << made.output;
  auto key = read_public_key_setting(pelmo_test::base64(pelmo_desktop_test::read_text(pub).value()));
  ASSERT_TRUE(key) << key.error();
  // The tool names the key by its id read as a little-endian number, without
  // leading zeros, so the file's length varies from key to key.
  const std::string pub_text = pelmo_desktop_test::read_text(pub).value();
  const std::string named = "untrusted comment: minisign public key ";
  ASSERT_TRUE(pub_text.starts_with(named)) << pub_text;
  std::uint64_t id = 0;
  // Going from the last byte to the first puts the most significant byte on top: an id of 0F 3A
  // followed by six zero bytes becomes 0x3A0F, which the tool prints as 3A0F.
  for (auto byte = key->key_id.rbegin(); byte != key->key_id.rend(); ++byte) id = id << 8 | *byte;
  EXPECT_EQ(std::stoull(pub_text.substr(named.size(), pub_text.find('\n') - named.size()), nullptr, 16), id);
  const std::string data = pelmo_desktop_test::read_text(file).value();
  // -l asks for the form that signs the data itself; the empty flag leaves the tool's default.
  // Both passes write the same signature file, so it is read back within the pass.
  for (const std::string flag : {"", " -l"}) {
    auto signed_ = pelmo_test::run_command("minisign -S" + flag + " -s " + sec.string() + " -m " + file.string() +
                                           " -x " + (dir / "sig").string() + " -t 'pelmo 0.4.0'");
    ASSERT_EQ(signed_.status, 0) << signed_.output;
    const std::string sig = pelmo_desktop_test::read_text(dir / "sig").value();
    EXPECT_EQ(verify_minisign(*key, sig, bytes(data)), "pelmo 0.4.0") << flag;
    EXPECT_TRUE(verify_minisign(*key, pelmo_test::base64(sig), bytes(data))) << flag;
    EXPECT_FALSE(verify_minisign(*key, sig, bytes(data + "x"))) << flag;
    pelmo_core::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(verify_minisign_file(*key, sig, fd.get()), "pelmo 0.4.0") << flag;
  }
  // And the tool accepts what our test signer writes, so the update server's signatures are real ones.
  pelmo_test::MinisignSigner signer;
  // Here the key file is written as it is, because the tool reads the two-line file and not the
  // base64 setting.
  std::ofstream(dir / "ours.pub") << signer.public_key_file();
  std::ofstream(dir / "ours.sig") << signer.sign(data);
  auto verified = pelmo_test::run_command("minisign -V -q -p " + (dir / "ours.pub").string() + " -m " +
                                          file.string() + " -x " + (dir / "ours.sig").string());
  EXPECT_EQ(verified.status, 0) << verified.output;
}

}  // namespace
}  // namespace pelmo_desktop::update
