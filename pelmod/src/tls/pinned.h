#pragma once

#include <mutex>
#include <optional>
#include <span>

#include "tls/cert.h"
#include "tls/fingerprint.h"

namespace pelmod::tls {

// The pinned client's certificate decision, one per connection attempt. The
// server's end-entity certificate is accepted when its SHA-256 digest equals
// `want`, or whatever it is when there is no `want`; chain, names, dates and
// revocation are not looked at. The TLS layer still checks the handshake
// signature, so the server must hold the certificate's private key.
class Pinned {
 public:
  explicit Pinned(std::optional<Fingerprint> want) : want_(want) {}

  // Remembers `end_entity` as the certificate seen (replacing an earlier one)
  // and says whether it is accepted. Called by the TLS layer during the handshake.
  bool verify_server_cert(std::span<const std::uint8_t> end_entity);

  const std::optional<Fingerprint>& want() const { return want_; }
  // The certificate the server presented, if one arrived.
  std::optional<Der> seen() const;

 private:
  const std::optional<Fingerprint> want_;
  mutable std::mutex mutex_;  // guards seen_, written by the TLS layer and read after the handshake
  std::optional<Der> seen_;
};

}  // namespace pelmod::tls
