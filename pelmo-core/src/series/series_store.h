#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "series/series_file.h"
#include "series/tier.h"

namespace pelmo_core::series {

// The path of a device's series file: "series/{id}.pts" in `data_folder`.
std::filesystem::path series_path(const std::filesystem::path& data_folder,
                                  std::uint32_t device_id);

// The device whose series file `name` is ("{id}.pts", the id in plain decimal
// as series_path writes it); none for any other name.
std::optional<std::uint32_t> series_file_device(std::string_view name);

// Deletes the series files in `data_folder`'s series folder of the devices
// for which `kept` is false: regular files named by series_path, nothing else
// (links, folders and other names stay) and nothing below the folder. Gives
// how many were deleted; a file that cannot be deleted is skipped. An error
// when the folder cannot be read; a missing folder holds none.
Result<std::size_t> remove_series_files(const std::filesystem::path& data_folder,
                                        const std::function<bool(std::uint32_t)>& kept);

// The engine's factory for series: files in the data folder's "series" folder,
// or in-memory series when there is no data folder.
class SeriesStore {
 public:
  // With a data folder, creates its "series" folder (and any missing parent;
  // a new series folder is private, 0700) and fails when that fails. `tiers`
  // is empty (no device gets a series) or passes check_tiers; the error says
  // what is wrong with them.
  static Result<SeriesStore> open(const std::optional<std::filesystem::path>& data_folder,
                                  std::span<const SeriesTier> tiers);

  // The device's series: its file in the series folder, opened with
  // SeriesFile::open, or a fresh in-memory series without a folder. An error
  // with an empty tier list.
  Result<SeriesFile> open_device(std::uint32_t device_id) const;

  // Deletes the device's file, ignoring every failure (a missing file
  // included); without a folder, nothing. Drop the device's SeriesFile first.
  void remove_device(std::uint32_t device_id) const;

  const std::optional<std::filesystem::path>& folder() const { return folder_; }
  const std::vector<SeriesTier>& tiers() const { return tiers_; }

 private:
  SeriesStore(std::optional<std::filesystem::path> folder, std::span<const SeriesTier> tiers)
      : folder_(std::move(folder)), tiers_(tiers.begin(), tiers.end()) {}

  std::optional<std::filesystem::path> folder_;
  std::vector<SeriesTier> tiers_;
};

}  // namespace pelmo_core::series
