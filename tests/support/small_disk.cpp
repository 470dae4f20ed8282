/*
 * Mounts a tmpfs of limited size that a test can fill up to meet a full disk. The first check or
 * mount moves the caller into a private mount namespace, and that outcome is kept for the rest of
 * the process. The check returns its reason as text, while the constructor and fill() throw
 * theirs.
 */
#include "small_disk.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "temp_dir.h"

namespace pelmo_test {
namespace {

// The process leaves the machine's mount namespace once; mounts made after
// that, and their removal, stay inside it.
std::optional<std::string> enter_private_mounts() {
  static std::optional<std::string> failure = []() -> std::optional<std::string> {
    // unshare moves the calling thread; threads it starts later inherit the namespace, but those
    // already running stay behind. So the first call belongs before other threads start.
    if (::unshare(CLONE_NEWNS) != 0) return std::string("no private mount namespace: ") + std::strerror(errno);
    // Without this the new mounts would still propagate to the machine's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("mounts cannot be made private: ") + std::strerror(errno);
    }
    return std::nullopt;
  }();
  return failure;
}

}  // namespace

std::optional<std::string> small_disk_unavailable() {
  if (!is_root()) return "needs root to mount a small file system";
  return enter_private_mounts();
}

SmallDisk::SmallDisk(const std::filesystem::path& folder, std::uint64_t bytes) : folder_(folder) {
  if (auto why = small_disk_unavailable()) throw std::runtime_error(*why);
  std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    throw std::runtime_error("mount tmpfs on " + folder.string() + ": " + std::strerror(errno));
  }
}

// A lazy unmount works even while files in the folder are open; the memory is released once they
// are closed.
SmallDisk::~SmallDisk() { ::umount2(folder_.c_str(), MNT_DETACH); }

void SmallDisk::fill(const std::string& name) const {
  std::filesystem::path path = folder_ / name;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("open " + path.string() + ": " + std::strerror(errno));
  struct statvfs disk {};
  ::fstatvfs(fd, &disk);
  // f_bavail counts units of f_frsize: 16 free blocks of 4096 bytes make 65536.
  off_t free_bytes = static_cast<off_t>(disk.f_bavail * disk.f_frsize);
  // posix_fallocate reserves real blocks, where a longer file size alone would leave a hole. It
  // rejects a length of 0, hence the test, and returns its error instead of setting errno.
  int code = free_bytes > 0 ? ::posix_fallocate(fd, 0, free_bytes) : 0;
  ::close(fd);
  if (code != 0) throw std::runtime_error("fill " + path.string() + ": " + std::strerror(code));
}

}  // namespace pelmo_test
