/*
 * Decides, before any window exists, which page the desktop opens with and which folder holds its
 * data. choose_start reaches a daemon only through the given steps and returns the page with a
 * flag for an engine in this process. desktop_data_dir picks the folder and hands it to
 * claim_data_dir, which checks it and may tighten its mode, but does not create it.
 */
#include "shell/start_up.h"

#include <fmt/format.h>

#include "base/private_dir.h"
#include "host/data_dir.h"
#include "shell/in_process.h"
#include "shell/local_engine.h"
#include "base/log.h"
#include "shell/main_window.h"

namespace pelmo_desktop {

StartChoice choose_start(const Remote& saved, const StartSteps& steps) {
  auto& log = pelmo_core::log::get("pelmo_desktop");
  // A saved server wins: this branch returns either way, so no engine is started even when the
  // page address cannot be built.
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
    if (!local_listener_is_own(steps.local_listener_owner())) return {connect_page_address(), false};
  }
  return {kLocalPageAddress, started.has_value()};
}

std::expected<std::filesystem::path, std::string> desktop_data_dir() {
  auto dir = pelmod::default_data_dir();
  auto temp = pelmod::user_temp_dir();
  // Compares whole path components: /tmp/u is a prefix of /tmp/u/Pelmo but not of /tmp/u2/Pelmo.
  // Reaching temp.end() means that dir is temp or lies inside it.
  auto [end, rest] = std::mismatch(temp.begin(), temp.end(), dir.begin(), dir.end());
  if (end == temp.end()) {
    return std::unexpected(fmt::format(
        "no folder for Pelmo's data: set HOME or XDG_DATA_HOME to a folder of this user (the desktop keeps its "
        "settings and keys in {{XDG_DATA_HOME}}/Pelmo, never under {})",
        temp.parent_path().string()));
  }
  return claim_data_dir(dir);
}

std::expected<std::filesystem::path, std::string> claim_data_dir(const std::filesystem::path& dir) {
  // A missing folder is made private when first written to; a link to a
  // folder of this user's, such as one on another disk, is the folder.
  auto claimed = pelmo_core::claim_private_dir(dir, {.create_missing = false, .follow_link = true});
  if (!claimed) {
    return std::unexpected(fmt::format(
        "the data folder {}; the desktop keeps its settings and keys only in a private folder of its own user",
        claimed.error().message()));
  }
  // The mode found before the change is held here; an empty value means there is nothing to
  // report.
  if (claimed->opened_from) {
    pelmo_core::log::get("pelmo_desktop")
        .info("the data folder {} was open to other users (mode {:04o}); it is private now", dir.string(),
              *claimed->opened_from);
  }
  return dir;
}

}  // namespace pelmo_desktop
