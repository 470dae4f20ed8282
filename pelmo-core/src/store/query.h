#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/core.h>

#include "store/columns.h"
#include "store/sqlite.h"

namespace pelmo_core::store {

// The statement shapes every store function is made of. `sql` is a constant
// text of the store; every value reaches SQLite through `args`, bound to ?1, ?2, ...

// The cached statement for `sql` with `args` bound.
template <class... Args>
StoreResult<Statement> prepare_bound(Connection& connection, std::string_view sql, const Args&... args) {
  auto stmt = connection.prepare(sql);
  if (!stmt) return stmt;
  if (auto bound = stmt->bind(args...); !bound) return std::unexpected(bound.error());
  return stmt;
}

// Runs a change; the number of rows SQLite reports changed.
template <class... Args>
StoreResult<std::uint64_t> execute(Connection& connection, std::string_view sql, const Args&... args) {
  auto stmt = prepare_bound(connection, sql, args...);
  if (!stmt) return std::unexpected(stmt.error());
  return stmt->execute();
}

// Runs an INSERT; the row id SQLite assigned.
template <class... Args>
StoreResult<std::int64_t> insert_row(Connection& connection, std::string_view sql, const Args&... args) {
  auto done = execute(connection, sql, args...);
  if (!done) return std::unexpected(done.error());
  return connection.last_insert_rowid();
}

// Runs an INSERT into a table whose ids are 32-bit; the row id SQLite assigned.
// A row given an id past 32 bits could never be read back (the readers refuse
// it, and with it every listing of its table), so it is not kept.
template <class... Args>
StoreResult<Id32> insert_row32(Connection& connection, std::string_view sql, const Args&... args) {
  auto transaction = Transaction::begin(connection);
  if (!transaction) return std::unexpected(transaction.error());
  auto id = insert_row(connection, sql, args...);
  if (!id) return std::unexpected(id.error());
  if (*id < 0 || *id > static_cast<std::int64_t>(UINT32_MAX)) {
    return std::unexpected(StoreError::sqlite(fmt::format("row id {} does not fit 32 bits", *id)));
  }
  if (auto committed = transaction->commit(); !committed) return std::unexpected(committed.error());
  return static_cast<Id32>(*id);
}

// Whether a change touched at least one row.
inline StoreResult<bool> any_changed(const StoreResult<std::uint64_t>& changed) {
  if (!changed) return std::unexpected(changed.error());
  return *changed > 0;
}

// The record type a reader returns.
template <class Reader>
using ReadRecord = typename std::invoke_result_t<Reader, const Row&>::value_type;

// Every row read with `read`, in the order they arrive; the first row that
// fails to read fails the whole list.
template <class Reader, class... Args>
StoreResult<std::vector<ReadRecord<Reader>>> query_list(Connection& connection, std::string_view sql, Reader read,
                                                         const Args&... args) {
  auto stmt = prepare_bound(connection, sql, args...);
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<ReadRecord<Reader>> records;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return records;
    auto record = read(stmt->row());
    if (!record) return std::unexpected(record.error());
    records.push_back(std::move(*record));
  }
}

// The first row read with `read`, or nothing when there is no row; further rows are not read.
template <class Reader, class... Args>
StoreResult<std::optional<ReadRecord<Reader>>> query_first(Connection& connection, std::string_view sql, Reader read,
                                                            const Args&... args) {
  auto stmt = prepare_bound(connection, sql, args...);
  if (!stmt) return std::unexpected(stmt.error());
  auto found = stmt->step();
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::nullopt;
  auto record = read(stmt->row());
  if (!record) return std::unexpected(record.error());
  return std::optional(std::move(*record));
}

// The row a look-up must have found; none fails as a missing row.
template <class T>
StoreResult<T> required_row(StoreResult<std::optional<T>> found) {
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected(StoreError::sqlite("Query returned no rows"));
  return std::move(**found);
}

// The integer in the first column of the first row, as a COUNT(*) query gives it.
template <class... Args>
StoreResult<std::int64_t> query_count(Connection& connection, std::string_view sql, const Args&... args) {
  auto count = query_first(connection, sql, read_single_int64, args...);
  if (!count) return std::unexpected(count.error());
  return count->value_or(0);
}

}  // namespace pelmo_core::store
