#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/error.h"

namespace pelmo_core {

// Files that hold a secret: created private, written whole or not at all.

// Creates `dir` and its missing parents; each folder made here is private
// (0700). Folders that exist are left as they are. The error is the system's
// text.
Result<void> create_private_dirs(const std::filesystem::path& dir);
// The same with the system's error code, for callers that show its number.
std::expected<void, std::error_code> create_private_dirs_code(const std::filesystem::path& dir);

enum class Replace : std::uint8_t { Yes, No };

// Makes `bytes` the whole content of `path`, private (0600): written to a
// temporary file in the same folder, synced, renamed into place, and the folder
// synced, so a crash leaves the old file or the new one, never a part.
// With Replace::No a name that exists (a file, a link, anything) is left as it
// is and the result is false. The folder must exist. The error is the system's
// text; the temporary file is removed on every failure.
Result<bool> write_private_file(const std::filesystem::path& path,
                                std::span<const std::uint8_t> bytes, Replace replace);
// The same with the system's error code, for callers that show its number.
std::expected<bool, std::error_code> write_private_file_code(const std::filesystem::path& path,
                                                             std::span<const std::uint8_t> bytes, Replace replace);

// Removes the temporary files that write_private_file leaves beside `path`
// when the process dies while it writes. Only names it makes are touched, and
// only plain files; one that cannot be removed stays for the next call.
void remove_temporaries(const std::filesystem::path& path);

// Whether reading a file follows a symbolic link in its last part. A private
// file is never read through one: the link may lead another user's file in.
enum class Links : std::uint8_t { Follow, Refuse };

// The whole content of `path`, at most `limit` bytes (a longer file gives
// EFBIG); with Links::Refuse a link there gives ELOOP. The error is the
// system's code, so that callers can tell a missing file (ENOENT) from one
// that cannot be read. Buffers dropped while the file is read are wiped, so
// the bytes can be key material.
std::expected<std::vector<std::uint8_t>, std::error_code> read_file(
    const std::filesystem::path& path, std::size_t limit, Links links = Links::Follow);

// Why read_file failed, in words: ELOOP from a refused link reads "it is a
// symbolic link, and a private file is read only as a file of its own",
// anything else is the system's text.
std::string read_error_text(const std::error_code& error);

// Warns on the log `target` when the existing file `path`, which holds a key,
// can be read by its group or by others: "{path} is readable by other users
// (mode {mode}); make it private: chmod 600 {path}". Says nothing when the
// file is private or cannot be looked at.
void warn_unless_private(const std::filesystem::path& path, std::string_view target);

}  // namespace pelmo_core
