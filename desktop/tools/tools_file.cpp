/*
 * Keeps the user's WinBox location in a small JSON file. Saving cleans the typed text, checks that
 * it names a file, makes the folder and then writes; loading goes the other way and turns each
 * failure into an empty record. Both get the place from tools_file_path(), and nothing is cached
 * between calls.
 */
#include "tools/tools_file.h"

#include <cstdint>
#include <span>
#include <sys/stat.h>

#include <fmt/format.h>

#include "host/data_dir.h"
#include "base/private_file.h"
#include "base/text.h"

namespace pelmo_desktop::tools {

namespace {

// Far above any real location; a bigger file is not ours and reads as empty.
constexpr std::size_t kToolsFileLimit = 64 * 1024;

// The system's own words for a failure under a context word of ours.
std::string system_text(const pelmo_core::Error& error) {
  // Follows the chain of causes to its innermost error, whose message is returned without the
  // outer context.
  const pelmo_core::Error* inner = &error;
  while (inner->cause() != nullptr) inner = inner->cause();
  return inner->message();
}

}  // namespace

std::filesystem::path tools_file_path() { return pelmod::default_data_dir() / "tools.json"; }

Tools Tools::load() {
  auto bytes = pelmo_core::read_file(tools_file_path(), kToolsFileLimit, pelmo_core::Links::Refuse);
  if (!bytes) return {};
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!pelmo_core::text::is_utf8(text)) return {};
  auto tools = pelmo_core::json::read<Tools>(text);
  if (!tools) return {};
  return std::move(*tools);
}

std::string clean_winbox_path(std::string_view typed) {
  // Text that is not UTF-8 skips the trimming but still loses its outer quotes. Typed as "
  // "/opt/winbox/WinBox" " with spaces outside the quotes, the result is /opt/winbox/WinBox.
  std::string_view text = pelmo_core::text::is_utf8(typed) ? pelmo_core::text::trim(typed) : typed;
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return std::string(text);
}

bool names_existing_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::expected<void, std::string> save_winbox_path(std::string_view typed) {
  Tools tools{clean_winbox_path(typed)};
  // An empty result skips the file check and is saved as such, which is how a user goes back to
  // the automatic search.
  if (!tools.winbox_path.empty() && !names_existing_file(tools.winbox_path))
    return std::unexpected(fmt::format("There is no file at {}.", tools.winbox_path));
  const auto file = tools_file_path();
  if (auto made = pelmod::create_data_dir(file.parent_path()); !made) return std::unexpected(system_text(made.error()));
  const std::string text = pelmo_core::json::to_json(tools, pelmo_core::json::Layout::Pretty);
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  if (auto written = pelmo_core::write_private_file(file, bytes, pelmo_core::Replace::Yes); !written)
    return std::unexpected(system_text(written.error()));
  return {};
}

}  // namespace pelmo_desktop::tools
