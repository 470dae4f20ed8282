#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace pelmo_test {

// The whole file as it is on disk; empty when it cannot be read.
std::string slurp(const std::filesystem::path& path);

// Replaces the file with exactly `bytes`, as a damaged or hand-made file.
void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);

}  // namespace pelmo_test
