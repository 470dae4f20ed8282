#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace pelmo_desktop::window {

// Where the web views keep what pages store (local storage, which holds the
// page's token) and their disk cache (whose records hold page addresses).
struct WebDataDirs {
  std::filesystem::path data;   // <$XDG_DATA_HOME, else ~/.local/share>/<application id>
  std::filesystem::path cache;  // <$XDG_CACHE_HOME, else ~/.cache>/<application id>
};

// The two folders for the application `app_id`, made folders that only this
// user can enter (0700 whatever the umask; an existing one of this user's is
// set so), or why they cannot be: a folder of another user's, a link.
std::expected<WebDataDirs, std::string> claim_web_data_dirs(std::string_view app_id);

}  // namespace pelmo_desktop::window
