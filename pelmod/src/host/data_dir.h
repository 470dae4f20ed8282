#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <sys/types.h>

#include "base/error.h"

namespace pelmod {

// The data folder the desktop uses by default: $XDG_DATA_HOME/Pelmo (when that is
// an absolute path), else <home>/.local/share/Pelmo, else, for a user without a
// home, <temporary folder>/pelmo-<uid>/Pelmo. Creates nothing; never fails.
std::filesystem::path default_data_dir();

// The same choice from given values; `temp` is the system's temporary folder.
std::filesystem::path choose_data_dir(std::optional<std::string_view> xdg_data_home,
                                      std::optional<std::string_view> home, const std::filesystem::path& temp,
                                      uid_t uid);

// The per-user folder under the temporary folder: <temporary folder>/pelmo-<uid>.
std::filesystem::path user_temp_dir();

// Creates `dir` and its missing parents, each new folder private (0700); an
// existing folder is left as it is. A folder under the per-user temporary folder
// is refused when that folder is not a private folder (0700, not a link) owned
// by this user, since anyone may have made it first. The error's outer text is
// "create {dir}".
pelmo_core::Result<void> create_data_dir(const std::filesystem::path& dir);

}  // namespace pelmod
