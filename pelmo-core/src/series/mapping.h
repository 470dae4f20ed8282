#pragma once

// The operating system's files and memory maps as the series need them.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"

namespace pelmo_core::series {

// A read-write view of memory: shared with a file (what is stored through it
// is what the file holds) or anonymous and zero-filled. Unmapped on destruction.
class Mapping {
 public:
  // `length` zero-filled bytes that belong to no file.
  static Result<Mapping> anonymous(std::size_t length);

  Mapping(Mapping&& other) noexcept;
  Mapping& operator=(Mapping&& other) noexcept;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping();

  std::span<std::uint8_t> bytes() const { return {base_, length_}; }

  // Writes the modified pages to the file, then has the system write the file
  // to the disk. For an anonymous mapping it succeeds and has no lasting effect.
  Result<void> flush() const;

 private:
  friend class File;
  Mapping(std::uint8_t* base, std::size_t length) : base_(base), length_(length) {}
  void release();

  std::uint8_t* base_ = nullptr;
  std::size_t length_ = 0;
  // The mapped file, for the disk flush: the mapping keeps no descriptor open,
  // so the flush reopens the path and syncs it only while it names the same file.
  std::optional<std::filesystem::path> path_;
  std::uint64_t device_ = 0;
  std::uint64_t inode_ = 0;
};

// An open file, closed on destruction. Others may read, write and delete the
// file while it is open.
class File {
 public:
  // Opens `path` for reading and writing; a missing file is created, private
  // (0600) and empty; an existing one is never truncated. A symbolic link at
  // `path` is an error, never followed.
  static Result<File> open_read_write(const std::filesystem::path& path);
  // Opens `path` for reading only; none when there is no such file. A
  // symbolic link at `path` is an error, never followed.
  static Result<std::optional<File>> open_read(const std::filesystem::path& path);

  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  Result<std::uint64_t> length() const;
  Result<void> set_length(std::uint64_t length) const;
  // Gives the first `length` bytes disk blocks of their own, growing the file
  // when it is shorter, so that storing through a mapping of them never finds
  // the disk full (which the system reports as SIGBUS, not as an error).
  Result<void> allocate(std::uint64_t length) const;

  // One read call at `offset`: the number of bytes read, fewer than asked only
  // at the end of the file.
  Result<std::size_t> read_some_at(std::uint64_t offset, std::span<std::uint8_t> into) const;
  // Replaces `into` with the `count` bytes at `offset`. A file too short for
  // them gives an error whose message ends in "unexpected end of file"; the
  // length is checked before `into` grows, so `count` may come from the file.
  Result<void> read_exact_at(std::uint64_t offset, std::uint64_t count,
                             std::vector<std::uint8_t>& into) const;

  // Maps the first `length` bytes read-write, shared with the file. The
  // mapping stays valid after this handle closes.
  Result<Mapping> map_shared(std::size_t length) const;

 private:
  File(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::filesystem::path path_;  // for messages and for the mapping's flush
};

}  // namespace pelmo_core::series
