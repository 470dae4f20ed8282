#pragma once

#include <filesystem>
#include <string>

namespace pelmo_test {

// A fresh private folder under the system's temporary folder, removed with
// everything in it when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// True when the test runs as root (namespaces, raw sockets, nft rules).
bool is_root();

}  // namespace pelmo_test
