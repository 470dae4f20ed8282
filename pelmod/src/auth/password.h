#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "auth/phc.h"
#include "base/error.h"

namespace pelmod::auth {

// The settings every new password hash is made with: Argon2id version 19,
// 19456 KiB, 2 passes, 1 lane, a 16-byte salt and a 32-byte hash, so every
// hash text is 97 characters.
inline constexpr std::uint32_t kHashMemoryKib = 19456;
inline constexpr std::uint32_t kHashPasses = 2;
inline constexpr std::uint32_t kHashLanes = 1;
inline constexpr std::size_t kHashSaltBytes = 16;
inline constexpr std::size_t kHashBytes = 32;

// A new hash text of `password` with a fresh salt. Errors: "system random",
// "hash password: {}" with the hashing library's message. Blocks for one
// Argon2 run: call it only on the hashing pool.
pelmo_core::Result<std::string> hash_password(std::string_view password);

// True only when `stored` is given, reads as a hash text (parse_phc), and
// `password` hashed with its variant, version, costs and salt gives its hash
// (compared in constant time). With no stored hash the dummy hash is verified
// all the same, so an unknown account costs what a real one does. Never fails.
// Blocks for one Argon2 run (two on the first call of the process).
bool verify_password(const std::optional<std::string_view>& stored, std::string_view password);

// The hash of a fixed text that no account uses, made once per process on first
// use (callers that arrive meanwhile wait for it); the empty text when that failed.
std::string_view dummy_password_hash();

// Argon2 over `password` with the settings of `h` (its variant, version, costs
// and salt), giving as many bytes as h.hash holds; the error is the library's message.
pelmo_core::Result<std::vector<std::uint8_t>> argon2_raw(const PhcHash& h, std::string_view password);

}  // namespace pelmod::auth
