#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace pelmo_desktop::update {

// The file this process runs from (symbolic links resolved).
std::expected<std::filesystem::path, std::string> this_program();

// Makes `bytes` the whole content of the program file `path`, atomically: a
// temporary file in the same folder gets the bytes and the old file's mode,
// is synced and renamed over `path`, and the folder is synced; a failure
// removes the temporary file and leaves the old program as it was.
std::expected<void, std::string> replace_program(const std::filesystem::path& path,
                                                 std::span<const std::uint8_t> bytes);

// Starts `path` in place of this process, with this process's own arguments,
// after marking every descriptor above standard error close-on-exec, so that
// nothing this process opened reaches the new program. Returns only when the
// program could not be started, with the reason.
std::string restart_program(const std::filesystem::path& path);

}  // namespace pelmo_desktop::update
