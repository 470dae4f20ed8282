/*
 * Checks a folder by path and opens it with flags that repeat the type check, then takes owner and
 * mode from the descriptor, so a path swapped in between cannot change which folder is altered. A
 * folder just created goes through the same steps.
 */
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

Result<ClaimedDir> claim_private_dir(const std::filesystem::path& dir, PrivateDirRules rules) {
  auto system_text = [&dir](int err) {
    return fail(fmt::format("{}: {}", dir.string(), std::system_category().message(err)));
  };
  auto not_a_folder = [&dir] { return fail(fmt::format("{} is not a folder", dir.string())); };
  struct stat seen{};
  if ((rules.follow_link ? ::stat(dir.c_str(), &seen) : ::lstat(dir.c_str(), &seen)) == 0) {
    if (!S_ISDIR(seen.st_mode)) return not_a_folder();
  } else if (errno != ENOENT) {
    return errno == ENOTDIR ? not_a_folder() : system_text(errno);
  } else if (!rules.create_missing) {
    return ClaimedDir{.missing = true, .opened_from = std::nullopt};
  } else if (auto made = create_private_dirs(dir); !made) {
    return fail(fmt::format("{}: {}", dir.string(), made.error().message()));
  }
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (rules.follow_link ? 0 : O_NOFOLLOW)));
  if (fd.get() < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return not_a_folder();
    return system_text(errno);
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return system_text(errno);
  // The owner is checked before the mode is touched, so a refused folder keeps its mode.
  if (st.st_uid != ::geteuid()) return fail(fmt::format("{} belongs to another user (uid {})", dir.string(), st.st_uid));
  ClaimedDir claimed;
  // 07777 takes in the setuid, setgid and sticky bits: 0755 and 02700 are both reset to 0700, and
  // the old value is reported.
  if ((st.st_mode & 07777) != 0700) {
    if (::fchmod(fd.get(), 0700) != 0) return system_text(errno);
    claimed.opened_from = st.st_mode & 07777;
  }
  return claimed;
}

}  // namespace pelmo_core
