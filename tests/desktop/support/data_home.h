#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "temp_dir.h"

namespace pelmo_test {

// A desktop data folder of the test's own: XDG_DATA_HOME points into a fresh
// temporary folder while the object lives (the data folder is its "Pelmo").
class DataHome {
 public:
  DataHome();
  ~DataHome();
  DataHome(const DataHome&) = delete;
  DataHome& operator=(const DataHome&) = delete;

  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path data_dir() const { return dir_.path() / "Pelmo"; }
  // Writes tools.json with `text` as it is.
  void write_tools_file(const std::string& text) const;

 private:
  TempDir dir_;
  std::optional<std::string> saved_;
};

}  // namespace pelmo_test
