#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pelmod::tls {

using Der = std::vector<std::uint8_t>;

// How a private key's DER is laid out, after the PEM label it came under.
enum class KeyEncoding : std::uint8_t {
  Pkcs8,  // "PRIVATE KEY"
  Sec1,   // "EC PRIVATE KEY"
  Pkcs1,  // "RSA PRIVATE KEY"
};

// A private key as stored. Its bytes are wiped when it goes away.
struct PrivateKeyDer {
  KeyEncoding encoding = KeyEncoding::Pkcs8;
  Der der;

  PrivateKeyDer() = default;
  PrivateKeyDer(KeyEncoding e, Der d) : encoding(e), der(std::move(d)) {}
  PrivateKeyDer(const PrivateKeyDer&) = default;
  PrivateKeyDer(PrivateKeyDer&&) noexcept = default;
  PrivateKeyDer& operator=(const PrivateKeyDer&) = default;
  PrivateKeyDer& operator=(PrivateKeyDer&&) noexcept = default;
  ~PrivateKeyDer();
};

struct GeneratedCertificate {
  Der cert;            // DER X.509
  PrivateKeyDer key;   // PKCS#8
};

// A new ECDSA P-256 key and a self-signed certificate for `names` (at least
// one): a fixed common name, valid from 1975-01-01 to 4096-01-01 UTC, and one
// subject alternative name per name, in order: an IP address entry when the
// whole name is an IPv4 or IPv6 address text (no brackets, no zone), else a
// DNS entry holding the name unchanged, which must be ASCII.
pelmo_core::Result<GeneratedCertificate> generate_certificate(const std::vector<std::string>& names);

// The DER of every CERTIFICATE section of a PEM text, in order; sections with
// other labels are skipped. Fails with the PEM reader's text.
pelmo_core::Result<std::vector<Der>> read_certificates(std::string_view pem);

// The first section labelled PRIVATE KEY, EC PRIVATE KEY or RSA PRIVATE KEY;
// sections before it with other labels are skipped. Fails with the PEM
// reader's text, or "no items found" when there is no such section.
pelmo_core::Result<PrivateKeyDer> read_private_key(std::string_view pem);

}  // namespace pelmod::tls
