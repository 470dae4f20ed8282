/*
 * Encrypts the desktop's token for storage and opens it again with a key kept in a file. Sealing
 * creates the key file when it is missing, while opening only reads it, so a lost key makes old
 * values unreadable instead of replacing the key. Both directions share one byte layout and the
 * same associated text, and must change together. Key copies are wiped as soon as the cipher is
 * done with them.
 */
#include "client/token_seal.h"

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/base64.h"
#include "base/private_file.h"
#include "base/random.h"
#include "base/text.h"
#include "base/wipe.h"

namespace pelmo_desktop {
namespace {

// Stored as the first byte and compared before the key is read, so a changed layout needs a new
// number to keep old values from being misread.
constexpr std::uint8_t kVersion = 1;
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
// 1 + 12 + 16 = 29 bytes, which is also the length of a sealed empty token.
constexpr std::size_t kOverhead = 1 + kNonceBytes + kTagBytes;
// Ties a sealed value to its one use, so that no other secret sealed under the
// same kind of key opens as a token.
constexpr std::string_view kAssociated = "pelmo-desktop-token:v1";

using Key = std::array<std::uint8_t, kKeyBytes>;

// Lets the cipher context be freed on whichever path leaves the function.
struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

std::unexpected<std::error_code> sys_fail(int err) {
  return std::unexpected(std::error_code(err, std::system_category()));
}

// The key in `key_file`: exactly 32 bytes, else EINVAL.
std::expected<Key, std::error_code> read_key(const std::filesystem::path& key_file) {
  // The limit is the key's exact size, so a longer file fails in the read and a shorter one at the
  // size check below. Both come out as an invalid argument.
  auto bytes = pelmo_core::read_file(key_file, kKeyBytes, pelmo_core::Links::Refuse);
  if (!bytes) return std::unexpected(bytes.error() == std::errc::file_too_large
                                         ? std::make_error_code(std::errc::invalid_argument)
                                         : bytes.error());
  if (bytes->size() != kKeyBytes) {
    pelmo_core::wipe(*bytes);
    return sys_fail(EINVAL);
  }
  Key key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  pelmo_core::wipe(*bytes);
  return key;
}

// The key, made first when there is no key file. Two savers racing both read
// the one file that won the rename.
std::expected<Key, std::error_code> key_for_sealing(const std::filesystem::path& key_file) {
  std::error_code missing;
  // symlink_status does not follow links, so a dangling link counts as present and goes to
  // read_key, which refuses links, and no new key is made.
  if (!std::filesystem::exists(std::filesystem::symlink_status(key_file, missing))) {
    if (auto r = pelmo_core::create_private_dirs_code(key_file.parent_path()); !r) return std::unexpected(r.error());
    auto fresh = pelmo_core::random_bytes<kKeyBytes>();
    if (!fresh) return sys_fail(EIO);
    auto written = pelmo_core::write_private_file_code(key_file, *fresh, pelmo_core::Replace::No);
    pelmo_core::wipe(*fresh);
    if (!written) return std::unexpected(written.error());
  }
  // The key is read back from the file even when just made, so the token is sealed under the key
  // that a later unseal will find.
  return read_key(key_file);
}

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

std::filesystem::path token_key_file(const std::filesystem::path& data_dir) { return data_dir / "desktop-token.key"; }

std::expected<std::string, std::error_code> seal_token(const std::filesystem::path& key_file, std::string_view token) {
  auto key = key_for_sealing(key_file);
  if (!key) return std::unexpected(key.error());
  // Version at 0, nonce at 1 to 12, ciphertext from 13, then the tag. GCM ciphertext is as long as
  // its text, so a 10-byte token gives 39 bytes, or 52 base64 characters.
  std::vector<std::uint8_t> sealed(kOverhead + token.size());
  sealed[0] = kVersion;
  // GCM must not reuse a nonce under one key, so a new one is drawn for each seal. Sealing the
  // same token twice therefore gives different texts.
  auto nonce = pelmo_core::random_bytes<kNonceBytes>();
  if (!nonce) {
    pelmo_core::wipe(*key);
    return sys_fail(EIO);
  }
  std::copy(nonce->begin(), nonce->end(), sealed.begin() + 1);
  unsigned char* text = sealed.data() + 1 + kNonceBytes;
  Cipher ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The order matters: the associated text goes in first, with a null output, then the token, and
  // the tag can be fetched only after the final step. An empty token skips its update.
  const bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), sealed.data() + 1) == 1 &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes_of(kAssociated), static_cast<int>(kAssociated.size())) == 1 &&
      (token.empty() ||
       EVP_EncryptUpdate(ctx.get(), text, &len, bytes_of(token), static_cast<int>(token.size())) == 1) &&
      EVP_EncryptFinal_ex(ctx.get(), text + token.size(), &len) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, text + token.size()) == 1;
  pelmo_core::wipe(*key);
  if (!ok) return sys_fail(EIO);
  return pelmo_core::base64::encode(sealed, pelmo_core::base64::Padding::Yes);
}

std::optional<std::string> unseal_token(const std::filesystem::path& key_file, std::string_view stored) {
  auto sealed = pelmo_core::base64::decode(stored);
  // The length is tested before the first byte is read, and it also keeps the subtraction for `n`
  // below from wrapping.
  if (!sealed || sealed->size() < kOverhead || (*sealed)[0] != kVersion) return std::nullopt;
  auto key = read_key(key_file);
  if (!key) return std::nullopt;
  const std::size_t n = sealed->size() - kOverhead;
  const unsigned char* nonce = sealed->data() + 1;
  const unsigned char* cipher = nonce + kNonceBytes;
  // OpenSSL takes the tag through a non-const pointer, hence the copy.
  std::array<unsigned char, kTagBytes> tag{};
  std::copy(cipher + n, cipher + n + kTagBytes, tag.begin());
  std::string plain(n, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  Cipher ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The tag is checked before the text is taken: a value that only looks
  // sealed (any base64, a 64-digit hex token among them) does not open.
  const bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), nonce) == 1 &&
                  EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes_of(kAssociated),
                                    static_cast<int>(kAssociated.size())) == 1 &&
                  (n == 0 || EVP_DecryptUpdate(ctx.get(), out, &len, cipher, static_cast<int>(n)) == 1) &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) == 1 &&
                  EVP_DecryptFinal_ex(ctx.get(), out + n, &len) == 1;
  pelmo_core::wipe(*key);
  // After a failed tag check `plain` may already hold decrypted bytes that nothing vouches for, so
  // they are wiped and not returned.
  if (!ok || !pelmo_core::text::is_utf8(plain)) {
    pelmo_core::wipe(plain);
    return std::nullopt;
  }
  return plain;
}

}  // namespace pelmo_desktop
