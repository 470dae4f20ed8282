#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pelmod::tls {

// The SHA-256 digest of a DER certificate, by which clients trust a server.
using Fingerprint = std::array<std::uint8_t, 32>;

Fingerprint fingerprint_of(std::span<const std::uint8_t> der);

// The digest's text: 32 pairs of upper-case hexadecimal digits joined by ":"
// (95 characters), as the daemon logs it and users compare it.
std::string fingerprint_text(const Fingerprint& fingerprint);
std::string fingerprint_text(std::span<const std::uint8_t> der);

// The digest a user typed or stored: exactly 64 hexadecimal digits of either
// case, with blanks and ":" anywhere between them; any other character (tabs
// and dashes included) makes it no fingerprint.
std::optional<Fingerprint> parse_fingerprint(std::string_view text);

}  // namespace pelmod::tls
