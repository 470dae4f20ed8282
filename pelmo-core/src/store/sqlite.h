#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "store/store_error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace pelmo_core::store {

// A thin owner of one SQLite connection and its statements.

enum class ColumnType { Integer, Real, Text, Blob, Null };

// The current result row of a statement, seen from column `offset` on, so that
// a joined row can be read as two records. Valid until the statement steps again.
class Row {
 public:
  ColumnType type(int column) const;
  std::int64_t integer(int column) const;
  double real(int column) const;
  // The raw bytes of a TEXT value.
  std::string_view text(int column) const;
  std::span<const std::uint8_t> blob(int column) const;
  // The column's name in the statement, for error texts.
  std::string_view name(int column) const;
  // The same row with column 0 at `column`.
  Row from(int column) const { return Row(stmt_, offset_ + column); }

 private:
  friend class Statement;
  Row(sqlite3_stmt* stmt, int offset) : stmt_(stmt), offset_(offset) {}

  sqlite3_stmt* stmt_;
  int offset_;
};

struct ConnectionState;

// A prepared statement lent by the connection's cache. When it goes away it is
// reset, its bindings are cleared and it returns to the cache. It must not
// outlive the connection that lent it.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  // Binds `args` to ?1, ?2, ... in order: integers and flags as SQLite
  // integers, reals as reals, texts as text, byte vectors as blobs, an empty
  // optional (or std::nullopt) as NULL.
  template <class... Args>
  StoreResult<void> bind(const Args&... args) {
    StoreResult<void> result;
    int index = 0;
    ((result = result ? bind_value(++index, args) : result), ...);
    return result;
  }

  // Runs to the next row: true when a row is ready, false when the statement is done.
  StoreResult<bool> step();
  Row row() const { return Row(stmt_, 0); }
  // Steps until the statement is done; the number of rows it changed.
  StoreResult<std::uint64_t> execute();

 private:
  friend class Connection;
  Statement(ConnectionState* owner, std::string sql, sqlite3_stmt* stmt)
      : owner_(owner), sql_(std::move(sql)), stmt_(stmt) {}

  template <class T>
  StoreResult<void> bind_value(int index, const T& value) {
    if constexpr (std::is_same_v<T, std::nullopt_t>) {
      return bind_null(index);
    } else if constexpr (requires { value.has_value(); *value; }) {
      return value ? bind_value(index, *value) : bind_null(index);
    } else if constexpr (std::is_same_v<T, bool>) {
      return bind_integer(index, value ? 1 : 0);
    } else if constexpr (std::is_integral_v<T>) {
      static_assert(sizeof(T) < sizeof(std::int64_t) || std::is_signed_v<T>, "64-bit values bind signed");
      return bind_integer(index, static_cast<std::int64_t>(value));
    } else if constexpr (std::is_floating_point_v<T>) {
      return bind_real(index, value);
    } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
      return bind_blob(index, value);
    } else {
      return bind_text(index, std::string_view(value));
    }
  }
  StoreResult<void> bind_null(int index);
  StoreResult<void> bind_integer(int index, std::int64_t value);
  StoreResult<void> bind_real(int index, double value);
  StoreResult<void> bind_text(int index, std::string_view value);
  StoreResult<void> bind_blob(int index, std::span<const std::uint8_t> value);

  ConnectionState* owner_;  // nullptr once moved from
  std::string sql_;
  sqlite3_stmt* stmt_;
};

// One open SQLite connection with a cache of prepared statements keyed by
// their full text. Not safe for two threads at once: the caller serialises use.
class Connection {
 public:
  static constexpr std::size_t kCacheCapacity = 16;

  // Takes ownership of an open handle.
  explicit Connection(sqlite3* db);
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // The cached statement for `sql` (exactly one statement), prepared on first
  // use. When the cache is full, the statement used longest ago is finalised.
  StoreResult<Statement> prepare(std::string_view sql);
  // Runs a text of several statements one after another, each committing on its own.
  StoreResult<void> execute_batch(std::string_view sql);
  // The row id of the last successful INSERT on this connection.
  std::int64_t last_insert_rowid() const;
  // Grows with every row that an INSERT, UPDATE or DELETE on this connection
  // touched (even when rolled back later): equal figures mean no row has
  // changed in between.
  std::uint64_t changes() const;
  // The number of statements now held by the cache.
  std::size_t cached_statements() const;
  // Finalises every idle cached statement.
  void clear_cache();
  sqlite3* handle() const;

 private:
  std::unique_ptr<ConnectionState> state_;
};

// A group of statements that takes effect as a whole: unless commit() succeeds,
// everything done since begin() is rolled back when the guard goes away.
// Guards nest (each is a savepoint).
class Transaction {
 public:
  static StoreResult<Transaction> begin(Connection& connection);
  Transaction(Transaction&& other) noexcept : connection_(other.connection_) { other.connection_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  StoreResult<void> commit();

 private:
  explicit Transaction(Connection& connection) : connection_(&connection) {}

  Connection* connection_;  // nullptr once committed or moved from
};

// The store's error for SQLite's last failure on `db`, with its extended code.
StoreError last_error(sqlite3* db);

}  // namespace pelmo_core::store
