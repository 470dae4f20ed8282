/*
 * Checks the database file that store::open produces: its schema and constraints, its connection
 * settings, and its behaviour with unusual files, paths, permissions and locks. StoreDb supplies a
 * ready store for the schema tests, while the tests of opening itself call store::open on a path
 * inside a TempDir. RawDb is a second connection to the same file, used to prepare a database
 * beforehand, to look at it from outside or to hold a lock. Tests that set the process umask put
 * the earlier one back at their end, since it is shared by the whole process.
 */
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "file_mode.h"
#include "store/migrate.h"
#include "store/open.h"
#include "store_db.h"

namespace store = pelmo_core::store;
using pelmo_test::mode_of;
using pelmo_test::RawDb;
using pelmo_test::schema_of;
using pelmo_test::StoreDb;
using pelmo_test::TempDir;

namespace {

// The current layout, written out by hand: tables with their columns in order
// (position, name, type, not null, default, key), then indexes and triggers.
const char* const kCurrentSchema = R"(table api_tokens
  0 id INTEGER 0 - 1
  1 user_id INTEGER 1 - 0
  2 name TEXT 1 - 0
  3 token_hash TEXT 1 - 0
  4 prefix TEXT 1 - 0
  5 created_at INTEGER 1 - 0
  6 created_by TEXT 1 '' 0
  7 last_used_at INTEGER 0 - 0
  8 revoked_at INTEGER 0 - 0
table audit_log
  0 id INTEGER 0 - 1
  1 at INTEGER 1 - 0
  2 actor TEXT 1 - 0
  3 actor_id INTEGER 0 - 0
  4 action TEXT 1 - 0
  5 target TEXT 1 '' 0
  6 detail TEXT 1 '' 0
  7 ip TEXT 1 '' 0
table device_credentials
  0 id INTEGER 0 - 1
  1 scope_kind TEXT 1 - 0
  2 scope_id INTEGER 1 - 0
  3 kind TEXT 1 - 0
  4 access TEXT 1 - 0
  5 username TEXT 1 - 0
  6 secret_enc BLOB 1 - 0
  7 created_at INTEGER 1 - 0
  8 updated_at INTEGER 1 - 0
  9 updated_by TEXT 1 '' 0
table devices
  0 id INTEGER 0 - 1
  1 name TEXT 1 - 0
  2 address TEXT 1 - 0
  3 ping_json TEXT 1 - 0
  4 snmp_json TEXT 1 - 0
  5 tags_json TEXT 1 '[]' 0
  6 notes TEXT 1 '' 0
  7 parent_id INTEGER 0 - 0
  8 map_x REAL 0 - 0
  9 map_y REAL 0 - 0
  10 created_at INTEGER 1 - 0
  11 source_id TEXT 0 - 0
  12 paused INTEGER 1 0 0
table events
  0 id INTEGER 0 - 1
  1 device_id INTEGER 1 - 0
  2 started_at INTEGER 1 - 0
  3 ended_at INTEGER 0 - 0
  4 acknowledged INTEGER 1 0 0
  5 ack_note TEXT 1 '' 0
  6 acked_at INTEGER 0 - 0
table links
  0 id INTEGER 0 - 1
  1 map_id INTEGER 1 - 0
  2 from_item_id INTEGER 1 - 0
  3 to_item_id INTEGER 1 - 0
  4 kind TEXT 1 '' 0
  5 speed_bps INTEGER 1 0 0
  6 source_id TEXT 0 - 0
  7 backup INTEGER 1 0 0
table map_items
  0 id INTEGER 0 - 1
  1 map_id INTEGER 1 - 0
  2 kind TEXT 1 - 0
  3 device_id INTEGER 0 - 0
  4 submap_id INTEGER 0 - 0
  5 label TEXT 1 '' 0
  6 x REAL 1 - 0
  7 y REAL 1 - 0
  8 source_id TEXT 0 - 0
  9 font_px INTEGER 1 11 0
  10 lines INTEGER 1 2 0
  11 color TEXT 1 '' 0
table maps
  0 id INTEGER 0 - 1
  1 name TEXT 1 - 0
  2 sort_order INTEGER 1 0 0
  3 source_id TEXT 0 - 0
  4 start_item_id INTEGER 0 - 0
  5 locked INTEGER 1 1 0
  6 paused INTEGER 1 0 0
table sessions
  0 id INTEGER 0 - 1
  1 user_id INTEGER 1 - 0
  2 token_hash TEXT 1 - 0
  3 created_at INTEGER 1 - 0
  4 expires_at INTEGER 1 - 0
  5 last_seen_at INTEGER 1 - 0
  6 client TEXT 1 '' 0
table settings
  0 key TEXT 0 - 1
  1 value TEXT 1 - 0
table sqlite_sequence
  0 name  0 - 0
  1 seq  0 - 0
table users
  0 id INTEGER 0 - 1
  1 username TEXT 1 - 0
  2 role TEXT 1 - 0
  3 password_hash TEXT 0 - 0
  4 disabled INTEGER 1 0 0
  5 created_at INTEGER 1 - 0
  6 last_login_at INTEGER 0 - 0
index api_tokens_user ON api_tokens: CREATE INDEX api_tokens_user ON api_tokens(user_id)
index audit_at ON audit_log: CREATE INDEX audit_at ON audit_log(at)
index devices_source ON devices: CREATE UNIQUE INDEX devices_source ON devices(source_id)
index events_open ON events: CREATE INDEX events_open ON events(device_id) WHERE ended_at IS NULL
index links_map ON links: CREATE INDEX links_map ON links(map_id)
index map_items_device ON map_items: CREATE INDEX map_items_device ON map_items(device_id)
index map_items_map ON map_items: CREATE INDEX map_items_map ON map_items(map_id)
index sessions_user ON sessions: CREATE INDEX sessions_user ON sessions(user_id)
index sqlite_autoindex_api_tokens_1 ON api_tokens: 
index sqlite_autoindex_device_credentials_1 ON device_credentials: 
index sqlite_autoindex_links_1 ON links: 
index sqlite_autoindex_map_items_1 ON map_items: 
index sqlite_autoindex_maps_1 ON maps: 
index sqlite_autoindex_sessions_1 ON sessions: 
index sqlite_autoindex_settings_1 ON settings: 
index sqlite_autoindex_users_1 ON users: 
trigger audit_log_no_delete ON audit_log: CREATE TRIGGER audit_log_no_delete BEFORE DELETE ON audit_log
BEGIN SELECT RAISE(ABORT, 'the audit log is append-only'); END
trigger audit_log_no_update ON audit_log: CREATE TRIGGER audit_log_no_update BEFORE UPDATE ON audit_log
BEGIN SELECT RAISE(ABORT, 'the audit log is append-only'); END
)";

}  // namespace

TEST(StoreSchema, NewFileHasEveryTableColumnIndexAndTrigger) {
  StoreDb store;
  EXPECT_TRUE(std::filesystem::exists(store.path()));
  // The whole layout is compared as one string, so a new column, default, index or trigger needs
  // the same edit in kCurrentSchema, down to the line breaks in trigger text. SQLite adds some
  // entries itself: sqlite_sequence comes with AUTOINCREMENT, and the sqlite_autoindex entries
  // stand for UNIQUE or PRIMARY KEY constraints and have no SQL text after the colon.
  EXPECT_EQ(schema_of(store.db()), kCurrentSchema);
}

TEST(StoreSchema, ConnectionRunsInWalModeWithNormalSyncAndAnEmptyCache) {
  StoreDb store;
  // The count is taken before this test runs any query of its own.
  EXPECT_EQ(store.db().cached_statements(), 0u);
  // WAL mode is recorded in the database file, but synchronous belongs to the connection and has
  // to be set on every open.
  EXPECT_EQ(store.text_of("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(store.integer_of("PRAGMA synchronous"), 1);  // NORMAL
}

TEST(StoreSchema, OpeningAgainChangesNothing) {
  TempDir dir;
  const auto path = dir / "pelmo.sqlite";
  // Declared outside the block so that it outlives the first connection, which must be closed
  // before the second open.
  std::int64_t cookie = 0;
  {
    auto first = store::open(path);
    ASSERT_TRUE(first) << first.error().message();
    // SQLite raises schema_version with every change of the schema, so an equal number later means
    // that no table, index or trigger was created, altered or dropped.
    cookie = RawDb(path).integer_of("PRAGMA schema_version");
  }
  auto second = store::open(path);
  ASSERT_TRUE(second) << second.error().message();
  // This counts the rows that the connection has inserted, updated or deleted since it was opened.
  // Schema changes are left to the schema_version check below, so the two are needed together.
  EXPECT_EQ(sqlite3_total_changes64(second->handle()), 0);
  EXPECT_EQ(RawDb(path).integer_of("PRAGMA schema_version"), cookie);
  EXPECT_EQ(schema_of(*second), kCurrentSchema);
}

TEST(StoreSchema, AuditLogRefusesUpdateAndDelete) {
  StoreDb store;
  // The triggers fire once per affected row, so without a row in the table the statements below
  // would succeed.
  store.exec("INSERT INTO audit_log (at, actor, action) VALUES (1, 'alice', 'user.create');");
  for (const char* change : {"UPDATE audit_log SET actor = 'mallory'", "DELETE FROM audit_log",
                             "UPDATE audit_log SET at = 2 WHERE id = 1"}) {
    auto refused = store.db().execute_batch(change);
    ASSERT_FALSE(refused) << change;
    EXPECT_EQ(refused.error().message(), "database: the audit log is append-only");
    // This is the extended result code; the plain SQLITE_CONSTRAINT would not tell a trigger's
    // refusal from a broken UNIQUE or NOT NULL rule.
    EXPECT_EQ(refused.error().sqlite_code(), SQLITE_CONSTRAINT_TRIGGER);
  }
  // RAISE(ABORT) undoes the refused statement, so the row must still hold its first values.
  EXPECT_EQ(store.text_of("SELECT actor || ' ' || at FROM audit_log"), "alice 1");
}

TEST(StoreSchema, SourceIdsAreUniqueButMayBeAbsent) {
  StoreDb store;
  const char* device = "INSERT INTO devices (name, address, ping_json, snmp_json, created_at, source_id) ";
  store.exec(std::string(device) + "VALUES ('a', '10.0.0.1', '{}', '{}', 0, NULL);");
  // A second NULL is accepted because a UNIQUE index treats NULLs as distinct from one another.
  store.exec(std::string(device) + "VALUES ('b', '10.0.0.2', '{}', '{}', 0, NULL);");
  store.exec(std::string(device) + "VALUES ('c', '10.0.0.3', '{}', '{}', 0, 'x');");
  auto twice = store.db().execute_batch(std::string(device) + "VALUES ('d', '10.0.0.4', '{}', '{}', 0, 'x');");
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().is_unique_violation());
  store.exec("INSERT INTO maps (name, source_id) VALUES ('m', 's');");
  // Maps get the rule from a constraint within the table, devices from the separate index
  // devices_source, so each table is tested by itself.
  EXPECT_FALSE(store.db().execute_batch("INSERT INTO maps (name, source_id) VALUES ('n', 's');"));
}

TEST(StoreSchema, UserNamesAreUniqueWithoutRegardToAsciiCase) {
  StoreDb store;
  store.exec("INSERT INTO users (username, role, created_at) VALUES ('Alice', 'admin', 0);");
  // The role differs too, which leaves the username as the only value that can collide.
  auto twice = store.db().execute_batch("INSERT INTO users (username, role, created_at) VALUES ('aLICE', 'viewer', 0);");
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().is_unique_violation());
}

TEST(StoreSchema, IdsAreNeverReused) {
  StoreDb store;
  store.exec("INSERT INTO maps (name) VALUES ('a'); INSERT INTO maps (name) VALUES ('b');");
  // Row 2 is the one with the highest id. A plain rowid table would hand out 2 again (the largest
  // remaining id plus one), whereas AUTOINCREMENT remembers the highest id ever used and continues
  // with 3.
  store.exec("DELETE FROM maps WHERE id = 2;");
  store.exec("INSERT INTO maps (name) VALUES ('c');");
  EXPECT_EQ(store.integer_of("SELECT id FROM maps WHERE name = 'c'"), 3);
}

TEST(StoreSchema, HasColumnComparesExactNamesAndSeesNewColumns) {
  StoreDb store;
  EXPECT_EQ(store::has_column(store.db(), "devices", "paused"), true);
  EXPECT_EQ(store::has_column(store.db(), "devices", "Paused"), false);
  EXPECT_EQ(store::has_column(store.db(), "devices", "pause"), false);
  // A missing table reads as a missing column, not as an error.
  EXPECT_EQ(store::has_column(store.db(), "no_such_table", "id"), false);
  // The cached statement follows a change of the table made after it was prepared.
  EXPECT_EQ(store::has_column(store.db(), "settings", "note"), false);
  store.exec("ALTER TABLE settings ADD COLUMN note TEXT;");
  EXPECT_EQ(store::has_column(store.db(), "settings", "note"), true);
}

TEST(StoreOpen, FileWalAndSharedMemoryArePrivate) {
  TempDir dir;
  const auto path = dir / "pelmo.sqlite";
  // Under mask 022 ordinary files stay readable for group and others, so a mode of 0600 has to
  // come from open itself.
  const mode_t saved = ::umask(022);
  {
    auto db = store::open(path);
    ASSERT_TRUE(db) << db.error().message();
    // umask() returns the previous mask while setting a new one; passing 022 again reads it
    // without changing it.
    EXPECT_EQ(::umask(022), 022) << "open must give the process its mask back";
    // The side files are checked while the connection is open, because SQLite normally removes
    // them when the last connection closes.
    ASSERT_TRUE(std::filesystem::exists(path.string() + "-wal"));
    ASSERT_TRUE(std::filesystem::exists(path.string() + "-shm"));
    for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(mode_of(path.string() + suffix), 0600u) << suffix;
  }
  ::umask(saved);
}

TEST(StoreOpen, ExistingFileIsMadePrivateWithoutWideningIt) {
  TempDir dir;
  const auto path = dir / "pelmo.sqlite";
  { RawDb create(path); create.exec("CREATE TABLE t (x);"); }
  // The group may read and write and others may read; opening must take these bits away and leave
  // 0600.
  ASSERT_EQ(::chmod(path.c_str(), 0664), 0);
  {
    auto db = store::open(path);
    ASSERT_TRUE(db) << db.error().message();
  }
  EXPECT_EQ(mode_of(path), 0600u);
}

TEST(StoreOpen, FilesArePrivateUnderAnOpenMask) {
  struct Case {
    const char* what;
    mode_t mask;
    std::optional<mode_t> existing;  // the mode of a database file that exists before the open
  };
  // A mask of 0 removes no permission bits, so it gives no help in keeping the files private.
  const Case cases[] = {
      {"new file, open mask", 0, std::nullopt},
      {"wide existing file, open mask", 0, 0666},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto path = dir / "pelmo.sqlite";
    // Rollback-journal mode makes sure that no -wal or -shm file is there yet. SQLite gives those
    // files the permissions of the main file, so open must narrow 0666 to 0600 before they are
    // created, or they would be wide as well.
    if (c.existing) {
      { RawDb create(path); create.exec("PRAGMA journal_mode = DELETE; CREATE TABLE t (x);"); }
      // The mode is set explicitly because the one given at creation depends on the mask of
      // whoever runs the tests.
      ASSERT_EQ(::chmod(path.c_str(), *c.existing), 0);
    }
    const mode_t saved = ::umask(c.mask);
    {
      auto db = store::open(path);
      ASSERT_TRUE(db) << db.error().message();
      for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(mode_of(path.string() + suffix), 0600u) << suffix;
    }
    ::umask(saved);
  }
}

// The mask as the kernel reports it, read without setting it.
mode_t current_umask() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The kernel prints the mask in octal after a tab. For "Umask:", a tab and "0022", substr(6)
    // leaves the tab and the digits, stoul skips the tab, and base 8 gives 022.
    if (line.starts_with("Umask:")) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  }
  // ADD_FAILURE marks the test as failed but does not stop it, so a value must still be returned.
  // 0 differs from the 022 that the watcher expects.
  ADD_FAILURE() << "no Umask line in /proc/self/status";
  return 0;
}

TEST(StoreOpen, NeverChangesTheProcessMask) {
  // Files other threads create meanwhile keep the permissions their mask gives.
  const mode_t saved = ::umask(022);
  std::atomic<bool> done = false;
  std::atomic<bool> changed = false;
  // The watcher samples the mask as fast as it can, but a short change could fall between two
  // samples. The repeated opens below give it more chances to catch one.
  std::thread watcher([&] {
    while (!done) {
      if (current_umask() != 022) changed = true;
    }
  });
  for (int i = 0; i < 20; ++i) {
    // A new folder each time makes every open create its files from scratch, the moment at which a
    // mask would matter.
    TempDir dir;
    auto db = store::open(dir / "pelmo.sqlite");
    ASSERT_TRUE(db) << db.error().message();
  }
  // The watcher loops until it sees this flag, so it must be set before join(), which would
  // otherwise wait forever.
  done = true;
  watcher.join();
  EXPECT_FALSE(changed);
  ::umask(saved);
}

TEST(StoreOpen, RefusesPathsThatAreNotUnicodeText) {
  TempDir dir;
  // The byte 0xff cannot occur in UTF-8. The second name needs its length of 11 spelled out,
  // because a string built from the bare literal would end at the NUL and become just "nul".
  for (const std::string& name : {std::string("bad\xff.sqlite"), std::string("nul\0.sqlite", 11)}) {
    auto db = store::open(dir.path() / name);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().kind(), store::StoreError::Kind::Sqlite);
    EXPECT_TRUE(db.error().message().starts_with("database: ")) << db.error().message();
  }
  // A refused path must leave nothing behind, such as a file named "nul" from a path cut off at
  // the NUL.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(StoreOpen, FailsOnAFileThatIsNotADatabase) {
  TempDir dir;
  const auto path = dir / "pelmo.sqlite";
  {
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("these are not the pages of a database, but text that fills more than a header would. ", f);
    // The header of an SQLite file takes 100 bytes. The extra text makes the file clearly longer,
    // so the refusal rests on its content and not on its being too short.
    for (int i = 0; i < 20; ++i) std::fputs("filler filler filler filler filler filler filler filler\n", f);
    // Closing flushes the buffered text, so the open below sees the complete file.
    std::fclose(f);
  }
  auto db = store::open(path);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message(), "database: file is not a database");
}

TEST(StoreOpen, FailsInAFolderThatDoesNotExist) {
  TempDir dir;
  // Opening creates a missing file but not a missing folder.
  auto db = store::open(dir / "missing" / "pelmo.sqlite");
  ASSERT_FALSE(db);
  EXPECT_TRUE(db.error().message().starts_with("database: ")) << db.error().message();
}

TEST(StoreOpen, WaitsForAShortWriteLockOfAnotherConnection) {
  StoreDb store;
  RawDb other(store.path());
  // BEGIN IMMEDIATE takes the write lock at once, and the lock is held until the thread below
  // commits.
  other.exec("BEGIN IMMEDIATE; INSERT INTO settings (key, value) VALUES ('other', '1');");
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    other.exec("COMMIT;");
  });
  // This starts while the lock is held and must wait about 200 ms for the COMMIT. A connection
  // without a busy timeout would fail at once with "database is locked".
  auto written = store.db().execute_batch("INSERT INTO settings (key, value) VALUES ('mine', '2');");
  // The thread uses `other` and must end before that goes out of scope; destroying a std::thread
  // that was not joined would also terminate the process.
  release.join();
  EXPECT_TRUE(written) << written.error().message();
  // Both rows must be there, the other connection's and this one's.
  EXPECT_EQ(store.integer_of("SELECT COUNT(*) FROM settings"), 2);
}
