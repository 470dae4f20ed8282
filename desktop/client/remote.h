#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace pelmo_desktop {

// The server the desktop shows, as desktop.json in the data folder keeps it.
// An empty `api` means the engine runs in this process. `token` is always the
// plain token here; in the file it is sealed (see token_seal.h).
struct Remote {
  std::string api;
  std::string token;
  std::string user;
  std::vector<std::string> recent;         // most recent first
  std::map<std::string, std::string> pins;  // https address -> fingerprint text as given

  bool operator==(const Remote&) const = default;

  // desktop.json of default_data_dir(). Never fails: a file that cannot be read
  // gives the default record silently; a malformed one is logged as
  // "{path}: {fault}; ignoring it" and gives the default record.
  static Remote load();
  // Writes the whole record to desktop.json of default_data_dir(), creating
  // the folder first: a temporary file, synced and renamed, so a crash leaves
  // the old file or the new one. Errors: the system's text, then
  // " (os error N)"; the old file stays as it was.
  std::expected<void, std::string> save() const;

  // The same on the data folder `dir`.
  static Remote load_from(const std::filesystem::path& dir);
  std::expected<void, std::string> save_to(const std::filesystem::path& dir) const;
};

// The text of desktop.json for `stored`, whose token is already in its stored form.
std::string remote_file_text(const Remote& stored);

// Held by every read, change and write of desktop.json in this process, so
// that two changes do not overwrite each other.
std::unique_lock<std::mutex> lock_remote_file();

}  // namespace pelmo_desktop
