#pragma once

#include <filesystem>

#include "store/store_error.h"

namespace pelmo_core::store {

// Creates `path` as an empty private file (0600) when nothing has that name,
// and takes the group and other permissions off it when it exists; never adds
// any. Done before SQLite opens the database, whose WAL and shared-memory files
// take the database file's mode, so none of the three is ever readable by
// others, without touching the process-wide umask.
StoreResult<void> create_private(const std::filesystem::path& path);

// Takes the group and other permissions off `path` when it exists; never adds any.
StoreResult<void> make_private(const std::filesystem::path& path);

}  // namespace pelmo_core::store
