#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace pelmo_desktop::update {

// A minisign Ed25519 public key.
struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
};

// Reads the updater's key setting: the Base64 encoding of a minisign
// public-key file ("untrusted comment: ..." and the key line), 152 characters
// for the file that minisign writes.
std::expected<MinisignKey, std::string> read_public_key_setting(std::string_view setting);

// Checks `signature`, a minisign signature file (as minisign writes it, or
// Base64-encoded as the key setting is), over `data` with `key`: the key id,
// the Ed25519 signature of the data (of its BLAKE2b-512 digest in the prehashed
// "ED" form, of the data itself in the older "Ed" form) and the global
// signature that covers the trusted comment. Gives the trusted comment, which
// only the key's holder can have written.
std::expected<std::string, std::string> verify_minisign(const MinisignKey& key, std::string_view signature,
                                                        std::span<const std::uint8_t> data);

// The same over the whole content of the open file `fd`, read from its start
// (the prehashed form in pieces, so a large file is never held in memory).
std::expected<std::string, std::string> verify_minisign_file(const MinisignKey& key, std::string_view signature,
                                                             int fd);

// Refuses a release whose verified trusted comment does not hold `version` as
// a word of its own ("pelmo 2.0.0" names 2.0.0; "pelmo 2.0.01", "2.0.0-rc" and
// "release-2.0.0" do not), so that a manifest cannot pair a newer version with
// an older signed program.
std::expected<void, std::string> require_version_in_comment(std::string_view comment, std::string_view version);

}  // namespace pelmo_desktop::update
