/*
 * Replaces the running program's file and restarts from it. A ProgramDraft opens a temporary file
 * beside the program, its caller writes through fd(), and commit renames it into place; until then
 * the destructor removes it. restart_program then executes a path with this process's arguments,
 * and returns only on failure.
 */
#include "update/program_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/private_file.h"

namespace pelmo_desktop::update {
namespace {

std::string system_text(int err) { return std::system_category().message(err); }

// Every descriptor from 3 up, close-on-exec; by walking /proc/self/fd where
// the kernel has no close_range.
void close_on_exec_from_3() {
  // Marking instead of closing keeps the descriptors usable if execv fails and this process goes
  // on.
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    // Skips "." and "..", which are not numbers, the standard streams, and the descriptor of this
    // listing, which is closed below.
    if (end == entry->d_name || *end != '\0' || fd < 3 || fd == own) continue;
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(dir);
}

// This process's arguments as the kernel keeps them.
std::vector<std::string> own_arguments() {
  // Above what the kernel lets a program's arguments take (a quarter of its stack limit).
  constexpr std::size_t kArgumentsLimit = 64 * 1024 * 1024;
  auto read = pelmo_core::read_file("/proc/self/cmdline", kArgumentsLimit);
  const std::string all = read ? std::string(read->begin(), read->end()) : std::string();
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    const auto end = all.find('\0', start);
    // Each argument ends in a NUL, so "a\0b\0" gives "a" and "b". Empty arguments are kept, and a
    // last one without its NUL runs to the end.
    args.push_back(all.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return args;
}

}  // namespace

std::expected<std::filesystem::path, std::string> this_program() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("the program's own file cannot be found: " + ec.message());
  return path;
}

std::expected<ProgramDraft, std::string> ProgramDraft::beside(const std::filesystem::path& path) {
  auto failed = [&](int err) {
    return std::unexpected(fmt::format("{} cannot be replaced: {}", path.string(), system_text(err)));
  };
  struct stat old{};
  if (::stat(path.c_str(), &old) != 0) return failed(errno);
  if (!S_ISREG(old.st_mode)) return failed(EINVAL);
  // The draft must share the program's folder because rename cannot cross file systems.
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
  // mkostemp writes the chosen name over the six X's in place, so this string must be writable and
  // afterwards holds the real name.
  std::string name = (dir / fmt::format(".{}.update-XXXXXX", path.filename().string())).string();
  pelmo_core::Fd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (fd.get() < 0) return failed(errno);
  // Drops the file type and keeps the permission bits: 0100755 becomes 0755.
  return ProgramDraft(path, std::move(name), std::move(fd), old.st_mode & 07777);
}

ProgramDraft::ProgramDraft(ProgramDraft&& other) noexcept
    : program_(std::move(other.program_)), name_(std::exchange(other.name_, {})), fd_(std::move(other.fd_)),
      mode_(other.mode_) {}

ProgramDraft::~ProgramDraft() {
  if (!name_.empty()) ::unlink(name_.c_str());
}

std::expected<void, std::string> ProgramDraft::commit() {
  auto failed = [&](int err) {
    return std::unexpected(fmt::format("{} cannot be replaced: {}", program_.string(), system_text(err)));
  };
  // A draft already committed or moved from has no name and is refused.
  if (name_.empty()) return failed(EBADF);
  if (::fchmod(fd_.get(), mode_) != 0) return failed(errno);
  // The content must reach the disk before the rename, or a crash could leave the program's name
  // on an incomplete file.
  if (::fsync(fd_.get()) != 0) return failed(errno);
  // Closed before the rename because Linux refuses to execute a file that is still open for
  // writing.
  if (fd_.close() != 0) return failed(errno);
  if (::rename(name_.c_str(), program_.c_str()) != 0) return failed(errno);
  name_.clear();
  // The new program is in place; syncing the folder only makes the rename durable sooner.
  const std::filesystem::path dir = program_.has_parent_path() ? program_.parent_path() : ".";
  pelmo_core::Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() >= 0) ::fsync(folder.get());
  return {};
}

std::string restart_program(const std::filesystem::path& path) {
  std::vector<std::string> args = own_arguments();
  if (args.empty()) args.push_back(path.string());
  std::vector<char*> argv;
  // These pointers lead into the strings in args, which must stay unchanged until execv.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // execv discards unwritten stdio buffers, so they are flushed first.
  std::fflush(nullptr);
  close_on_exec_from_3();
  ::execv(path.c_str(), argv.data());
  return fmt::format("{} could not be started: {}", path.string(), system_text(errno));
}

}  // namespace pelmo_desktop::update
