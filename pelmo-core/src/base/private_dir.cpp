#include "base/private_dir.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/private_file.h"

namespace pelmo_core {

Result<void> claim_private_dir(const std::filesystem::path& dir) {
  auto system_text = [&dir](int err) {
    return fail(fmt::format("{}: {}", dir.string(), std::system_category().message(err)));
  };
  auto not_a_folder = [&dir] { return fail(fmt::format("{} is not a folder", dir.string())); };
  struct stat seen{};
  if (::lstat(dir.c_str(), &seen) == 0) {
    if (!S_ISDIR(seen.st_mode)) return not_a_folder();
  } else if (errno != ENOENT) {
    return system_text(errno);
  } else if (auto made = create_private_dirs(dir); !made) {
    return fail(fmt::format("{}: {}", dir.string(), made.error().message()));
  }
  // Opened without following a link, so the mode is set on what was looked at.
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return not_a_folder();
    return system_text(errno);
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return system_text(errno);
  if (st.st_uid != ::geteuid()) return fail(fmt::format("{} belongs to another user", dir.string()));
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) return system_text(errno);
  return {};
}

}  // namespace pelmo_core
