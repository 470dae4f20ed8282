/*
 * Wraps POSIX descriptors and memory maps in move-only owners and turns failed system calls into
 * Result errors. A File is opened, given its size, then mapped; map_shared copies the path, device
 * and inode into the Mapping, which can therefore outlive the File and still find the file again
 * to flush it. A moved-from object holds a null base or a descriptor of -1, which its destructor
 * skips.
 */
#include "series/mapping.h"

#include <cerrno>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelmo_core::series {

namespace {

// The code is passed in rather than read from errno here, because allocate has only a returned
// number to give.
std::unexpected<Error> os_error(std::string_view action, const std::filesystem::path& path,
                                int code) {
  return fail(
      fmt::format("{} {}: {}", action, path.string(), std::system_category().message(code)));
}

}  // namespace

Result<Mapping> Mapping::anonymous(std::size_t length) {
  void* base = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) {
    return fail(
        fmt::format("map {} bytes of memory: {}", length, std::system_category().message(errno)));
  }
  return Mapping(static_cast<std::uint8_t*>(base), length);
}

// The source loses its base, so only one of the two objects unmaps the region. Its device and
// inode may stay behind, as flush looks at them only when a path is set.
Mapping::Mapping(Mapping&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      length_(std::exchange(other.length_, 0)),
      path_(std::exchange(other.path_, std::nullopt)),
      device_(other.device_),
      inode_(other.inode_) {}

Mapping& Mapping::operator=(Mapping&& other) noexcept {
  if (this != &other) {
    // The old region must go before base_ and length_ are overwritten, or nothing could unmap it
    // any more. The self-assignment test keeps this from unmapping the region being moved.
    release();
    base_ = std::exchange(other.base_, nullptr);
    length_ = std::exchange(other.length_, 0);
    path_ = std::exchange(other.path_, std::nullopt);
    device_ = other.device_;
    inode_ = other.inode_;
  }
  return *this;
}

Mapping::~Mapping() { release(); }

void Mapping::release() {
  if (base_ != nullptr) ::munmap(base_, length_);
  base_ = nullptr;
  length_ = 0;
}

Result<void> Mapping::flush() const {
  if (base_ == nullptr) return {};
  if (::msync(base_, length_, MS_SYNC) != 0) {
    return fail(fmt::format("flush mapped pages: {}", std::system_category().message(errno)));
  }
  if (!path_) return {};
  int fd = ::open(path_->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Deleted since it was mapped: the pages already went to the file that was.
    if (errno == ENOENT) return {};
    return os_error("open", *path_, errno);
  }
  // Failures from here on are stored, not returned, so that the descriptor is closed on every
  // path.
  Result<void> result;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    result = os_error("stat", *path_, errno);
  } else if (st.st_dev == device_ && st.st_ino == inode_ && ::fsync(fd) != 0) {
    result = os_error("sync", *path_, errno);
  }
  ::close(fd);
  return result;
}

Result<File> File::open_read_write(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return os_error("open", path, errno);
  return File(fd, path);
}

Result<std::optional<File>> File::open_read(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A missing parent directory gives ENOENT too and so also reads as no file.
    if (errno == ENOENT) return std::nullopt;
    return os_error("open", path, errno);
  }
  return std::optional<File>(File(fd, path));
}

File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::uint64_t> File::length() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return os_error("stat", path_, errno);
  return static_cast<std::uint64_t>(st.st_size);
}

// Cutting to 0 drops the old contents, which is how SeriesFile::open gets an all-zero file from
// the allocate that follows.
Result<void> File::set_length(std::uint64_t length) const {
  if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) return os_error("resize", path_, errno);
  return {};
}

// Bytes already within the file keep their values, so SeriesFile::open can call this on a ring
// that holds samples.
Result<void> File::allocate(std::uint64_t length) const {
  // posix_fallocate answers the error number itself.
  int code = ::posix_fallocate(fd_, 0, static_cast<off_t>(length));
  if (code != 0) return os_error("allocate", path_, code);
  return {};
}

Result<std::size_t> File::read_some_at(std::uint64_t offset, std::span<std::uint8_t> into) const {
  for (;;) {
    ssize_t n = ::pread(fd_, into.data(), into.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return os_error("read", path_, errno);
  }
}

Result<void> File::read_exact_at(std::uint64_t offset, std::uint64_t count,
                                 std::vector<std::uint8_t>& into) const {
  auto eof = [&] { return fail(fmt::format("read {}: unexpected end of file", path_.string())); };
  auto size = length();
  if (!size) return std::unexpected(size.error());
  // Compared by subtraction because offset + count could wrap; the first test keeps the difference
  // from going below zero. In a file of 328 bytes, offset 128 allows a count of 200 but not 201.
  if (*size < offset || *size - offset < count) return eof();
  into.resize(count);
  std::span<std::uint8_t> rest(into);
  while (!rest.empty()) {
    auto n = read_some_at(offset, rest);
    if (!n) return std::unexpected(n.error());
    // The file can shrink after the length check; without this test the loop would then spin on
    // empty reads.
    if (*n == 0) return eof();
    offset += *n;
    rest = rest.subspan(*n);
  }
  return {};
}

Result<Mapping> File::map_shared(std::size_t length) const {
  // Taken from the descriptor, not the path, so the identity is that of the file being mapped even
  // if the path has since been given to another.
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return os_error("stat", path_, errno);
  // The file must already be at least `length` bytes long: mmap accepts a longer range, but
  // touching pages past the end of the file raises SIGBUS.
  void* base = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (base == MAP_FAILED) return os_error("map", path_, errno);
  Mapping mapping(static_cast<std::uint8_t*>(base), length);
  mapping.path_ = path_;
  mapping.device_ = st.st_dev;
  mapping.inode_ = st.st_ino;
  return mapping;
}

}  // namespace pelmo_core::series
