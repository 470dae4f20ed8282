#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace pelmod {

// The lock file in the data folder.
inline constexpr std::string_view kLockFileName = "pelmo.lock";

// A daemon's hold on its data folder: "pelmo.lock" in it, locked with flock
// (exclusive) for as long as the object lives, holding the holder's process
// id. Two engines on one folder would write the same series files and outage
// rows, so a second start is refused instead. The kernel drops the lock with
// the process, so a daemon that died leaves none behind.
class DataDirLock {
 public:
  // Takes the folder, which must exist. The error's outer text is
  // "data folder {dir}", with the reason under it: "cannot write: <the
  // system's text>" (e.g. "Permission denied") when this process may not
  // write there, or "in use by another Pelmo daemon (process {pid})" while
  // another holder has it (in this process too).
  static pelmo_core::Result<DataDirLock> acquire(const std::filesystem::path& dir);

 private:
  explicit DataDirLock(pelmo_core::Fd fd) : fd_(std::move(fd)) {}

  pelmo_core::Fd fd_;
};

}  // namespace pelmod
