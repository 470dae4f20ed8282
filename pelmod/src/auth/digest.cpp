/*
 * Hashes bytes with OpenSSL's SHA-256 and writes bytes as hexadecimal text; the text overload
 * views its characters as bytes and goes through the span version.
 */
#include "auth/digest.h"

#include <openssl/evp.h>

namespace pelmod::auth {

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // The high four bits come first: 0xA7 gives "a", then "7".
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 32> out{};
  // SHA-256 of an in-memory buffer cannot fail short of a broken library.
  EVP_Digest(bytes.data(), bytes.size(), out.data(), nullptr, EVP_sha256(), nullptr);
  return out;
}

std::array<std::uint8_t, 32> sha256(std::string_view text) {
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace pelmod::auth
