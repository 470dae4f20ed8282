#include "store/private_files.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include <fmt/core.h>

namespace pelmo_core::store {

PrivateCreation::PrivateCreation() : saved_(::umask(077)) {}

PrivateCreation::~PrivateCreation() { ::umask(saved_); }

StoreResult<void> make_private(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(StoreError::sqlite(fmt::format("cannot read the mode of {}: {}", path.string(), std::strerror(errno))));
  }
  if (!S_ISREG(info.st_mode) || (info.st_mode & 077) == 0) return {};
  if (::chmod(path.c_str(), info.st_mode & 0700) != 0) {
    return std::unexpected(StoreError::sqlite(fmt::format("cannot make {} private: {}", path.string(), std::strerror(errno))));
  }
  return {};
}

}  // namespace pelmo_core::store
