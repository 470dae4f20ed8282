/*
 * Converts between Argon2 hash texts and PhcHash. parse_phc splits the text at each "$", matches
 * the variant name, reads the version if there is one, then gives the parameters to read_params
 * and the last two fields to the Base64 decoder; the first step that fails ends it with no result.
 * format_phc writes the same layout and takes its names from the same variant table.
 */
#include "auth/phc.h"

#include <array>
#include <charconv>

#include <fmt/format.h>

#include "base/base64.h"

namespace pelmod::auth {
namespace {

struct VariantName {
  std::string_view name;
  Argon2Variant variant;
};
constexpr VariantName kVariants[] = {
    {"argon2id", Argon2Variant::Id}, {"argon2i", Argon2Variant::I}, {"argon2d", Argon2Variant::D}};

// A decimal of 32 bits: digits only, no leading zero (a lone "0" is fine).
std::optional<std::uint32_t> decimal(std::string_view s) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // from_chars reports a number too large for 32 bits, such as 4294967296, through ec.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// The pieces are views into the caller's text. Empty pieces are kept, so "a,,b" gives three and an
// empty text gives one; the result is never empty.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    std::size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

bool read_params(std::string_view field, PhcHash& h) {
  // One flag each for m, t and p: a flag already set means a duplicate, and one still unset at the
  // end means a missing parameter. `h` may be partly filled when this returns false, so the caller
  // must then drop it.
  std::array<bool, 3> seen{};
  for (std::string_view param : split(field, ',')) {
    std::size_t eq = param.find('=');
    // An empty piece, as a trailing comma leaves, also ends here.
    if (eq == std::string_view::npos) return false;
    std::string_view name = param.substr(0, eq);
    auto value = decimal(param.substr(eq + 1));
    if (!value) return false;
    std::size_t slot;
    if (name == "m") {
      slot = 0, h.memory_kib = *value;
    } else if (name == "t") {
      slot = 1, h.passes = *value;
    } else if (name == "p") {
      slot = 2, h.lanes = *value;
    } else {
      return false;
    }
    if (seen[slot]) return false;
    seen[slot] = true;
  }
  return seen[0] && seen[1] && seen[2];
}

}  // namespace

std::string base64_unpadded(std::span<const std::uint8_t> bytes) {
  return pelmo_core::base64::encode(bytes, pelmo_core::base64::Padding::No);
}

std::optional<std::vector<std::uint8_t>> decode_base64_unpadded(std::string_view text) {
  // A character carries 6 bits, so a single one left over after groups of four cannot make up a
  // byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = pelmo_core::base64::sextet(c);
    if (v < 0) return std::nullopt;
    // `acc` holds the bits not yet written out and `bits` counts them. For "QUI" the values are
    // 16, 20 and 8: after two characters acc is 1044 with 12 bits, giving byte 65 and leaving 4 in
    // 4 bits; the third makes 264 with 10 bits, giving byte 66 and leaving 0.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // Another encoder would have written the unused low bits as zero.
  if (acc != 0) return std::nullopt;
  return out;
}

std::optional<PhcHash> parse_phc(std::string_view text) {
  if (!text.starts_with('$')) return std::nullopt;
  std::vector<std::string_view> fields = split(text.substr(1), '$');
  // Four fields without a version, five with one.
  if (fields.size() != 4 && fields.size() != 5) return std::nullopt;
  PhcHash h;
  bool known = false;
  for (const auto& v : kVariants) {
    if (fields[0] == v.name) h.variant = v.variant, known = true;
  }
  if (!known) return std::nullopt;
  // Index of the parameter field; the salt and the hash follow it.
  std::size_t next = 1;
  if (fields.size() == 5) {
    if (!fields[1].starts_with("v=")) return std::nullopt;
    auto version = decimal(fields[1].substr(2));
    // The text has the version in decimal, and 16 and 19 equal the constants 0x10 and 0x13. A
    // number that did not parse compares unequal to both and is refused.
    if (version == 16u) {
      h.version = kArgon2Version10;
    } else if (version == 19u) {
      h.version = kArgon2Version13;
    } else {
      return std::nullopt;
    }
    next = 2;
  }
  if (!read_params(fields[next], h)) return std::nullopt;
  auto salt = decode_base64_unpadded(fields[next + 1]);
  auto hash = decode_base64_unpadded(fields[next + 2]);
  if (!salt || salt->size() < kPhcSaltMin || salt->size() > kPhcSaltMax) return std::nullopt;
  if (!hash || hash->size() < kPhcHashMin || hash->size() > kPhcHashMax) return std::nullopt;
  h.salt = std::move(*salt);
  h.hash = std::move(*hash);
  return h;
}

std::string format_phc(const PhcHash& h) {
  std::string_view name;
  for (const auto& v : kVariants) {
    if (v.variant == h.variant) name = v.name;
  }
  return fmt::format("${}$v={}$m={},t={},p={}${}${}", name, h.version == kArgon2Version10 ? 16 : 19,
                     h.memory_kib, h.passes, h.lanes, base64_unpadded(h.salt),
                     base64_unpadded(h.hash));
}

}  // namespace pelmod::auth
