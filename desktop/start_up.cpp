#include "start_up.h"

#include <fmt/format.h>

#include "host/data_dir.h"
#include "in_process.h"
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
  }
  return {kLocalPageAddress, started.has_value()};
}

std::expected<std::filesystem::path, std::string> desktop_data_dir() {
  auto dir = pelmod::default_data_dir();
  auto temp = pelmod::user_temp_dir();
  auto [end, rest] = std::mismatch(temp.begin(), temp.end(), dir.begin(), dir.end());
  if (end == temp.end()) {
    return std::unexpected(fmt::format(
        "no folder for Pelmo's data: set HOME or XDG_DATA_HOME to a folder of this user (the desktop keeps its "
        "settings and keys in {{XDG_DATA_HOME}}/Pelmo, never under {})",
        temp.parent_path().string()));
  }
  return dir;
}

}  // namespace pelmo_desktop
