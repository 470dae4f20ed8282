/*
 * Writes, reads and cleans up files that may hold keys. A write goes to a randomly tagged
 * temporary name, is synced and renamed to the target, and then the folder is synced;
 * remove_temporaries recognises leftovers by the same mark and tag length. Reading collects the
 * content in a buffer that is wiped when outgrown or given up. The work is done with system error
 * codes, and thin wrappers turn these into text for callers that want no number.
 */
#include "base/private_file.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <type_traits>

#include "base/fd.h"
#include "base/log.h"
#include "base/random.h"
#include "base/wipe.h"

namespace pelmo_core {
namespace {


template <class T>
using Sys = std::expected<T, std::error_code>;

std::unexpected<std::error_code> sys_fail(int err) {
  return std::unexpected(std::error_code(err, std::system_category()));
}

Sys<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys_fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// A rename changes the folder's own data, so syncing the file alone would not make the new name
// survive a crash.
Sys<void> sync_folder(const std::filesystem::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return sys_fail(errno);
  if (::fsync(fd.get()) != 0) return sys_fail(errno);
  return {};
}

constexpr std::string_view kTemporaryMark = ".tmp-";
// The first read of a file whose size the system does not tell: a page.
constexpr std::size_t kUnknownSizeRead = 4096;
constexpr std::size_t kTagBytes = 8;

// A fresh name beside `path` that no other writer picks.
Sys<std::filesystem::path> temporary_name(const std::filesystem::path& path) {
  // Eight random bytes become 16 hex digits, so key turns into key.tmp- followed by 16 digits;
  // remove_temporaries relies on this shape.
  auto tag = random_bytes<kTagBytes>();
  // The random source failing is an input/output fault of the system.
  if (!tag) return sys_fail(EIO);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string suffix(kTemporaryMark);
  for (std::uint8_t b : *tag) {
    suffix += kDigits[b >> 4];
    suffix += kDigits[b & 0xF];
  }
  std::filesystem::path tmp = path;
  tmp += suffix;
  return tmp;
}

template <class T>
Result<T> with_text(Sys<T> r) {
  if (!r) return fail(r.error().message());
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

}  // namespace

// For a/b with neither present, the call recurses to a, whose empty parent succeeds at once, then
// makes a and afterwards b. The root is its own parent, so comparing the two keeps the recursion
// from running on there.
std::expected<void, std::error_code> create_private_dirs_code(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  std::filesystem::path parent = dir.parent_path();
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return sys_fail(ENOTDIR);
  }
  if (errno != ENOENT) return sys_fail(errno);
  if (parent != dir) {
    if (auto r = create_private_dirs_code(parent); !r) return r;
  }
  // EEXIST counts as success because another process may make the folder between stat and mkdir.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return sys_fail(errno);
  return {};
}

Result<void> create_private_dirs(const std::filesystem::path& dir) { return with_text(create_private_dirs_code(dir)); }

std::expected<bool, std::error_code> write_private_file_code(const std::filesystem::path& path,
                                                             std::span<const std::uint8_t> bytes, Replace replace) {
  auto tmp = temporary_name(path);
  if (!tmp) return std::unexpected(tmp.error());
  // O_EXCL refuses a name that already exists, links included, so the bytes only go into a file
  // made by this call.
  Fd fd(::open(tmp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return sys_fail(errno);
  // Takes the error number by value, because unlink may overwrite errno.
  auto failed = [&](int err) {
    ::unlink(tmp->c_str());
    return sys_fail(err);
  };
  // The umask can only narrow 0600; set it exactly all the same.
  if (::fchmod(fd.get(), 0600) != 0) return failed(errno);
  if (auto r = write_all(fd.get(), bytes); !r) return failed(r.error().value());
  // The data must be on disk before the rename; otherwise a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd.get()) != 0) return failed(errno);
  if (fd.close() != 0) return failed(errno);
  // RENAME_NOREPLACE makes the existence test and the rename one step, so a file that appears
  // meanwhile is not overwritten.
  unsigned flags = replace == Replace::No ? RENAME_NOREPLACE : 0;
  if (::renameat2(AT_FDCWD, tmp->c_str(), AT_FDCWD, path.c_str(), flags) != 0) {
    int err = errno;
    ::unlink(tmp->c_str());
    if (err == EEXIST && replace == Replace::No) return false;
    return sys_fail(err);
  }
  // From here the new content is already in place, so an error means only that the folder could
  // not be synced. A bare file name has an empty parent and means the current folder.
  std::filesystem::path dir = path.parent_path();
  if (auto r = sync_folder(dir.empty() ? "." : dir); !r) return std::unexpected(r.error());
  return true;
}

Result<bool> write_private_file(const std::filesystem::path& path,
                                std::span<const std::uint8_t> bytes, Replace replace) {
  return with_text(write_private_file_code(path, bytes, replace));
}

void remove_temporaries(const std::filesystem::path& path) {
  const std::string prefix = path.filename().string() + std::string(kTemporaryMark);
  auto is_tag = [](std::string_view tag) {
    // Two lowercase hex digits per tag byte: a name like key.tmp-old is not taken for a leftover.
    return tag.size() == 2 * kTagBytes &&
           std::all_of(tag.begin(), tag.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  };
  std::filesystem::path dir = path.parent_path();
  std::error_code ec;
  std::filesystem::directory_iterator entries(dir.empty() ? "." : dir, ec);
  for (; !ec && entries != std::filesystem::directory_iterator(); entries.increment(ec)) {
    const std::string name = entries->path().filename().string();
    if (!name.starts_with(prefix) || !is_tag(std::string_view(name).substr(prefix.size()))) continue;
    std::error_code type_ec;
    if (!std::filesystem::is_regular_file(entries->symlink_status(type_ec))) continue;
    ::unlink(entries->path().c_str());
  }
}

std::expected<std::vector<std::uint8_t>, std::error_code> read_file(
    const std::filesystem::path& path, std::size_t limit, Links links) {
  auto error = [](int err) { return std::unexpected(std::error_code(err, std::system_category())); };
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | (links == Links::Refuse ? O_NOFOLLOW : 0)));
  if (fd.get() < 0) return error(errno);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return error(errno);
  if (S_ISDIR(st.st_mode)) return error(EISDIR);
  // Room for one byte more than expected, so that the end is seen without
  // growing. The system gives files of /proc and /sys the size 0, and many of
  // them (every sysctl) answer only a read at their start: such a file gets a
  // page at once, which holds all it has to say.
  std::size_t expected = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : kUnknownSizeRead;
  // A 10-byte file under a limit of 100 gets 11 bytes: the first read can fill 10, and the next,
  // with one byte of room, returns 0 and ends the loop.
  std::vector<std::uint8_t> buf(std::min(expected, limit) + 1);
  std::size_t used = 0;
  for (;;) {
    if (used == buf.size()) {
      // A full buffer of limit + 1 bytes proves the file is too long. Below that, doubling capped
      // at limit + 1 gains at least one byte.
      if (used > limit) {
        wipe(buf);
        return error(EFBIG);
      }
      std::vector<std::uint8_t> bigger(std::min(buf.size() * 2, limit + 1));
      std::copy(buf.begin(), buf.end(), bigger.begin());
      wipe(buf);
      buf = std::move(bigger);
    }
    ssize_t n = ::read(fd.get(), buf.data() + used, buf.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      wipe(buf);
      return error(err);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > limit) {
    wipe(buf);
    return error(EFBIG);
  }
  // Shrinking does not reallocate, so no second copy of the bytes is made.
  buf.resize(used);
  return buf;
}

std::string read_error_text(const std::error_code& error) {
  if (error == std::errc::too_many_symbolic_link_levels) {
    return "it is a symbolic link, and a private file is read only as a file of its own";
  }
  return error.message();
}

void warn_unless_private(const std::filesystem::path& path, std::string_view target) {
  struct stat st{};
  // stat follows links, so the mode is that of the file behind a link. Only the read bits of group
  // and others count: 0640 warns, 0600 does not.
  if (::stat(path.c_str(), &st) != 0 || (st.st_mode & (S_IRGRP | S_IROTH)) == 0) return;
  log::get(target).warn("{} is readable by other users (mode {:04o}); make it private: chmod 600 {}", path.string(),
                        st.st_mode & 07777, path.string());
}

}  // namespace pelmo_core
