#include "host/data_lock.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

namespace pelmod {
namespace {

using pelmo_core::Error;
using pelmo_core::fail;
using pelmo_core::os_error;

// What a refused start says about the holder, named by the process id it wrote.
std::string in_use(int fd) {
  std::array<char, 32> text{};
  ssize_t got = ::pread(fd, text.data(), text.size(), 0);
  long pid = 0;
  if (got > 0) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + got, pid);
    if (ec != std::errc() || pid <= 0) pid = 0;
  }
  if (pid == 0) return "in use by another Pelmo daemon";
  return fmt::format("in use by another Pelmo daemon (process {})", pid);
}

}  // namespace

pelmo_core::Result<DataDirLock> DataDirLock::acquire(const std::filesystem::path& dir) {
  std::string word = fmt::format("data folder {}", dir.string());
  // Asked first, because SQLite says only "unable to open database file" for a
  // folder it may not write (the lock file may be there and writable already).
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return fail(os_error("cannot write", errno).context(word));
  }
  std::filesystem::path path = dir / kLockFileName;
  pelmo_core::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return fail(os_error(fmt::format("open {}", kLockFileName), errno).context(word));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return fail(Error(in_use(fd.get())).context(word));
    return fail(os_error(fmt::format("lock {}", kLockFileName), errno).context(word));
  }
  std::string pid = fmt::format("{}\n", ::getpid());
  if (::ftruncate(fd.get(), 0) != 0) return fail(os_error(fmt::format("write {}", kLockFileName), errno).context(word));
  ssize_t written = ::pwrite(fd.get(), pid.data(), pid.size(), 0);
  if (written != static_cast<ssize_t>(pid.size())) {
    return fail(os_error(fmt::format("write {}", kLockFileName), written < 0 ? errno : ENOSPC).context(word));
  }
  return DataDirLock(std::move(fd));
}

}  // namespace pelmod
