/*
 * Keeps prepared statements for reuse and turns SQLite's failures into StoreError values.
 * Connection::prepare takes a statement out of the cache and lends it, the caller binds and steps
 * it, and the Statement's destructor puts it back at the front. The cache sits in a
 * ConnectionState on the heap, so a lent statement's owner pointer stays good when the Connection
 * object is moved. Transactions are savepoints sent through execute_batch, which bypasses the
 * cache.
 */
#include "store/sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <utility>

#include "base/text.h"

namespace pelmo_core::store {

namespace {

struct StatementDeleter {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using StatementPtr = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

// The key is the whole text compared byte for byte, so two texts that differ by one space are two
// entries.
struct CacheEntry {
  std::string sql;
  StatementPtr stmt;
};

// SQLite binds a null pointer as NULL, so empty texts and blobs point here instead.
constexpr char kEmpty[1] = {};

}  // namespace

struct ConnectionState {
  explicit ConnectionState(sqlite3* handle) : db(handle) {}
  ~ConnectionState() {
    cache.clear();  // statements first: the connection closes only without them
    sqlite3_close_v2(db);
  }

  sqlite3* db;
  // Idle statements, most recently used first. A lent statement is not here.
  std::vector<CacheEntry> cache;
};

// SQLite keeps just the outcome of the latest call on a connection, so this must run before any
// other call on `db`.
StoreError last_error(sqlite3* db) { return StoreError::sqlite(sqlite3_errmsg(db), sqlite3_extended_errcode(db)); }

// Ask for the type before reading the value: once SQLite has converted a column, the type it
// reports is undefined.
ColumnType Row::type(int column) const {
  switch (sqlite3_column_type(stmt_, offset_ + column)) {
    case SQLITE_INTEGER: return ColumnType::Integer;
    case SQLITE_FLOAT: return ColumnType::Real;
    case SQLITE_TEXT: return ColumnType::Text;
    case SQLITE_BLOB: return ColumnType::Blob;
    default: return ColumnType::Null;
  }
}

// Columns count from offset_: on row.from(3), column 0 is the statement's column 3. SQLite
// converts instead of failing, so NULL reads as 0.
std::int64_t Row::integer(int column) const { return sqlite3_column_int64(stmt_, offset_ + column); }

double Row::real(int column) const { return sqlite3_column_double(stmt_, offset_ + column); }

std::string_view Row::text(int column) const {
  // The size is asked for after the text, because fetching the text may convert the value and
  // change its length. Taking the size from SQLite also keeps any zero bytes inside the text.
  const auto* data = sqlite3_column_text(stmt_, offset_ + column);
  const int size = sqlite3_column_bytes(stmt_, offset_ + column);
  if (data == nullptr) return {};
  return {reinterpret_cast<const char*>(data), static_cast<std::size_t>(size)};
}

std::span<const std::uint8_t> Row::blob(int column) const {
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, offset_ + column));
  const int size = sqlite3_column_bytes(stmt_, offset_ + column);
  // SQLite gives a null pointer for a zero-length blob as well as for NULL, so both come back
  // empty; type() tells them apart.
  if (data == nullptr) return {};
  return {data, static_cast<std::size_t>(size)};
}

std::string_view Row::name(int column) const {
  const char* name = sqlite3_column_name(stmt_, offset_ + column);
  return name == nullptr ? std::string_view() : std::string_view(name);
}

Statement::Statement(Statement&& other) noexcept
    : owner_(other.owner_), sql_(std::move(other.sql_)), stmt_(other.stmt_) {
  // Without an owner the other's destructor does nothing, so the statement returns to the cache
  // once.
  other.owner_ = nullptr;
  other.stmt_ = nullptr;
}

Statement::~Statement() {
  if (owner_ == nullptr) return;
  // Ownership is taken first, so the statement is finalised if an equal text is already cached.
  StatementPtr stmt(stmt_);
  sqlite3_reset(stmt_);
  // A reset keeps the bound values, so without this the next borrower would start with the old
  // ones.
  sqlite3_clear_bindings(stmt_);
  auto& cache = owner_->cache;
  // A second lease of the same text may have come back first; one copy is enough.
  const bool present = std::ranges::any_of(cache, [&](const CacheEntry& e) { return e.sql == sql_; });
  if (present) return;
  cache.insert(cache.begin(), CacheEntry{std::move(sql_), std::move(stmt)});
  // The new entry is at the front, so a seventeenth entry pushes out the one at the back, unused
  // for longest.
  if (cache.size() > Connection::kCacheCapacity) cache.pop_back();
}

StoreResult<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(last_error(sqlite3_db_handle(stmt_)));
}

StoreResult<std::uint64_t> Statement::execute() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
  }
  // SQLite counts the rows of the latest INSERT, UPDATE or DELETE; after any other kind of
  // statement this is still the figure of an earlier change.
  return static_cast<std::uint64_t>(sqlite3_changes64(sqlite3_db_handle(stmt_)));
}

namespace {

StoreResult<void> check_bind(sqlite3_stmt* stmt, int rc) {
  if (rc == SQLITE_OK) return {};
  return std::unexpected(last_error(sqlite3_db_handle(stmt)));
}

}  // namespace

StoreResult<void> Statement::bind_null(int index) { return check_bind(stmt_, sqlite3_bind_null(stmt_, index)); }

StoreResult<void> Statement::bind_integer(int index, std::int64_t value) {
  return check_bind(stmt_, sqlite3_bind_int64(stmt_, index, value));
}

StoreResult<void> Statement::bind_real(int index, double value) {
  return check_bind(stmt_, sqlite3_bind_double(stmt_, index, value));
}

StoreResult<void> Statement::bind_text(int index, std::string_view value) {
  // A null pointer would store NULL, which a NOT NULL column refuses. SQLITE_TRANSIENT makes
  // SQLite copy the bytes, so the caller's text may go away before the statement runs.
  const char* data = value.empty() ? kEmpty : value.data();
  return check_bind(stmt_, sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

StoreResult<void> Statement::bind_blob(int index, std::span<const std::uint8_t> value) {
  const void* data = value.empty() ? static_cast<const void*>(kEmpty) : value.data();
  return check_bind(stmt_, sqlite3_bind_blob64(stmt_, index, data, value.size(), SQLITE_TRANSIENT));
}

Connection::Connection(sqlite3* db) : state_(std::make_unique<ConnectionState>(db)) {}
// Defaulted here and not in the header, because destroying the state needs the complete
// ConnectionState.
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

StoreResult<Statement> Connection::prepare(std::string_view sql) {
  auto& cache = state_->cache;
  auto found = std::ranges::find_if(cache, [&](const CacheEntry& e) { return e.sql == sql; });
  if (found != cache.end()) {
    // The entry leaves the cache while lent, so a second prepare of the same text compiles its own
    // statement and the two cannot disturb each other. The pointer is released before the erase,
    // which would otherwise finalise it.
    Statement lent(state_.get(), std::move(found->sql), found->stmt.release());
    cache.erase(found);
    return lent;
  }
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v3(state_->db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                    &raw, &tail);
  StatementPtr stmt(raw);
  if (rc != SQLITE_OK) return std::unexpected(last_error(state_->db));
  // SQLite reports success with no statement when the text is empty or holds only comments.
  if (stmt == nullptr) return std::unexpected(StoreError::sqlite("no statement in the SQL text"));
  // `tail` points just past the first statement. "SELECT 1; " leaves a space and passes, while
  // "SELECT 1; SELECT 2" leaves " SELECT 2" and is refused.
  const std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
  if (!text::trim(rest).empty()) return std::unexpected(StoreError::sqlite("more than one statement in the SQL text"));
  return Statement(state_.get(), std::string(sql), stmt.release());
}

StoreResult<void> Connection::execute_batch(std::string_view sql) {
  // sqlite3_exec needs a terminating zero, which a view need not have. It stops at the first
  // failure, and the statements before that stay in effect unless an enclosing Transaction undoes
  // them.
  const std::string text(sql);
  if (sqlite3_exec(state_->db, text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    return std::unexpected(last_error(state_->db));
  }
  return {};
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(state_->db); }

std::uint64_t Connection::changes() const {
  return static_cast<std::uint64_t>(sqlite3_total_changes64(state_->db));
}

std::size_t Connection::cached_statements() const { return state_->cache.size(); }

void Connection::clear_cache() { state_->cache.clear(); }

sqlite3* Connection::handle() const { return state_->db; }

StoreResult<Transaction> Transaction::begin(Connection& connection) {
  // With no transaction open, SAVEPOINT starts one. Nested guards share the name and SQLite picks
  // the newest match, so guards must end in the reverse order of their start.
  auto begun = connection.execute_batch("SAVEPOINT pelmo_change;");
  if (!begun) return std::unexpected(begun.error());
  return Transaction(connection);
}

StoreResult<void> Transaction::commit() {
  // Cleared first, so the destructor does nothing whatever happens below; commit() may be called
  // only once.
  Connection* connection = std::exchange(connection_, nullptr);
  auto released = connection->execute_batch("RELEASE pelmo_change;");
  // Releasing the outermost savepoint is a real commit and can fail, leaving it open. ROLLBACK TO
  // undoes the changes but keeps the savepoint, so a RELEASE has to follow.
  if (!released) {
    (void)connection->execute_batch("ROLLBACK TO pelmo_change; RELEASE pelmo_change;");
    return std::unexpected(released.error());
  }
  return {};
}

Transaction::~Transaction() {
  if (connection_ == nullptr) return;
  // A failure here has no caller to go to.
  (void)connection_->execute_batch("ROLLBACK TO pelmo_change; RELEASE pelmo_change;");
}

}  // namespace pelmo_core::store
