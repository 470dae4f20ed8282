/*
 * These tests run the SQLite wrapper against real statements, and every test builds its own
 * StoreDb, whose settings table is there from the start and holds no rows. SQL goes in through the
 * wrapper or through the fixture's exec, and results are judged by the returned values and by
 * reading rows back with text_of and integer_of. They pin down the rules callers lean on: how many
 * statements stay cached, how C++ values are bound, what prepare refuses, and when a transaction
 * keeps its changes.
 */
#include <sqlite3.h>

#include <set>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "store/columns.h"
#include "store/query.h"
#include "store/sqlite.h"
#include "store_db.h"

namespace store = pelmo_core::store;
using pelmo_test::StoreDb;

namespace {

// The texts of every statement prepared on the connection and not yet finalised.
std::set<std::string> live_statements(store::Connection& db) {
  std::set<std::string> texts;
  // Passing null asks SQLite for the connection's first statement, and passing a statement asks
  // for the one after it. The walk must not finalise anything, because the next step starts from
  // the current statement.
  for (sqlite3_stmt* s = sqlite3_next_stmt(db.handle(), nullptr); s != nullptr; s = sqlite3_next_stmt(db.handle(), s)) {
    // The text belongs to the statement, so it is copied into the set. Two live statements with
    // the same text count once here.
    texts.insert(sqlite3_sql(s));
  }
  return texts;
}

}  // namespace

TEST(StoreSqlite, CacheKeepsSixteenStatementsAndDropsTheLeastRecentlyUsed) {
  StoreDb store;
  auto& db = store.db();
  const auto select = [](int n) { return fmt::format("SELECT {}", n); };
  // Each number gives a different text and so a statement of its own. With room for sixteen, 0 to
  // 3 have been pushed out by the end and 4 to 19 remain, which leaves 4 as the oldest.
  for (int n = 0; n < 20; ++n) ASSERT_EQ(store::query_count(db, select(n)), n);
  EXPECT_EQ(db.cached_statements(), store::Connection::kCacheCapacity);
  // Statement 4 is used again, so statement 5 is the one that makes room.
  ASSERT_TRUE(store::query_count(db, select(4)));
  ASSERT_TRUE(store::query_count(db, select(100)));
  const auto live = live_statements(db);
  // The walk asks SQLite itself and not the cache's own count, so this fails if a dropped
  // statement were forgotten without being finalised.
  EXPECT_EQ(live.size(), store::Connection::kCacheCapacity);
  EXPECT_TRUE(live.contains("SELECT 4"));
  EXPECT_FALSE(live.contains("SELECT 5"));
  EXPECT_TRUE(live.contains("SELECT 100"));
}

TEST(StoreSqlite, TheSameTextMayBeInUseTwiceAtOnce) {
  StoreDb store;
  auto& db = store.db();
  store.exec("INSERT INTO settings VALUES ('a', '1'); INSERT INTO settings VALUES ('b', '2');");
  const char* sql = "SELECT value FROM settings ORDER BY key";
  auto outer = db.prepare(sql);
  ASSERT_TRUE(outer);
  // step() can fail as well as run out of rows, so comparing with true demands both success and a
  // row.
  ASSERT_EQ(outer->step(), true);
  // A nested use gets its own statement and leaves the outer one where it stood.
  auto inner = store::query_list(db, sql, store::read_single_text);
  ASSERT_TRUE(inner);
  EXPECT_EQ(*inner, (std::vector<std::string>{"1", "2"}));
  // The outer row is read only after the nested query has run to its end. Had both shared one
  // statement, the nested run would have moved it off the first row.
  store::Columns columns(outer->row());
  EXPECT_EQ(columns.text(0), "1");
  ASSERT_EQ(outer->step(), true);
  EXPECT_EQ(store::Columns(outer->row()).text(0), "2");
}

TEST(StoreSqlite, EmptyTextsAndBlobsBindAsValuesNotNull) {
  StoreDb store;
  auto& db = store.db();
  // A default string_view has a null data pointer, which SQLite's text binding would store as
  // NULL. The wrapper has to bind it as a text of length zero.
  ASSERT_TRUE(store::execute(db, "INSERT INTO settings (key, value) VALUES (?1, ?2)", std::string_view("k"),
                             std::string_view()));
  EXPECT_EQ(store.text_of("SELECT typeof(value) FROM settings"), "text");
  ASSERT_TRUE(store::execute(db, "CREATE TABLE blobs (b BLOB NOT NULL)"));
  // The data pointer of an empty vector may be null too, and the NOT NULL column would then refuse
  // the row.
  ASSERT_TRUE(store::execute(db, "INSERT INTO blobs (b) VALUES (?1)", std::vector<std::uint8_t>{}));
  EXPECT_EQ(store.text_of("SELECT typeof(b) || length(b) FROM blobs"), "blob0");
}

TEST(StoreSqlite, ValuesBindByTheirType) {
  StoreDb store;
  auto& db = store.db();
  const std::optional<std::int64_t> none;
  // The first two parameters are used again at the end to show their values: true arrives as 1,
  // and the largest 32-bit unsigned number stays positive because it is bound as a 64-bit integer.
  // An empty optional and nullopt both become NULL.
  auto types = store::query_first(
      db, "SELECT typeof(?1) || typeof(?2) || typeof(?3) || typeof(?4) || typeof(?5) || typeof(?6) || ?1 || ?2",
      store::read_single_text, true, std::uint32_t{4294967295u}, 1.5, std::string("t"), none, std::nullopt);
  // The outer test is for success, the inner one for a row having been found.
  ASSERT_TRUE(types && *types);
  EXPECT_EQ(**types, "integerintegerrealtextnullnull14294967295");
}

TEST(StoreSqlite, PrepareTakesExactlyOneStatement) {
  StoreDb store;
  // SQLite accepts empty or blank text and hands back no statement, so the wrapper has to turn
  // that into an error itself. It also refuses a second statement, where SQLite would merely leave
  // the rest of the text unread.
  for (const char* sql : {"SELECT 1; SELECT 2", "", "   ", "SELEKT 1"}) {
    auto stmt = store.db().prepare(sql);
    ASSERT_FALSE(stmt) << sql;
    EXPECT_EQ(stmt.error().kind(), store::StoreError::Kind::Sqlite);
  }
  // A closing semicolon and trailing blanks do not count as a second statement.
  EXPECT_TRUE(store.db().prepare("SELECT 1;  "));
}

TEST(StoreSqlite, TransactionRollsBackUnlessCommitted) {
  StoreDb store;
  auto& db = store.db();
  {
    auto t = store::Transaction::begin(db);
    ASSERT_TRUE(t);
    store.exec("INSERT INTO settings VALUES ('dropped', '1');");
  }
  {
    auto t = store::Transaction::begin(db);
    ASSERT_TRUE(t);
    store.exec("INSERT INTO settings VALUES ('kept', '1');");
    {
      // SQLite allows no BEGIN inside an open transaction, so a nested begin has to work another
      // way. Leaving this scope without a commit undoes the inner row alone, and the outer
      // transaction can still commit.
      auto inner = store::Transaction::begin(db);
      ASSERT_TRUE(inner);
      store.exec("INSERT INTO settings VALUES ('inner', '1');");
    }
    ASSERT_TRUE(t->commit());
  }
  EXPECT_EQ(store.text_of("SELECT group_concat(key) FROM settings"), "kept");
  EXPECT_EQ(store.integer_of("SELECT COUNT(*) FROM settings"), 1);
}

TEST(StoreSqlite, ErrorsCarrySqlitesMessageAndCode) {
  StoreDb store;
  store.exec("INSERT INTO settings VALUES ('k', '1');");
  auto twice = store::execute(store.db(), "INSERT INTO settings (key, value) VALUES (?1, ?2)", std::string_view("k"),
                              std::string_view("2"));
  ASSERT_FALSE(twice);
  // The settings key is unique, so the second insert fails, and SQLite's own text follows a fixed
  // prefix.
  EXPECT_EQ(twice.error().message(), "database: UNIQUE constraint failed: settings.key");
  EXPECT_TRUE(twice.error().is_unique_violation());
  EXPECT_EQ(twice.error().to_error().to_string(), "database: UNIQUE constraint failed: settings.key");
}
