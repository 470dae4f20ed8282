#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>

#include "json/bind.h"

namespace pelmo_desktop::tools {

// The record of tools.json in the data folder: where the user said WinBox is.
struct Tools {
  std::string winbox_path;  // as saved; empty: search the usual places

  // Reads tools.json afresh. Never fails: a missing, unreadable or malformed
  // file (a value that is not a text, the key twice, a byte-order mark, an
  // empty file) gives the empty record, silently.
  static Tools load();
};

// The file's place: tools.json in pelmod::default_data_dir().
std::filesystem::path tools_file_path();

// The text the user typed as the location, cleaned: white space trimmed at both
// ends, then every '"' removed at both ends (white space inside them stays).
std::string clean_winbox_path(std::string_view typed);

// The writer behind the tools page's Save: cleans `typed`; a non-empty result
// must name an existing file that is not a folder (else "There is no file at
// {}." and nothing is written); then makes the data folder and writes tools.json
// whole, two-space indented with no line feed at the end. The file is replaced
// by renaming a finished temporary file, so a failed write leaves the old one.
// Other failures are the system's text. The caller checks the calling page.
std::expected<void, std::string> save_winbox_path(std::string_view typed);

// True when `path` (links followed) leads to something that is not a folder.
bool names_existing_file(const std::filesystem::path& path);

}  // namespace pelmo_desktop::tools

namespace pelmo_core::json {

template <>
struct Record<pelmo_desktop::tools::Tools> {
  using R = pelmo_desktop::tools::Tools;
  static constexpr std::string_view name = "Tools";
  static constexpr auto fields = std::tuple{optional("winbox_path", &R::winbox_path)};
};

}  // namespace pelmo_core::json
