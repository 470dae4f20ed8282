#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace pelmo_test {

// Why this test process cannot mount a file system of its own (not root, or
// no private mount namespace), or none when it can. Tests skip with this reason.
std::optional<std::string> small_disk_unavailable();

// A tmpfs of `bytes` mounted on `folder` (which must exist) in a mount
// namespace private to this process, so that nothing outside it sees the
// mount. Unmounted when the object goes away. Throws when it cannot be made.
class SmallDisk {
 public:
  SmallDisk(const std::filesystem::path& folder, std::uint64_t bytes);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  // Takes every block that is still free with one file, `name` in the folder.
  void fill(const std::string& name) const;

 private:
  std::filesystem::path folder_;
};

}  // namespace pelmo_test
