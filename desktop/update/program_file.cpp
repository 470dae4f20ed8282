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
#include <vector>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/private_file.h"

namespace pelmo_desktop::update {
namespace {

std::string system_text(int err) { return std::system_category().message(err); }

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Every descriptor from 3 up, close-on-exec; by walking /proc/self/fd where
// the kernel has no close_range.
void close_on_exec_from_3() {
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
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

std::expected<void, std::string> replace_program(const std::filesystem::path& path,
                                                 std::span<const std::uint8_t> bytes) {
  auto failed = [&](int err) {
    return std::unexpected(fmt::format("{} cannot be replaced: {}", path.string(), system_text(err)));
  };
  struct stat old{};
  if (::stat(path.c_str(), &old) != 0) return failed(errno);
  if (!S_ISREG(old.st_mode)) return failed(EINVAL);

  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
  std::string name = (dir / fmt::format(".{}.update-XXXXXX", path.filename().string())).string();
  pelmo_core::Fd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (fd.get() < 0) return failed(errno);
  auto discard = [&](int err) {
    ::unlink(name.c_str());
    return failed(err);
  };
  if (::fchmod(fd.get(), old.st_mode & 07777) != 0) return discard(errno);
  if (!write_all(fd.get(), bytes)) return discard(errno);
  if (::fsync(fd.get()) != 0) return discard(errno);
  if (fd.close() != 0) return discard(errno);
  if (::rename(name.c_str(), path.c_str()) != 0) return discard(errno);
  // The new program is in place; syncing the folder only makes the rename durable sooner.
  pelmo_core::Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() >= 0) ::fsync(folder.get());
  return {};
}

std::string restart_program(const std::filesystem::path& path) {
  std::vector<std::string> args = own_arguments();
  if (args.empty()) args.push_back(path.string());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  close_on_exec_from_3();
  ::execv(path.c_str(), argv.data());
  return fmt::format("{} could not be started: {}", path.string(), system_text(errno));
}

}  // namespace pelmo_desktop::update
