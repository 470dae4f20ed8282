#include "store/open.h"

#include <sqlite3.h>

#include <string>

#include "store/migrate.h"
#include "store/private_files.h"
#include "base/text.h"

namespace pelmo_core::store {

namespace {

constexpr int kBusyTimeoutMs = 5000;

// A plain file name, not a URI or an in-memory database, which SQLite resolves itself.
bool names_a_file(std::string_view name) {
  return !name.empty() && name != ":memory:" && !name.starts_with("file:");
}

// WAL and shared-memory files that an earlier run left keep the mode they were
// made with, which may be wider than the database file's.
StoreResult<void> make_files_private(const Connection& connection) {
  const char* main_file = sqlite3_db_filename(connection.handle(), "main");
  if (main_file == nullptr || *main_file == '\0') return {};
  const std::string base = main_file;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    if (auto done = make_private(base + suffix); !done) return done;
  }
  return {};
}

}  // namespace

StoreResult<Connection> open(const std::filesystem::path& path) {
  const std::string& name = path.native();
  if (!text::is_utf8(name) || name.find('\0') != std::string::npos) {
    return std::unexpected(StoreError::sqlite("the database path is not valid Unicode text without NUL"));
  }
  if (names_a_file(name)) {
    if (auto made = create_private(path); !made) return std::unexpected(made.error());
  }
  sqlite3* raw = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(name.c_str(), &raw, flags, nullptr);
  if (raw == nullptr) return std::unexpected(StoreError::sqlite(sqlite3_errstr(rc), rc));
  Connection connection(raw);
  if (rc != SQLITE_OK) return std::unexpected(last_error(raw));
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  if (auto done = connection.execute_batch("PRAGMA journal_mode = 'WAL';"); !done) return std::unexpected(done.error());
  if (auto done = connection.execute_batch("PRAGMA synchronous = 'NORMAL';"); !done) {
    return std::unexpected(done.error());
  }
  if (auto done = migrate(connection); !done) return std::unexpected(done.error());
  if (auto done = make_files_private(connection); !done) return std::unexpected(done.error());
  // The migration's look-ups are not needed again; the cache starts empty for the daemon's statements.
  connection.clear_cache();
  return connection;
}

}  // namespace pelmo_core::store
