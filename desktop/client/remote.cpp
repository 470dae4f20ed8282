/*
 * Keeps the desktop's settings record on disk as pretty-printed JSON. The token is plain in memory
 * and sealed in the file: saving seals a copy before writing, and loading opens the stored text
 * again. Loading falls back to a default record when the file cannot be used, while saving hands
 * its error to the caller. Neither takes the file lock itself, so code that loads, changes and
 * saves must hold it across the whole sequence.
 */
#include "client/remote.h"

#include <fmt/format.h>

#include "host/data_dir.h"
#include "json/bind.h"
#include "json/writer.h"
#include "base/log.h"
#include "base/private_file.h"
#include "base/text.h"
#include "client/token_seal.h"

template <>
struct pelmo_core::json::Record<pelmo_desktop::Remote> {
  static constexpr std::string_view name = "Remote";
  // These strings are the keys in the file, so a renamed key no longer finds values saved under
  // its old name.
  static constexpr auto fields = std::tuple{
      json::optional("api", &pelmo_desktop::Remote::api),       json::optional("token", &pelmo_desktop::Remote::token),
      json::optional("user", &pelmo_desktop::Remote::user),     json::optional("recent", &pelmo_desktop::Remote::recent),
      json::optional("pins", &pelmo_desktop::Remote::pins)};
};

namespace pelmo_desktop {
namespace {

namespace json = pelmo_core::json;

constexpr char kFileName[] = "desktop.json";
// Far beyond any real settings file; a larger one is not read.
constexpr std::size_t kReadLimit = 16 * 1024 * 1024;

std::string os_error_text(const std::error_code& ec) { return fmt::format("{} (os error {})", ec.message(), ec.value()); }

}  // namespace

std::string remote_file_text(const Remote& stored) {
  std::string out;
  json::Writer w(out, json::Layout::Pretty);
  json::write(w, stored);
  return out;
}

std::unique_lock<std::mutex> lock_remote_file() {
  static std::mutex mutex;
  return std::unique_lock(mutex);
}

Remote Remote::load_from(const std::filesystem::path& dir) {
  const auto path = dir / kFileName;
  auto bytes = pelmo_core::read_file(path, kReadLimit, pelmo_core::Links::Refuse);
  // Only an oversized file and a refused symbolic link are logged. Other read failures, such as a
  // missing file on a first start, give the defaults quietly.
  if (!bytes) {
    auto& log = pelmo_core::log::get("pelmo_desktop");
    if (bytes.error() == std::errc::file_too_large) {
      log.error("{} is larger than {} MiB, more than a settings file can be; ignoring it", path.string(),
                kReadLimit / (1024 * 1024));
    } else if (bytes.error() == std::errc::too_many_symbolic_link_levels) {
      log.error("{}: {}; ignoring it", path.string(), pelmo_core::read_error_text(bytes.error()));
    }
    return {};
  }
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!pelmo_core::text::is_utf8(text)) return {};
  auto read = json::read<Remote>(text);
  if (!read) {
    pelmo_core::log::get("pelmo_desktop").error("{}: {}; ignoring it", path.string(), read.error().to_string());
    return {};
  }
  // A value that does not open is kept as it stands, so a token the file holds as plain text still
  // loads, and the next save seals it.
  if (!read->token.empty()) {
    if (auto plain = unseal_token(token_key_file(dir), read->token)) read->token = std::move(*plain);
  }
  return std::move(*read);
}

std::expected<void, std::string> Remote::save_to(const std::filesystem::path& dir) const {
  if (auto r = pelmo_core::create_private_dirs_code(dir); !r) return std::unexpected(os_error_text(r.error()));
  // Sealing works on a copy because the caller's record must keep its plain token. An empty token
  // stays empty and creates no key file.
  Remote stored = *this;
  if (!token.empty()) {
    auto sealed = seal_token(token_key_file(dir), token);
    // Returning here, before the settings file is touched, keeps the plain token from being
    // written when sealing fails.
    if (!sealed) return std::unexpected(os_error_text(sealed.error()));
    stored.token = std::move(*sealed);
  }
  const std::string text = remote_file_text(stored);
  const auto path = dir / kFileName;
  // What a write cut short by a crash left beside the file.
  pelmo_core::remove_temporaries(path);
  auto written = pelmo_core::write_private_file_code(
      path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), pelmo_core::Replace::Yes);
  if (!written) return std::unexpected(os_error_text(written.error()));
  return {};
}

Remote Remote::load() { return load_from(pelmod::default_data_dir()); }

std::expected<void, std::string> Remote::save() const { return save_to(pelmod::default_data_dir()); }

}  // namespace pelmo_desktop
