#include "series/series_store.h"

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

Result<SeriesStore> SeriesStore::open(const std::optional<std::filesystem::path>& data_folder,
                                      std::span<const SeriesTier> tiers) {
  // An empty list is an engine without series; open_device is then never called.
  if (!tiers.empty()) {
    if (auto valid = check_tiers(tiers); !valid) return std::unexpected(valid.error());
  }
  if (!data_folder) return SeriesStore(std::nullopt, tiers);

  std::filesystem::path folder = *data_folder / kFolderName;
  std::error_code ec;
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
