#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace pelmo_desktop::tools {

// Starts `program` with `args` after its own path as argv[0], never through a
// shell, in the desktop's folder and environment, and does not wait for it.
// The child gets standard input, output and error and no other descriptor, and
// the default signal dispositions and an empty signal mask. A background thread
// collects its exit so that it leaves no zombie. The failure is the system's text.
std::expected<void, std::string> start_program(const std::filesystem::path& program,
                                               const std::vector<std::string>& args);

}  // namespace pelmo_desktop::tools
