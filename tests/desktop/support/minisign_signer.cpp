/*
 * Builds minisign key and signature files from an OpenSSL Ed25519 key and a random eight-byte key
 * id. Both sign overloads and sign_release end in the same routine, which signs the data or its
 * digest, then signs that signature together with the trusted comment. The key id goes into the
 * public key and into each signature, which is how a verifier pairs them.
 */
#include "minisign_signer.h"

#include <memory>
#include <stdexcept>
#include <vector>

#include <openssl/rand.h>

#include "base/base64.h"

namespace pelmo_test {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string hex_id(const std::uint8_t* id) {
  // minisign names the key by its id read as a little-endian number.
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // Goes from the last byte to the first: the id bytes 01 02 03 04 05 06 07 08 give
  // "0807060504030201".
  for (int i = 7; i >= 0; --i) {
    out += kDigits[id[i] >> 4];
    out += kDigits[id[i] & 0xF];
  }
  return out;
}

}  // namespace

std::string base64(std::span<const std::uint8_t> bytes) {
  return pelmo_core::base64::encode(bytes, pelmo_core::base64::Padding::Yes);
}
std::string base64(std::string_view text) { return base64(bytes_of(text)); }

MinisignSigner::MinisignSigner() {
  key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (key_ == nullptr || RAND_bytes(key_id_, sizeof key_id_) != 1) throw std::runtime_error("no Ed25519 key");
}

MinisignSigner::~MinisignSigner() { EVP_PKEY_free(key_); }

std::string MinisignSigner::public_key_file() const {
  // Two tag bytes, eight id bytes and the 32-byte key make 42 bytes, or 56 Base64 characters. The
  // tag is "Ed" here even when signatures are prehashed.
  std::vector<std::uint8_t> line = {'E', 'd'};
  line.insert(line.end(), key_id_, key_id_ + 8);
  std::uint8_t raw[32];
  std::size_t size = sizeof raw;
  EVP_PKEY_get_raw_public_key(key_, raw, &size);
  line.insert(line.end(), raw, raw + size);
  return "untrusted comment: minisign public key " + hex_id(key_id_) + "\n" + base64(line) + "\n";
}

// Encodes the whole file, comment line included, so the key line ends up in Base64 twice.
std::string MinisignSigner::public_key_setting() const { return base64(public_key_file()); }

std::string MinisignSigner::signature_of(std::span<const std::uint8_t> message) const {
  // Ed25519 takes no separate digest, hence the null digest, and OpenSSL offers it only as a
  // one-shot call over the whole message.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::string sig(64, '\0');
  std::size_t size = sig.size();
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &size, message.data(), message.size()) != 1)
    throw std::runtime_error("Ed25519 signing failed");
  return sig;
}

std::string MinisignSigner::sign(std::span<const std::uint8_t> data, bool prehashed,
                                 std::string_view trusted_comment) const {
  std::string signature;
  if (prehashed) {
    unsigned char digest[64];
    unsigned int size = 0;
    // BLAKE2b-512 yields 64 bytes, and the signature is then made over those instead of the data.
    EVP_Digest(data.data(), data.size(), digest, &size, EVP_blake2b512(), nullptr);
    signature = signature_of({digest, size});
  } else {
    signature = signature_of(data);
  }
  // The tag tells the verifier which form was signed. With the id and signature the line holds 2 +
  // 8 + 64 = 74 bytes, or 100 Base64 characters.
  std::string line = prehashed ? "ED" : "Ed";
  line.append(reinterpret_cast<const char*>(key_id_), 8);
  line += signature;
  // Covers the 64 raw signature bytes followed by the comment text without its "trusted comment: "
  // label, so changing either one breaks verification.
  const std::string global = signature_of(bytes_of(signature + std::string(trusted_comment)));
  return "untrusted comment: signature from minisign secret key\n" + base64(line) + "\ntrusted comment: " +
         std::string(trusted_comment) + "\n" + base64(global) + "\n";
}

std::string MinisignSigner::sign(std::string_view data, bool prehashed) const {
  return sign(bytes_of(data), prehashed);
}

std::string MinisignSigner::sign_release(std::string_view data, std::string_view version) const {
  return sign(bytes_of(data), true, "pelmo " + std::string(version));
}

}  // namespace pelmo_test
