#pragma once

#include <filesystem>

#include "store/sqlite.h"

namespace pelmo_core::store {

// Opens (creating when missing) the database file at `path`, sets up the
// connection (extended result codes, a 5 s busy wait, WAL journal, synchronous
// NORMAL) and migrates its schema. The file and its WAL and shared-memory files
// are kept private to the user; the folder is the caller's to make private.
// Every failure is the Sqlite variant.
StoreResult<Connection> open(const std::filesystem::path& path);

}  // namespace pelmo_core::store
