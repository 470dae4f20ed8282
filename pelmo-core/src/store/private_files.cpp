/*
 * Strips group and other permissions from files, leaving owner bits as found. One function creates
 * the file if needed and works through its descriptor; the other works by path and accepts a
 * missing file.
 */
#include "store/private_files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/core.h>

#include "base/fd.h"

namespace pelmo_core::store {

namespace {

// `what` holds one {} for the path; errno gives the reason.
StoreError system_error(fmt::format_string<std::string> what, const std::filesystem::path& path) {
  // Saved first, since the formatting below may change errno.
  const int err = errno;
  return StoreError::sqlite(fmt::format("{}: {}", fmt::format(what, path.string()), std::strerror(err)));
}

// Anything but a regular file counts as private, so its mode is left alone; 0640 & 077 is 040, so
// not private.
bool is_private(const struct stat& info) { return !S_ISREG(info.st_mode) || (info.st_mode & 077) == 0; }

}  // namespace

StoreResult<void> create_private(const std::filesystem::path& path) {
  // Read-only, so that a write-protected database still opens as SQLite would open it.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600));
  if (fd.get() < 0) return std::unexpected(system_error("cannot create {}", path));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(system_error("cannot read the mode of {}", path));
  if (is_private(info)) return {};
  // Masking keeps owner bits only: 0644 becomes 0600, 0444 becomes 0400.
  if (::fchmod(fd.get(), info.st_mode & 0700) != 0) {
    return std::unexpected(system_error("cannot make {} private", path));
  }
  return {};
}

StoreResult<void> make_private(const std::filesystem::path& path) {
  struct stat info {};
  // lstat sees a symlink itself, which is_private then passes.
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(system_error("cannot read the mode of {}", path));
  }
  if (is_private(info)) return {};
  if (::chmod(path.c_str(), info.st_mode & 0700) != 0) {
    return std::unexpected(system_error("cannot make {} private", path));
  }
  return {};
}

}  // namespace pelmo_core::store
