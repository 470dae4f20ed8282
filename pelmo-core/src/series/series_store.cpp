/*
 * Turns device ids into file names in one folder, and opens, deletes and sweeps those files. Names
 * are spelled by file_name alone, and series_file_device checks against it, so writing and
 * recognising a name stay in step. SeriesStore::open validates the tiers and prepares the folder,
 * and open_device hands both on to SeriesFile. A store without a folder gives in-memory series and
 * has nothing to delete.
 */
#include "series/series_store.h"

#include <charconv>
#include <system_error>

#include <fmt/format.h>

namespace pelmo_core::series {

namespace {

constexpr const char* kFolderName = "series";

std::string file_name(std::uint32_t device_id) { return fmt::format("{}.pts", device_id); }

}  // namespace

std::filesystem::path series_path(const std::filesystem::path& data_folder,
                                  std::uint32_t device_id) {
  return data_folder / kFolderName / file_name(device_id);
}

std::optional<std::uint32_t> series_file_device(std::string_view name) {
  constexpr std::string_view kSuffix = ".pts";
  if (!name.ends_with(kSuffix)) return std::nullopt;
  std::string_view digits = name.substr(0, name.size() - kSuffix.size());
  std::uint32_t id = 0;
  // An id above 32 bits sets ec, and an empty or partly numeric stem such as "12a" fails the error
  // or end test below.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  // "007.pts" or "+7.pts" is no name this program writes.
  if (file_name(id) != name) return std::nullopt;
  return id;
}

Result<std::size_t> remove_series_files(const std::filesystem::path& data_folder,
                                        const std::function<bool(std::uint32_t)>& kept) {
  const std::filesystem::path folder = data_folder / kFolderName;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec == std::errc::no_such_file_or_directory) return 0;
  if (ec) return fail(fmt::format("read {}: {}", folder.string(), ec.message()));
  std::size_t removed = 0;
  // When increment fails it sets ec and turns the iterator into the end iterator, so the loop
  // stops and the test after it reports the error. Files removed before that stay removed.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::optional<std::uint32_t> device = series_file_device(it->path().filename().string());
    if (!device || kept(*device)) continue;
    // The entry's own type: a link named like a series file is not one.
    std::error_code type_ec;
    // If the type cannot be read, symlink_status gives a type other than regular and the entry is
    // left alone.
    if (it->symlink_status(type_ec).type() != std::filesystem::file_type::regular) continue;
    std::error_code remove_ec;
    if (std::filesystem::remove(it->path(), remove_ec)) ++removed;
  }
  if (ec) return fail(fmt::format("read {}: {}", folder.string(), ec.message()));
  return removed;
}

Result<SeriesStore> SeriesStore::open(const std::optional<std::filesystem::path>& data_folder,
                                      std::span<const SeriesTier> tiers) {
  // An empty list is an engine without series; open_device is then never called.
  if (!tiers.empty()) {
    if (auto valid = check_tiers(tiers); !valid) return std::unexpected(valid.error());
  }
  if (!data_folder) return SeriesStore(std::nullopt, tiers);

  std::filesystem::path folder = *data_folder / kFolderName;
  std::error_code ec;
  // True only when the folder was newly created, so an existing folder keeps the permissions it
  // has. A failure to set them lands in the same ec and fails the open.
  if (std::filesystem::create_directories(folder, ec)) {
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ec);
  }
  if (ec) return fail(fmt::format("create {}: {}", folder.string(), ec.message()));
  return SeriesStore(std::move(folder), tiers);
}

Result<SeriesFile> SeriesStore::open_device(std::uint32_t device_id) const {
  if (!folder_) return SeriesFile::in_memory(device_id, tiers_);
  return SeriesFile::open(*folder_ / file_name(device_id), device_id, tiers_);
}

void SeriesStore::remove_device(std::uint32_t device_id) const {
  if (!folder_) return;
  std::error_code ec;
  std::filesystem::remove(*folder_ / file_name(device_id), ec);
}

}  // namespace pelmo_core::series
