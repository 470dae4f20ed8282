/*
 * Settles what the desktop needs before its first window: the page to open and a data folder
 * private to this user. choose_start tries a saved server first, then an engine in this process,
 * then a listener already running, with the connect page as the fallback. desktop_data_dir rejects
 * temporary locations before claim_data_dir opens the folder and checks owner and mode.
 */
#include "start_up.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/fd.h"
#include "host/data_dir.h"
#include "in_process.h"
#include "local_engine.h"
#include "base/log.h"
#include "main_window.h"

namespace pelmo_desktop {

StartChoice choose_start(const Remote& saved, const StartSteps& steps) {
  auto& log = pelmo_core::log::get("pelmo_desktop");
  if (!saved.api.empty()) {
    log.info("connecting to the remote daemon at {}", saved.api);
    auto page = steps.page_url(saved);
    if (page) return {*page, false};
    log.error("{}", page.error());
    return {connect_page_address(), false};
  }
  auto started = steps.start_in_process();
  if (started) {
    log.info("engine and API started in-process on {}", kLocalApiAddress);
  } else {
    log.warn("not starting an engine ({}); connecting to the daemon already on {}", started.error().message(),
             kLocalApiAddress);
    // Asked only after a failed start: the local page is shown only if the program on that port
    // counts as this user's own.
    if (!local_listener_is_own(steps.local_listener_owner())) return {connect_page_address(), false};
  }
  // When a daemon that was already running serves the page, started holds an error and the flag is
  // false.
  return {kLocalPageAddress, started.has_value()};
}

std::expected<std::filesystem::path, std::string> desktop_data_dir() {
  auto dir = pelmod::default_data_dir();
  auto temp = pelmod::user_temp_dir();
  auto [end, rest] = std::mismatch(temp.begin(), temp.end(), dir.begin(), dir.end());
  // All of temp's components matched the start of dir, so dir is in the temporary folder; /home/a
  // against /tmp/u already stops at the second component.
  if (end == temp.end()) {
    return std::unexpected(fmt::format(
        "no folder for Pelmo's data: set HOME or XDG_DATA_HOME to a folder of this user (the desktop keeps its "
        "settings and keys in {{XDG_DATA_HOME}}/Pelmo, never under {})",
        temp.parent_path().string()));
  }
  return claim_data_dir(dir);
}

std::expected<std::filesystem::path, std::string> claim_data_dir(const std::filesystem::path& dir) {
  // The folder is looked at and changed through one descriptor, so that what
  // is changed is what was looked at.
  pelmo_core::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
    // A missing folder is made private when first written to.
    if (errno == ENOENT) return dir;
    if (errno == ENOTDIR) return std::unexpected(fmt::format("the data folder {} is not a folder", dir.string()));
    return std::unexpected(fmt::format("the data folder {} cannot be used: {}", dir.string(), std::strerror(errno)));
  }
  // The owner is checked before the mode is touched, because a process run as root could change
  // another user's folder.
  if (st.st_uid != ::geteuid()) {
    return std::unexpected(fmt::format(
        "the data folder {} belongs to another user (uid {}); the desktop keeps its settings and keys only in a "
        "folder of its own user",
        dir.string(), st.st_uid));
  }
  // 0755 & 077 is 055, so that folder is tightened; 0700 & 077 is 0 and it is left alone.
  if ((st.st_mode & 077) != 0) {
    if (::fchmod(fd.get(), 0700) != 0) {
      return std::unexpected(fmt::format("the data folder {} is open to other users (mode {:04o}) and cannot be made "
                                         "private: {}",
                                         dir.string(), st.st_mode & 07777, std::strerror(errno)));
    }
    // st was read before fchmod, so this logs the old mode; 07777 drops the file type bits, and
    // 040755 shows as 0755.
    pelmo_core::log::get("pelmo_desktop")
        .info("the data folder {} was open to other users (mode {:04o}); it is private now", dir.string(),
              st.st_mode & 07777);
  }
  return dir;
}

}  // namespace pelmo_desktop
