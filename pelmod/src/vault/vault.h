#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/private_file.h"
#include "vault/binding.h"
#include "base/wipe.h"

namespace pelmod::vault {

inline constexpr std::size_t kKeyBytes = 32;

// Where the vault key is looked for, in this order.
struct VaultKeySources {
  // The key-file option: when given, its outcome is final.
  std::optional<std::filesystem::path> key_file;
  // A service manager's credentials folder (CREDENTIALS_DIRECTORY): its
  // "vault.key", when that exists.
  std::optional<std::filesystem::path> credentials_dir;
  // The data folder of the local engine: its "vault.key", created when missing.
  std::optional<std::filesystem::path> local_dir;
};

// Sealed secret layout: version, key id, nonce, ciphertext, tag.
inline constexpr std::uint8_t kSealVersion = 1;
inline constexpr std::size_t kKeyIdBytes = 4;
inline constexpr std::size_t kNonceBytes = 12;
inline constexpr std::size_t kTagBytes = 16;
inline constexpr std::size_t kKeyIdOffset = 1;
inline constexpr std::size_t kNonceOffset = kKeyIdOffset + kKeyIdBytes;      // 5
inline constexpr std::size_t kCipherOffset = kNonceOffset + kNonceBytes;     // 17
inline constexpr std::size_t kSealOverhead = kCipherOffset + kTagBytes;      // 33

using KeyId = std::array<std::uint8_t, kKeyIdBytes>;

// The opened credential vault: an AES-256-GCM key, where it came from, and its
// id (the first 4 bytes of the key's SHA-256). Fixed once built; any number of
// threads may seal and unseal at once. The key bytes are wiped when the vault
// is released; the key is never in a log line or an answer.
class Vault {
 public:
  // The first source that applies: the key file (a failure is final); else the
  // credentials folder's vault.key when it exists (source "systemd credential
  // vault.key"); else the local folder's vault.key, created first when no file
  // of that name exists (32 random bytes, private, logged). Gives none when no
  // source applies, an error when the chosen source fails.
  static pelmo_core::Result<std::optional<Vault>> open(const VaultKeySources& sources);

  // Reads one key file: exactly 32 bytes are the key; any other content must be
  // 64 hexadecimal digits once every white-space character is dropped. Errors:
  // "read the vault key {path}" (with the system's reason under it), or
  // "{path} is not a vault key: it must hold 32 bytes, or 64 hex characters".
  // The local engine's own key, in the data folder, is read with Links::Refuse.
  static pelmo_core::Result<Vault> load_key_file(const std::filesystem::path& path,
                                                 pelmo_core::Links links = pelmo_core::Links::Follow);

  static Vault from_key(std::span<const std::uint8_t, kKeyBytes> key, std::string source);

  Vault(Vault&&) noexcept;
  Vault& operator=(Vault&&) noexcept;
  ~Vault();

  const KeyId& key_id() const { return key_id_; }
  // The key id as 8 lower-case hexadecimal digits.
  std::string key_id_text() const;
  // The key file's path, or "systemd credential vault.key".
  const std::string& source() const { return source_; }

  // `secret` encrypted under a fresh nonce with the binding as associated data:
  // kSealOverhead + secret.size() bytes. Errors: "system random", "encrypt".
  pelmo_core::Result<std::vector<std::uint8_t>> seal(const CredentialBinding& binding,
                                                     std::string_view secret) const;

  // The secret of `stored`, or the error that says why it does not open:
  // "the stored secret is damaged or from an unknown version",
  // "the stored secret was sealed with another vault key (id {}, this key is {})",
  // "the stored secret does not open with this key and record",
  // "the stored secret is not text".
  pelmo_core::Result<pelmo_core::SecretText> unseal(const CredentialBinding& binding,
                                                    std::span<const std::uint8_t> stored) const;

 private:
  struct Key;
  Vault(std::unique_ptr<Key> key, KeyId key_id, std::string source);

  std::unique_ptr<Key> key_;
  KeyId key_id_{};
  std::string source_;
};

}  // namespace pelmod::vault
