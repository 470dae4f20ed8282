#include "window/web_data.h"

#include <cstdlib>

#include <glib.h>

#include "base/private_dir.h"

namespace pelmo_desktop::window {
namespace {

// $name when it holds an absolute path (a relative one is invalid by the
// base-directory rules), else `fallback` under the home folder.
std::filesystem::path base_dir(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  if (value != nullptr && value[0] == '/') return value;
  return std::filesystem::path(g_get_home_dir()) / fallback;
}

}  // namespace

std::expected<WebDataDirs, std::string> claim_web_data_dirs(std::string_view app_id) {
  WebDataDirs dirs{base_dir("XDG_DATA_HOME", ".local/share") / app_id, base_dir("XDG_CACHE_HOME", ".cache") / app_id};
  for (const auto* dir : {&dirs.data, &dirs.cache})
    if (auto claimed = pelmo_core::claim_private_dir(*dir); !claimed) return std::unexpected(claimed.error().to_string());
  return dirs;
}

}  // namespace pelmo_desktop::window
