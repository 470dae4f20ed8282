/*
 * Opens the databases the tests work on, either through the store's own open or straight through
 * sqlite3. Both classes pass their SQL to the same helpers, so they report problems alike: a
 * failed statement in exec is recorded as a gtest failure, while a failed open or a query without
 * a value throws. schema_of takes either kind of connection and writes its layout as sorted text.
 */
#include "store_db.h"

#include <sqlite3.h>

#include <stdexcept>

#include <gtest/gtest.h>

#include "store/columns.h"
#include "store/open.h"
#include "store/query.h"

namespace pelmo_test {

namespace store = pelmo_core::store;

namespace {

store::Connection open_or_throw(const std::filesystem::path& path) {
  auto db = store::open(path);
  if (!db) throw std::runtime_error("cannot open the test store: " + db.error().message());
  return std::move(*db);
}

store::Connection open_raw(const std::filesystem::path& path) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // sqlite3_open_v2 can give a handle even when it fails, and that handle still needs closing, so
  // the Connection takes it before rc is checked.
  store::Connection db(raw);
  if (rc != SQLITE_OK) throw std::runtime_error("cannot open a raw database");
  sqlite3_extended_result_codes(raw, 1);
  return db;
}

void exec_on(store::Connection& db, std::string_view sql) {
  auto done = db.execute_batch(sql);
  // ASSERT_TRUE returns from this helper only, which must therefore be void; the calling test runs
  // on after the failure.
  ASSERT_TRUE(done) << done.error().message() << " in: " << sql;
}

std::int64_t integer_on(store::Connection& db, std::string_view sql) {
  auto value = store::query_first(db, sql, store::read_single_int64);
  // The outer check catches a store error, the inner one a query that gave no value.
  if (!value || !*value) throw std::runtime_error("no integer from: " + std::string(sql));
  return **value;
}

std::string text_on(store::Connection& db, std::string_view sql) {
  auto value = store::query_first(db, sql, store::read_single_text);
  if (!value || !*value) throw std::runtime_error("no text from: " + std::string(sql));
  return **value;
}

}  // namespace

// The members depend on their declared order: the folder exists before the path and the
// connection, and the connection goes before the folder is removed.
StoreDb::StoreDb() : path_(dir_ / "pelmo.sqlite"), db_(open_or_throw(path_)) {}

void StoreDb::exec(std::string_view sql) { exec_on(db_, sql); }
std::int64_t StoreDb::integer_of(std::string_view sql) { return integer_on(db_, sql); }
std::string StoreDb::text_of(std::string_view sql) { return text_on(db_, sql); }

RawDb::RawDb(const std::filesystem::path& path) : db_(open_raw(path)) {}

void RawDb::exec(std::string_view sql) { exec_on(db_, sql); }
std::int64_t RawDb::integer_of(std::string_view sql) { return integer_on(db_, sql); }
std::string RawDb::text_of(std::string_view sql) { return text_on(db_, sql); }

std::string schema_of(store::Connection& db) {
  std::string out;
  // SQLite's automatic indexes have a NULL sql, which would turn the whole joined text into NULL
  // without COALESCE.
  auto objects = store::query_list(
      db, "SELECT type || ' ' || name || ' ON ' || tbl_name || ': ' || COALESCE(sql, '') FROM sqlite_master "
          "WHERE type IN ('index', 'trigger') ORDER BY type, name",
      store::read_single_text);
  if (!objects) throw std::runtime_error(objects.error().message());
  auto tables = store::query_list(
      db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name", store::read_single_text);
  if (!tables) throw std::runtime_error(tables.error().message());
  for (const std::string& table : *tables) {
    out += "table " + table + "\n";
    // A first column declared "id INTEGER PRIMARY KEY" gives "0 id INTEGER 0 - 1": no NOT NULL, no
    // default, first in the key.
    auto columns = store::query_list(
        db,
        "SELECT cid || ' ' || name || ' ' || type || ' ' || \"notnull\" || ' ' || COALESCE(dflt_value, '-') || ' ' "
        "|| pk FROM pragma_table_info(?1)",
        store::read_single_text, table);
    if (!columns) throw std::runtime_error(columns.error().message());
    for (const std::string& column : *columns) out += "  " + column + "\n";
  }
  for (const std::string& object : *objects) out += object + "\n";
  return out;
}

}  // namespace pelmo_test
