/*
 * Hashes a DER certificate to its digest and converts digests to and from text, so that
 * parse_fingerprint reads back what fingerprint_text writes.
 */
#include "tls/fingerprint.h"

#include "base/text.h"

#include <openssl/sha.h>

namespace pelmod::tls {
Fingerprint fingerprint_of(std::span<const std::uint8_t> der) {
  Fingerprint out{};
  SHA256(der.data(), der.size(), out.data());
  return out;
}

std::string fingerprint_text(const Fingerprint& fingerprint) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // Three characters per byte, less the colon that the first byte lacks: 32 * 3 - 1 = 95.
  out.reserve(fingerprint.size() * 3 - 1);
  for (std::uint8_t b : fingerprint) {
    if (!out.empty()) out += ':';
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

std::string fingerprint_text(std::span<const std::uint8_t> der) { return fingerprint_text(fingerprint_of(der)); }

std::optional<Fingerprint> parse_fingerprint(std::string_view text) {
  Fingerprint out{};
  std::size_t digits = 0;
  for (char c : text) {
    int v = pelmo_core::text::hex_digit_value(c);
    if (v < 0) {
      if (c == ' ' || c == ':') continue;
      return std::nullopt;
    }
    // Tested before the write, since a 65th digit would index out[32], past the end.
    if (digits == out.size() * 2) return std::nullopt;
    std::uint8_t& b = out[digits / 2];
    // "A7" stores 0xA0, then 0xA7.
    b = static_cast<std::uint8_t>(digits % 2 == 0 ? v << 4 : b | v);
    ++digits;
  }
  if (digits != out.size() * 2) return std::nullopt;
  return out;
}

}  // namespace pelmod::tls
