// Where the vault key comes from: the key file format and the sources in order.
#include <sys/stat.h>

#include <fmt/format.h>

#include "auth/digest.h"
#include "base/log.h"
#include "base/private_file.h"
#include "base/text.h"
#include "vault/vault.h"

namespace pelmod::vault {
namespace {

namespace text = pelmo_core::text;

constexpr char kKeyFileName[] = "vault.key";
constexpr char kCredentialSource[] = "systemd credential vault.key";
// Far more than any key file with white space around its digits.
constexpr std::size_t kReadLimit = 64 * 1024;

// The key of a text file: 64 hexadecimal digits once every White_Space
// character is dropped. A malformed UTF-8 sequence reads as U+FFFD, which is
// not a digit. Works in `key` and wipes it on failure.
bool decode_key_text(std::span<const std::uint8_t> file, std::array<std::uint8_t, kKeyBytes>& key) {
  std::string_view s(reinterpret_cast<const char*>(file.data()), file.size());
  std::size_t digits = 0;
  std::size_t pos = 0;
  while (pos < s.size()) {
    auto c = text::decode_utf8(s, pos);
    if (c && text::is_white_space(*c)) continue;
    int v = c ? text::hex_digit_value(*c) : -1;
    if (v < 0 || digits == 2 * kKeyBytes) {
      pelmo_core::wipe(key);
      return false;
    }
    auto& b = key[digits / 2];
    b = static_cast<std::uint8_t>(digits % 2 == 0 ? v << 4 : b | v);
    ++digits;
  }
  if (digits != 2 * kKeyBytes) {
    pelmo_core::wipe(key);
    return false;
  }
  return true;
}

bool metadata_readable(const std::filesystem::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0;
}

// Creates the local engine's key file unless a file of that name exists.
pelmo_core::Result<void> create_local_key(const std::filesystem::path& dir,
                                          const std::filesystem::path& path) {
  auto key = auth::secure_random<kKeyBytes>();
  if (!key) return std::unexpected(key.error());
  if (auto r = pelmo_core::create_private_dirs(dir); !r) {
    pelmo_core::wipe(*key);
    return r;
  }
  auto written = pelmo_core::write_private_file(path, *key, pelmo_core::Replace::No);
  pelmo_core::wipe(*key);
  if (!written) return std::unexpected(written.error());
  if (*written) {
    pelmo_core::log::get("pelmod::vault")
        .info("created a vault key for the local engine in {}", path.string());
  }
  return {};
}

}  // namespace

pelmo_core::Result<Vault> Vault::load_key_file(const std::filesystem::path& path, pelmo_core::Links links) {
  auto file = pelmo_core::read_file(path, kReadLimit, links);
  if (!file && file.error() != std::errc::file_too_large) {
    return pelmo_core::fail(pelmo_core::Error(fmt::format("read the vault key {}", path.string()),
                                              pelmo_core::Error(pelmo_core::read_error_text(file.error()))));
  }
  std::array<std::uint8_t, kKeyBytes> key{};
  bool ok = false;
  if (file) {
    if (file->size() == kKeyBytes) {
      std::copy(file->begin(), file->end(), key.begin());
      ok = true;
    } else {
      ok = decode_key_text(*file, key);
    }
    pelmo_core::wipe(*file);
  }
  if (!ok) {
    return pelmo_core::fail(fmt::format(
        "{} is not a vault key: it must hold 32 bytes, or 64 hex characters", path.string()));
  }
  Vault vault = from_key(key, path.string());
  pelmo_core::wipe(key);
  pelmo_core::warn_unless_private(path, "pelmod::vault");
  return vault;
}

pelmo_core::Result<std::optional<Vault>> Vault::open(const VaultKeySources& sources) {
  if (sources.key_file) {
    auto vault = load_key_file(*sources.key_file);
    if (!vault) return std::unexpected(vault.error());
    return std::optional<Vault>(std::move(*vault));
  }
  if (sources.credentials_dir) {
    std::filesystem::path candidate = *sources.credentials_dir / kKeyFileName;
    if (metadata_readable(candidate)) {
      auto vault = load_key_file(candidate);
      if (!vault) return std::unexpected(vault.error());
      vault->source_ = kCredentialSource;
      return std::optional<Vault>(std::move(*vault));
    }
  }
  if (sources.local_dir) {
    std::filesystem::path candidate = *sources.local_dir / kKeyFileName;
    // What a key write cut short by a kill left; it may hold a key.
    pelmo_core::remove_temporaries(candidate);
    if (!metadata_readable(candidate)) {
      if (auto r = create_local_key(*sources.local_dir, candidate); !r) return std::unexpected(r.error());
    }
    auto vault = load_key_file(candidate, pelmo_core::Links::Refuse);
    if (!vault) return std::unexpected(vault.error());
    return std::optional<Vault>(std::move(*vault));
  }
  return std::optional<Vault>();
}

}  // namespace pelmod::vault
