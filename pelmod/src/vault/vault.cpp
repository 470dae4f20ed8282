/*
 * Encrypts and decrypts secrets with AES-256-GCM under one key held for the vault's lifetime.
 * from_key copies the key and derives its id; seal packs version, key id, nonce, ciphertext and
 * tag into one buffer, and unseal checks version and key id before it decrypts. Each call makes
 * its own cipher context, so calls share only the key and its id. The binding's text must be the
 * same on both sides, or the tag check fails.
 */
#include "vault/vault.h"

#include <algorithm>
#include <climits>
#include <openssl/evp.h>

#include <fmt/format.h>

#include "auth/digest.h"
#include "base/text.h"

namespace pelmod::vault {

// Not copyable and held by pointer, so moving a vault leaves the bytes where they are until this
// destructor wipes them.
struct Vault::Key {
  std::array<std::uint8_t, kKeyBytes> bytes{};
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() { pelmo_core::wipe(bytes); }
};

namespace {

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

const std::uint8_t* bytes_of(std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

constexpr char kDamaged[] = "the stored secret is damaged or from an unknown version";
constexpr char kDoesNotOpen[] = "the stored secret does not open with this key and record";
constexpr char kNotText[] = "the stored secret is not text";

}  // namespace

Vault::Vault(std::unique_ptr<Key> key, KeyId key_id, std::string source)
    : key_(std::move(key)), key_id_(key_id), source_(std::move(source)) {}
// Defaulted here because unique_ptr needs the complete Key to destroy it. A moved-from vault has
// no key and must not seal or unseal.
Vault::Vault(Vault&&) noexcept = default;
Vault& Vault::operator=(Vault&&) noexcept = default;
Vault::~Vault() = default;

// Copies the key but does not wipe the caller's bytes; load_key_file wipes its own array after
// this call.
Vault Vault::from_key(std::span<const std::uint8_t, kKeyBytes> key, std::string source) {
  auto k = std::make_unique<Key>();
  std::copy(key.begin(), key.end(), k->bytes.begin());
  auto digest = auth::sha256(key);
  KeyId id{};
  std::copy_n(digest.begin(), id.size(), id.begin());
  return Vault(std::move(k), id, std::move(source));
}

std::string Vault::key_id_text() const { return auth::hex_lower(key_id_); }

pelmo_core::Result<std::vector<std::uint8_t>> Vault::seal(const CredentialBinding& binding,
                                                          std::string_view secret) const {
  auto nonce = auth::secure_random<kNonceBytes>();
  if (!nonce) return std::unexpected(nonce.error());
  const std::string& aad = binding.text();
  // OpenSSL takes lengths as int, and leaving room for the overhead keeps the whole output within
  // INT_MAX too.
  if (secret.size() > INT_MAX - kSealOverhead || aad.size() > INT_MAX) return pelmo_core::fail("encrypt");

  // The secret is copied into its place in the output and encrypted there, so no
  // plain copy outlives this call.
  std::vector<std::uint8_t> out(kSealOverhead + secret.size());
  out[0] = kSealVersion;
  std::copy(key_id_.begin(), key_id_.end(), out.begin() + kKeyIdOffset);
  std::copy(nonce->begin(), nonce->end(), out.begin() + kNonceOffset);
  std::uint8_t* text = out.data() + kCipherOffset;
  std::copy(secret.begin(), secret.end(), text);
  // The buffer may still hold plaintext when a step fails, so it is wiped whole.
  auto encrypt_failed = [&] {
    pelmo_core::wipe(out);
    return pelmo_core::fail("encrypt");
  };

  Cipher ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_->bytes.data(),
                                 nonce->data()) != 1) {
    return encrypt_failed();
  }
  // A null output pointer marks the input as associated data, which must go in before the secret.
  if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes_of(aad),
                                        static_cast<int>(aad.size())) != 1) {
    return encrypt_failed();
  }
  // An empty update would be taken for associated data.
  if (!secret.empty() &&
      EVP_EncryptUpdate(ctx.get(), text, &len, text, static_cast<int>(secret.size())) != 1) {
    return encrypt_failed();
  }
  // GCM does not pad, so the tag follows the ciphertext directly, and it can be read only after
  // Final. A 10-byte secret puts it at 17 + 10 = 27, 43 bytes in all.
  if (EVP_EncryptFinal_ex(ctx.get(), text + secret.size(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, text + secret.size()) != 1) {
    return encrypt_failed();
  }
  return out;
}

pelmo_core::Result<pelmo_core::SecretText> Vault::unseal(const CredentialBinding& binding,
                                                         std::span<const std::uint8_t> stored) const {
  // The length check comes first: it makes the fixed offsets below valid and keeps n from
  // wrapping. Exactly 33 bytes is a sealed empty secret.
  if (stored.size() < kSealOverhead || stored[0] != kSealVersion) return pelmo_core::fail(kDamaged);
  KeyId stored_id{};
  std::copy_n(stored.begin() + kKeyIdOffset, stored_id.size(), stored_id.begin());
  // Compared before decrypting so that another key gets its own message; the tag check alone could
  // not tell it from a changed record.
  if (stored_id != key_id_) {
    return pelmo_core::fail(
        fmt::format("the stored secret was sealed with another vault key (id {}, this key is {})",
                    auth::hex_lower(stored_id), key_id_text()));
  }
  const std::string& aad = binding.text();
  std::size_t n = stored.size() - kSealOverhead;
  if (n > INT_MAX || aad.size() > INT_MAX) return pelmo_core::fail(kDoesNotOpen);
  std::array<std::uint8_t, kTagBytes> tag{};
  std::copy(stored.end() - kTagBytes, stored.end(), tag.begin());

  // The working buffer, decrypted in place; it becomes the secret text.
  std::string plain(stored.begin() + kCipherOffset, stored.end() - kTagBytes);
  auto* text = reinterpret_cast<std::uint8_t*>(plain.data());
  auto does_not_open = [&] {
    pelmo_core::wipe(plain);
    return pelmo_core::fail(kDoesNotOpen);
  };
  Cipher ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_->bytes.data(),
                                 stored.data() + kNonceOffset) != 1) {
    return does_not_open();
  }
  if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes_of(aad),
                                        static_cast<int>(aad.size())) != 1) {
    return does_not_open();
  }
  if (n > 0 && EVP_DecryptUpdate(ctx.get(), text, &len, text, static_cast<int>(n)) != 1) {
    return does_not_open();
  }
  // The expected tag must be set before Final compares it. Until that succeeds the decrypted bytes
  // are unverified and must not leave this method.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), text + n, &len) != 1) {
    return does_not_open();
  }
  // seal does not check its input, so bytes that are not UTF-8 can be sealed but are refused here.
  if (!pelmo_core::text::is_utf8(plain)) {
    pelmo_core::wipe(plain);
    return pelmo_core::fail(kNotText);
  }
  return pelmo_core::SecretText(std::move(plain));
}

}  // namespace pelmod::vault
