/*
 * Raises the process's descriptor limit and counts what is left under it, taking the limit and the
 * open descriptors afresh on each call.
 */
#include "host/descriptors.h"

#include <cerrno>
#include <system_error>

#include <dirent.h>
#include <sys/resource.h>

namespace pelmod {

pelmo_core::Result<std::uint64_t> raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return pelmo_core::fail(std::system_category().message(errno));
  if (limit.rlim_cur < limit.rlim_max) {
    // A process may raise its soft limit as far as the hard one without privileges.
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return pelmo_core::fail(std::system_category().message(errno));
  }
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

std::size_t free_descriptors() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  // The listing's own descriptor is among the entries, and is free again afterwards.
  std::size_t open = 0;
  while (const dirent* entry = ::readdir(dir)) {
    // Skips the "." and ".." entries, which are not descriptors.
    if (entry->d_name[0] != '.') ++open;
  }
  ::closedir(dir);
  if (open > 0) --open;
  if (limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  // With a limit of 1024 and 30 open, 994 are free. The comparison keeps the unsigned subtraction
  // from wrapping when the limit was lowered below the open count.
  return limit.rlim_cur > open ? static_cast<std::size_t>(limit.rlim_cur - open) : 0;
}

}  // namespace pelmod
