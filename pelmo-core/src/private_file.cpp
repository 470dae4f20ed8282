/*
 * Writes files with mode 0600 and reads files up to a size limit. write_private_file() fills a
 * randomly named neighbour, syncs it, renames it onto the target and syncs the folder, so the path
 * shows either its former state or the complete new content. remove_temporaries() clears
 * neighbours left by interrupted writes, recognising the mark and tag that temporary_name()
 * produces. read_file() calls wipe() on each buffer it gives up, whether it failed or outgrew it.
 */
#include "private_file.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "io/fd.h"
#include "log.h"
#include "random.h"
#include "wipe.h"

namespace pelmo_core {
namespace {

std::string system_text(int err) { return std::system_category().message(err); }

using io::Fd;

Result<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A write may take only part of the bytes, so each round continues from `done`; an interrupted
    // call has written nothing and is repeated.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(system_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> sync_folder(const std::filesystem::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail(system_text(errno));
  // Syncing a file does not cover its directory entry; without this a crash could undo the rename.
  if (::fsync(fd.get()) != 0) return fail(system_text(errno));
  return {};
}

constexpr std::string_view kTemporaryMark = ".tmp-";
constexpr std::size_t kTagBytes = 8;

// A fresh name beside `path` that no other writer picks.
Result<std::filesystem::path> temporary_name(const std::filesystem::path& path) {
  auto tag = random_bytes<kTagBytes>();
  if (!tag) return fail(tag.error());
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string suffix(kTemporaryMark);
  // Two digits per byte, so 8 bytes give 16 characters: 0xA7 becomes a7. is_tag() in
  // remove_temporaries() expects exactly this form.
  for (std::uint8_t b : *tag) {
    suffix += kDigits[b >> 4];
    suffix += kDigits[b & 0xF];
  }
  std::filesystem::path tmp = path;
  // Appends to the file name without a separator, which keeps the temporary in the target's folder
  // and so on its file system; a rename cannot cross to another.
  tmp += suffix;
  return tmp;
}

}  // namespace

Result<void> create_private_dirs(const std::filesystem::path& dir) {
  // Ends the recursion for relative paths: a/b leads to a, then to the empty path.
  if (dir.empty()) return {};
  std::filesystem::path parent = dir.parent_path();
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(system_text(ENOTDIR));
  }
  if (errno != ENOENT) return fail(system_text(errno));
  // The root is its own parent, so this stops the recursion there. Missing ancestors are made
  // first; existing ones keep their mode.
  if (parent != dir) {
    if (auto r = create_private_dirs(parent); !r) return r;
  }
  // EEXIST is accepted because another process may have made the folder since the stat(), and
  // because a/b/ has a/b as its parent, which the recursion has just made.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(system_text(errno));
  return {};
}

Result<bool> write_private_file(const std::filesystem::path& path,
                                std::span<const std::uint8_t> bytes, Replace replace) {
  auto tmp = temporary_name(path);
  if (!tmp) return fail(tmp.error());
  // O_EXCL refuses a name that already exists, even as a symbolic link. The mode is given at
  // creation, so the file is never open to others, not even before the fchmod().
  Fd fd(::open(tmp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return fail(system_text(errno));
  // The error number comes in as an argument, taken before unlink() can overwrite errno.
  auto failed = [&](int err) {
    ::unlink(tmp->c_str());
    return fail(system_text(err));
  };
  // The umask can only narrow 0600; set it exactly all the same.
  if (::fchmod(fd.get(), 0600) != 0) return failed(errno);
  if (auto r = write_all(fd.get(), bytes); !r) {
    ::unlink(tmp->c_str());
    return fail(r.error());
  }
  // The content must be on disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd.get()) != 0) return failed(errno);
  if (fd.close() != 0) return failed(errno);
  // The kernel tests for an existing target and renames in one step, so two writers with
  // Replace::No cannot both succeed.
  unsigned flags = replace == Replace::No ? RENAME_NOREPLACE : 0;
  if (::renameat2(AT_FDCWD, tmp->c_str(), AT_FDCWD, path.c_str(), flags) != 0) {
    int err = errno;
    ::unlink(tmp->c_str());
    if (err == EEXIST && replace == Replace::No) return false;
    return fail(system_text(err));
  }
  std::filesystem::path dir = path.parent_path();
  // The new file is already in place by now; an error here means only that the rename may not
  // survive a crash.
  if (auto r = sync_folder(dir.empty() ? "." : dir); !r) return fail(r.error());
  return true;
}

// The temporary of a write still in progress matches too, and its rename would then fail, so no
// writer of `path` should be active.
void remove_temporaries(const std::filesystem::path& path) {
  const std::string prefix = path.filename().string() + std::string(kTemporaryMark);
  auto is_tag = [](std::string_view tag) {
    return tag.size() == 2 * kTagBytes &&
           std::all_of(tag.begin(), tag.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  };
  std::filesystem::path dir = path.parent_path();
  std::error_code ec;
  // A folder that cannot be opened sets `ec`, and the loop does not run.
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
    const std::filesystem::path& path, std::size_t limit) {
  auto error = [](int err) { return std::unexpected(std::error_code(err, std::system_category())); };
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return error(errno);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return error(errno);
  if (S_ISDIR(st.st_mode)) return error(EISDIR);
  // Room for one byte more than expected, so that the end is seen without growing.
  std::size_t expected = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  std::vector<std::uint8_t> buf(std::min(expected, limit) + 1);
  std::size_t used = 0;
  for (;;) {
    if (used == buf.size()) {
      // The buffer never exceeds limit + 1 bytes, so filling it that far proves the file too long.
      // With a limit of 10 a buffer of 4 grows to 8, then 11.
      if (used > limit) {
        wipe(buf);
        return error(EFBIG);
      }
      std::vector<std::uint8_t> bigger(std::min(buf.size() * 2, limit + 1));
      std::copy(buf.begin(), buf.end(), bigger.begin());
      // Wiped before the move below frees the old storage.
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
  buf.resize(used);
  return buf;
}

void warn_unless_private(const std::filesystem::path& path, std::string_view target) {
  struct stat st{};
  // Only the read bits count: 0640 warns, 0620 does not. A path that cannot be examined is passed
  // over silently.
  if (::stat(path.c_str(), &st) != 0 || (st.st_mode & (S_IRGRP | S_IROTH)) == 0) return;
  log::get(target).warn("{} is readable by other users (mode {:04o}); make it private: chmod 600 {}", path.string(),
                        st.st_mode & 07777, path.string());
}

}  // namespace pelmo_core
