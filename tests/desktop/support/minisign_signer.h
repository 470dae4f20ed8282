#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <openssl/evp.h>

namespace pelmo_test {

// A minisign key pair made with OpenSSL, writing minisign's file formats, for
// signing the test's own releases.
class MinisignSigner {
 public:
  MinisignSigner();
  ~MinisignSigner();
  MinisignSigner(const MinisignSigner&) = delete;
  MinisignSigner& operator=(const MinisignSigner&) = delete;

  // The public-key file as minisign writes it, and its Base64 (the updater's setting).
  std::string public_key_file() const;
  std::string public_key_setting() const;

  // The signature file of `data`: prehashed ("ED") or in the legacy form ("Ed").
  std::string sign(std::span<const std::uint8_t> data, bool prehashed = true,
                   std::string_view trusted_comment = "timestamp:1765843200\tfile:pelmo-desktop") const;
  std::string sign(std::string_view data, bool prehashed = true) const;
  // The signature file of release `version` as the maker signs one
  // (minisign -t "pelmo {version}"): prehashed, with that trusted comment.
  std::string sign_release(std::string_view data, std::string_view version) const;

 private:
  std::string signature_of(std::span<const std::uint8_t> message) const;  // 64 raw bytes

  EVP_PKEY* key_ = nullptr;
  std::uint8_t key_id_[8]{};
};

// Base64 with padding, as minisign writes it.
std::string base64(std::span<const std::uint8_t> bytes);
std::string base64(std::string_view text);

}  // namespace pelmo_test
