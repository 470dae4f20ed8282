#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelmod::auth {

// Argon2 hash texts in the PHC string format:
//   $argon2id$v=19$m=19456,t=2,p=1$<salt>$<hash>
// salt and hash in standard Base64 without padding.

// The numbering is libargon2's.
enum class Argon2Variant : std::uint8_t { D = 0, I = 1, Id = 2 };

inline constexpr std::uint32_t kArgon2Version10 = 0x10;
inline constexpr std::uint32_t kArgon2Version13 = 0x13;

inline constexpr std::size_t kPhcSaltMin = 8;    // bytes; the least Argon2 accepts
inline constexpr std::size_t kPhcSaltMax = 64;
inline constexpr std::size_t kPhcHashMin = 10;   // bytes of the stored hash
inline constexpr std::size_t kPhcHashMax = 64;

struct PhcHash {
  Argon2Variant variant = Argon2Variant::Id;
  std::uint32_t version = kArgon2Version13;
  std::uint32_t memory_kib = 0;
  std::uint32_t passes = 0;
  std::uint32_t lanes = 0;
  std::vector<std::uint8_t> salt;
  std::vector<std::uint8_t> hash;

  bool operator==(const PhcHash&) const = default;
};

// Reads a hash text strictly; none for anything else:
// - the identifier argon2id, argon2i or argon2d;
// - an optional "v=16" or "v=19" field (19 when it is absent);
// - exactly the parameters m, t and p, each once, in any order, as decimal
//   numbers of 32 bits without sign or leading zero; no other parameter;
// - salt (8 to 64 bytes) and hash (10 to 64 bytes) in canonical unpadded
//   standard Base64 (unused low bits zero).
// Whether the numbers suit Argon2 (t of 0, m below 8p) is left to the hashing.
std::optional<PhcHash> parse_phc(std::string_view text);

// The hash text of `h`, parameters in the order m, t, p, with its version field.
std::string format_phc(const PhcHash& h);

// Standard Base64 without padding.
std::string base64_unpadded(std::span<const std::uint8_t> bytes);

// The bytes of canonical unpadded standard Base64; none for any other text.
std::optional<std::vector<std::uint8_t>> decode_base64_unpadded(std::string_view text);

}  // namespace pelmod::auth
