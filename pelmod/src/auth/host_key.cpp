/*
 * Reads the host key from the data folder, or makes a new one when the file holds none. A missing,
 * oversized or malformed file falls through to the creation steps, while any other read error
 * returns early, so that a key which merely could not be read is not replaced.
 */
#include "auth/host_key.h"

#include <cerrno>

#include <fmt/format.h>

#include "auth/digest.h"
#include "base/private_file.h"
#include "base/text.h"
#include "base/wipe.h"

namespace pelmod::auth {
namespace {

constexpr std::size_t kHostKeyChars = 64;
// Far more than a key: a longer file is simply not one, and is replaced.
constexpr std::size_t kReadLimit = 64 * 1024;

}  // namespace

pelmo_core::Result<std::string> load_or_create_host_key(const std::filesystem::path& data_dir) {
  std::filesystem::path path = data_dir / "host.key";
  // What a write cut short by a kill left; it may hold a key.
  pelmo_core::remove_temporaries(path);
  auto read = pelmo_core::read_file(path, kReadLimit, pelmo_core::Links::Refuse);
  if (read) {
    std::string_view text(reinterpret_cast<const char*>(read->data()), read->size());
    // Stays empty unless the file holds a usable key. The views below point into the buffer of
    // `read`, so the key is copied out before that buffer is wiped.
    std::string key;
    if (pelmo_core::text::is_utf8(text)) {
      std::string_view trimmed = pelmo_core::text::trim(text);
      if (trimmed.size() == kHostKeyChars) key = trimmed;
    }
    pelmo_core::wipe(*read);
    if (!key.empty()) {
      pelmo_core::warn_unless_private(path, "pelmod::auth");
      return key;
    }
  } else if (read.error() != std::errc::no_such_file_or_directory &&
             read.error() != std::errc::file_too_large) {
    return pelmo_core::fail(pelmo_core::Error(fmt::format("read the host key {}", path.string()),
                                              pelmo_core::Error(pelmo_core::read_error_text(read.error()))));
  }

  auto bytes = secure_random<32>();
  if (!bytes) return std::unexpected(bytes.error());
  // 32 bytes give 64 digits, the length that the check above accepts on the next start.
  std::string key = hex_lower(*bytes);
  pelmo_core::wipe(*bytes);
  if (auto r = pelmo_core::create_private_dirs(data_dir); !r) return std::unexpected(r.error());
  auto written = pelmo_core::write_private_file(
      path, std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()),
      pelmo_core::Replace::Yes);
  // The key is handed out only once it is on disk; otherwise the caller would hold one that the
  // file does not.
  if (!written) return std::unexpected(written.error());
  return key;
}

}  // namespace pelmod::auth
