#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmo_desktop::tools {

// The not-found answer of a WinBox launch.
inline constexpr std::string_view kWinboxNotFound =
    "WinBox was not found on this computer. Set where it is in Appearance > Where WinBox is.";

// What the search for WinBox reads of the process and its environment.
struct WinboxPlaces {
  std::optional<std::filesystem::path> program_dir;  // the folder of the running program's file
  std::optional<std::string> home;                   // HOME, when set and valid UTF-8
  std::optional<std::string> path;                   // PATH, when set

  // Read afresh from this process.
  static WinboxPlaces of_this_process();
};

// The files the search probes, in order: the program's own folder, ~/.local/bin,
// /opt/winbox, then each folder on PATH, each with the names "WinBox" (the
// maker's Linux build) and "winbox" (distribution packages). Only absolute PATH
// entries count: an empty or relative entry would name a file in whatever the
// current folder is, where anyone may have put a program to be started in
// WinBox's place while the password is on the clipboard.
std::vector<std::filesystem::path> winbox_candidates(const WinboxPlaces& places);

// The WinBox program to start, or none. A saved location (white space trimmed)
// is the only candidate: it counts when it names an existing file that is not a
// folder, a relative one against the current folder. Without one, the first
// existing file among winbox_candidates(). Never fails; keeps nothing.
std::optional<std::filesystem::path> find_winbox(std::string_view saved, const WinboxPlaces& places);
std::optional<std::filesystem::path> find_winbox(std::string_view saved);

}  // namespace pelmo_desktop::tools
