#pragma once

#include <filesystem>

namespace pelmo_test {

// The permission bits of `path` (07777 of its mode, the link followed); a
// path that cannot be read fails the test and gives 0.
unsigned mode_of(const std::filesystem::path& path);

}  // namespace pelmo_test
