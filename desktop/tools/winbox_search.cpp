/*
 * Finds the WinBox program by probing a fixed order of places. WinboxPlaces captures the process's
 * folder, HOME and PATH first, so winbox_candidates works from its argument alone and touches no
 * file. find_winbox then returns the first candidate that names_existing_file accepts, unless a
 * saved location settles the matter before the search.
 */
#include "tools/winbox_search.h"

#include <cstdlib>
#include <system_error>

#include "base/text.h"
#include "tools/tools_file.h"

namespace pelmo_desktop::tools {

namespace {

constexpr std::string_view kNames[] = {"WinBox", "winbox"};
constexpr std::string_view kSystemFolder = "/opt/winbox";

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void add_names(std::vector<std::filesystem::path>& out, const std::filesystem::path& folder) {
  for (auto name : kNames) out.push_back(folder / name);
}

}  // namespace

WinboxPlaces WinboxPlaces::of_this_process() {
  WinboxPlaces places;
  std::error_code ec;
  // On Linux this link leads to the running program's file; when it cannot be read, program_dir
  // stays unset and that folder is left out.
  auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && program.has_parent_path()) places.program_dir = program.parent_path();
  if (auto home = variable("HOME"); home && pelmo_core::text::is_utf8(*home)) places.home = std::move(home);
  places.path = variable("PATH");
  return places;
}

std::vector<std::filesystem::path> winbox_candidates(const WinboxPlaces& places) {
  std::vector<std::filesystem::path> out;
  if (places.program_dir) add_names(out, *places.program_dir);
  if (places.home && !places.home->empty()) add_names(out, std::filesystem::path(*places.home) / ".local" / "bin");
  add_names(out, kSystemFolder);
  if (places.path) {
    std::string_view rest = *places.path;
    while (true) {
      const auto colon = rest.find(':');
      // Without a further colon the count is npos, so substr takes the whole rest. "/usr/bin::bin"
      // gives /usr/bin, which adds two candidates, then an empty entry and "bin", both skipped as
      // not absolute.
      const std::filesystem::path folder(rest.substr(0, colon));
      if (folder.is_absolute()) add_names(out, folder);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return out;
}

std::optional<std::filesystem::path> find_winbox(std::string_view saved, const WinboxPlaces& places) {
  const std::string_view trimmed = pelmo_core::text::is_utf8(saved) ? pelmo_core::text::trim(saved) : saved;
  if (!trimmed.empty()) {
    std::filesystem::path only(trimmed);
    // A saved location that no longer exists ends the search with none; the usual places are not
    // tried in its stead.
    if (names_existing_file(only)) return only;
    return std::nullopt;
  }
  for (auto& candidate : winbox_candidates(places))
    if (names_existing_file(candidate)) return std::move(candidate);
  return std::nullopt;
}

std::optional<std::filesystem::path> find_winbox(std::string_view saved) {
  return find_winbox(saved, WinboxPlaces::of_this_process());
}

}  // namespace pelmo_desktop::tools
