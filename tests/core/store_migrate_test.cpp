/*
 * Checks that store::open brings older or half-changed databases to the current schema without
 * losing rows it can keep. Each test builds a file with plain SQL, opens it through the store and
 * compares its schema with that of a new StoreDb, then looks at the rows through a second
 * connection. The layouts come from the first layout plus a list of later changes applied in
 * order, so a new schema version needs an entry at the end of that list. Opens that stop midway,
 * fail or meet duplicate data are covered by separate setups.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "store/open.h"
#include "store_db.h"

namespace store = pelmo_core::store;
using pelmo_test::RawDb;
using pelmo_test::schema_of;
using pelmo_test::StoreDb;
using pelmo_test::TempDir;

namespace {

// The first layout: the core tables without any later column, and links
// between devices rather than map items.
const char* const kFirstLayout = R"sql(
CREATE TABLE devices (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, address TEXT NOT NULL,
  ping_json TEXT NOT NULL, snmp_json TEXT NOT NULL, tags_json TEXT NOT NULL DEFAULT '[]',
  notes TEXT NOT NULL DEFAULT '', parent_id INTEGER, map_x REAL, map_y REAL, created_at INTEGER NOT NULL);
CREATE TABLE maps (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL,
  sort_order INTEGER NOT NULL DEFAULT 0, source_id TEXT UNIQUE);
CREATE TABLE map_items (id INTEGER PRIMARY KEY AUTOINCREMENT, map_id INTEGER NOT NULL, kind TEXT NOT NULL,
  device_id INTEGER, submap_id INTEGER, label TEXT NOT NULL DEFAULT '', x REAL NOT NULL, y REAL NOT NULL,
  source_id TEXT UNIQUE);
CREATE INDEX map_items_map ON map_items(map_id);
CREATE INDEX map_items_device ON map_items(device_id);
CREATE TABLE events (id INTEGER PRIMARY KEY AUTOINCREMENT, device_id INTEGER NOT NULL,
  started_at INTEGER NOT NULL, ended_at INTEGER, acknowledged INTEGER NOT NULL DEFAULT 0);
CREATE INDEX events_open ON events(device_id) WHERE ended_at IS NULL;
CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE links (id INTEGER PRIMARY KEY AUTOINCREMENT, from_device INTEGER NOT NULL, to_device INTEGER NOT NULL);
INSERT INTO devices (name, address, ping_json, snmp_json, tags_json, notes, created_at)
  VALUES ('router', '10.0.0.1', '{"a":1}', '{"b":2}', '["core"]', 'rack 4', 100);
INSERT INTO maps (name, sort_order, source_id) VALUES ('main', 2, 'm-1');
INSERT INTO map_items (map_id, kind, device_id, label, x, y) VALUES (1, 'device', 1, 'r1', 1.5, 2.5);
INSERT INTO events (device_id, started_at, ended_at, acknowledged) VALUES (1, 50, 60, 1);
INSERT INTO settings (key, value) VALUES ('ui.sites_label', 'Sites');
INSERT INTO links (from_device, to_device) VALUES (1, 1);
)sql";

// What each later version changed, in order; the layout of version k is the
// first layout followed by the first k entries.
const std::vector<std::string> kLaterVersions = {
    "DROP TABLE links;"
    "CREATE TABLE links (id INTEGER PRIMARY KEY AUTOINCREMENT, map_id INTEGER NOT NULL,"
    "  from_item_id INTEGER NOT NULL, to_item_id INTEGER NOT NULL, kind TEXT NOT NULL DEFAULT '',"
    "  speed_bps INTEGER NOT NULL DEFAULT 0, source_id TEXT UNIQUE);"
    "CREATE INDEX links_map ON links(map_id);"
    "INSERT INTO links (map_id, from_item_id, to_item_id, kind, speed_bps) VALUES (1, 1, 1, 'eth', 1000);",
    "ALTER TABLE maps ADD COLUMN start_item_id INTEGER;",
    "ALTER TABLE maps ADD COLUMN locked INTEGER NOT NULL DEFAULT 1;",
    "ALTER TABLE map_items ADD COLUMN font_px INTEGER NOT NULL DEFAULT 11;"
    "ALTER TABLE map_items ADD COLUMN lines INTEGER NOT NULL DEFAULT 2;",
    "ALTER TABLE devices ADD COLUMN source_id TEXT;"
    "CREATE UNIQUE INDEX devices_source ON devices(source_id);",
    "ALTER TABLE devices ADD COLUMN paused INTEGER NOT NULL DEFAULT 0;",
    "ALTER TABLE events ADD COLUMN ack_note TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE events ADD COLUMN acked_at INTEGER;",
    "ALTER TABLE links ADD COLUMN backup INTEGER NOT NULL DEFAULT 0;",
    "ALTER TABLE map_items ADD COLUMN color TEXT NOT NULL DEFAULT '';",
    "ALTER TABLE maps ADD COLUMN paused INTEGER NOT NULL DEFAULT 0;",
};

// The expected schema is taken from a new store rather than written out here, so migrated and new
// databases are held to the same result and the tests follow a schema change on their own.
std::string current_schema() {
  StoreDb fresh;
  return schema_of(fresh.db());
}

// Builds the layout of `version` at `path`, `extra` run after it.
void build_layout(const std::filesystem::path& path, std::size_t version, const std::string& extra = {}) {
  // The statements bypass store::open, which would otherwise bring the file up to date at once.
  // The connection closes when the function returns, before the test opens the store.
  RawDb raw(path);
  raw.exec(kFirstLayout);
  // Version 4, for example, runs entries 0 to 3, so map_items already has font_px and lines but
  // devices has no source_id yet.
  for (std::size_t i = 0; i < version; ++i) raw.exec(kLaterVersions[i]);
  if (!extra.empty()) raw.exec(extra);
}

}  // namespace

TEST(StoreMigrate, EveryOlderLayoutComesOutCurrentWithItsRows) {
  const std::string current = current_schema();
  // The bound is inclusive: 0 is the first layout alone, and the last value is a database with all
  // changes applied, which opening must leave as it is.
  for (std::size_t version = 0; version <= kLaterVersions.size(); ++version) {
    SCOPED_TRACE("version " + std::to_string(version));
    TempDir dir;
    const auto path = dir / "pelmo.sqlite";
    build_layout(path, version);
    auto db = store::open(path);
    ASSERT_TRUE(db) << db.error().message();
    // A fresh and a migrated database must match in schema, so columns have to be added with the
    // same definitions a new database uses.
    EXPECT_EQ(schema_of(*db), current);
    RawDb look(path);
    // Columns that may be null are replaced by "-" because joining with a null makes the whole
    // text null. The tail "100-0" is created_at 100, no source_id and paused 0.
    EXPECT_EQ(look.text_of("SELECT id || name || address || ping_json || snmp_json || tags_json || notes || "
                           "created_at || COALESCE(source_id, '-') || paused FROM devices"),
              "1router10.0.0.1{\"a\":1}{\"b\":2}[\"core\"]rack 4100-0");
    // Maps that existed before `locked` read locked.
    EXPECT_EQ(look.text_of("SELECT id || name || sort_order || source_id || COALESCE(start_item_id, '-') || locked "
                           "|| paused FROM maps"),
              "1main2m-1-10");
    // After the label r1 come x 1.5, y 2.5, font 11 and 2 lines, the values given to rows that
    // existed before those columns. The brackets make the empty color visible.
    EXPECT_EQ(look.text_of("SELECT map_id || kind || device_id || label || x || y || font_px || lines || '[' || "
                           "color || ']' FROM map_items"),
              "1device1r11.52.5112[]");
    // Device 1, start 50, end 60 and acknowledged 1, then an empty note and no time: an event
    // acknowledged before acked_at existed has none.
    EXPECT_EQ(look.text_of("SELECT device_id || started_at || ended_at || acknowledged || '[' || ack_note || ']' || "
                           "COALESCE(acked_at, '-') FROM events"),
              "150601[]-");
    EXPECT_EQ(look.text_of("SELECT value FROM settings WHERE key = 'ui.sites_label'"), "Sites");
    // Links of the first layout cannot be placed on a map and are gone; later ones stay.
    if (version == 0) {
      EXPECT_EQ(look.integer_of("SELECT COUNT(*) FROM links"), 0);
    } else {
      // Reads as map 1, items 1 and 1, "eth", speed 1000 and backup 0. From version 1 on the table
      // already links map items, so dropping it again would lose this row.
      EXPECT_EQ(look.text_of("SELECT map_id || from_item_id || to_item_id || kind || speed_bps || backup FROM links"),
                "111eth10000");
    }
  }
}

// SQLite adds one column per ALTER statement, so a stop can leave a version half applied. Opening
// therefore has to look for each column and index separately; taking one column as proof of its
// whole version would leave the other missing.
TEST(StoreMigrate, AnOpenInterruptedBetweenTwoColumnsOfOneVersionIsFinished) {
  struct Case {
    const char* what;
    std::size_t version;
    const char* done_before_the_stop;
  };
  // The number is the last version fully applied, and the statement is the first part of the next
  // entry. After version 3, for instance, font_px is added but lines is not.
  const Case cases[] = {
      {"font_px without lines", 3, "ALTER TABLE map_items ADD COLUMN font_px INTEGER NOT NULL DEFAULT 11;"},
      {"ack_note without acked_at", 6, "ALTER TABLE events ADD COLUMN ack_note TEXT NOT NULL DEFAULT '';"},
      {"source_id without its index", 4, "ALTER TABLE devices ADD COLUMN source_id TEXT;"},
  };
  const std::string current = current_schema();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto path = dir / "pelmo.sqlite";
    build_layout(path, c.version, c.done_before_the_stop);
    auto db = store::open(path);
    ASSERT_TRUE(db) << db.error().message();
    EXPECT_EQ(schema_of(*db), current);
  }
}

TEST(StoreMigrate, AFailedStepKeepsTheStepsBeforeItAndTheNextOpenResumes) {
  TempDir dir;
  const auto path = dir / "pelmo.sqlite";
  // A view in the place of the links table cannot be dropped as a table.
  RawDb(path).exec("CREATE VIEW links AS SELECT 1 AS a;");
  auto failed = store::open(path);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), store::StoreError::Kind::Sqlite);
  EXPECT_EQ(failed.error().message(), "database: use DROP VIEW to delete view links");
  RawDb raw(path);
  // The steps up to the view are kept and users, which comes after it, is missing. Steps are thus
  // saved one by one and not rolled back as a whole, so a later open has to cope with steps
  // already done.
  EXPECT_EQ(raw.integer_of("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('devices', 'maps', 'map_items', "
                           "'events', 'settings')"),
            5);
  EXPECT_EQ(raw.integer_of("SELECT COUNT(*) FROM sqlite_master WHERE name = 'users'"), 0);
  // With the view gone the name links is free, and the same open call completes the schema without
  // other repair.
  raw.exec("DROP VIEW links;");
  auto resumed = store::open(path);
  ASSERT_TRUE(resumed) << resumed.error().message();
  EXPECT_EQ(schema_of(*resumed), current_schema());
}

TEST(StoreMigrate, DevicesSharingASourceIdStillOpenWithoutTheIndex) {
  // As left by an open stopped between the column and its index, with two
  // devices given the same source_id meanwhile.
  TempDir dir;
  const auto path = dir / "pelmo.sqlite";
  build_layout(path, 4,
               "ALTER TABLE devices ADD COLUMN source_id TEXT;"
               "UPDATE devices SET source_id = 'ext-1';"
               "INSERT INTO devices (name, address, ping_json, snmp_json, created_at, source_id)"
               "  VALUES ('twin', '10.0.0.2', '{}', '{}', 200, 'ext-1');");
  // Opened twice because the duplicates are still there after the first time. The second open
  // tries the index again, must succeed as well and gives the warning anew.
  for (int open = 0; open < 2; ++open) {
    SCOPED_TRACE("open " + std::to_string(open + 1));
    // Created inside the loop, so the count of one warning applies to each open separately.
    pelmo_test::LogCapture log("pelmo_core::store");
    auto db = store::open(path);
    ASSERT_TRUE(db) << db.error().message();
    auto warnings = log.messages(spdlog::level::warn);
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_TRUE(warnings[0].starts_with("devices.source_id is not unique, so it stays unindexed: database: UNIQUE "
                                        "constraint failed: devices.source_id"))
        << warnings[0];
    RawDb look(path);
    EXPECT_EQ(look.integer_of("SELECT COUNT(*) FROM sqlite_master WHERE name = 'devices_source'"), 0);
    // Both rows keep "ext-1": opening neither changes nor removes the duplicates, and the values
    // have to be made distinct by other means.
    EXPECT_EQ(look.text_of("SELECT group_concat(name || '=' || source_id, ',') FROM devices"),
              "router=ext-1,twin=ext-1");
    // The steps after it ran.
    EXPECT_EQ(look.integer_of("SELECT COUNT(*) FROM sqlite_master WHERE name = 'audit_log'"), 1);
  }
  // Once the values differ the next open makes the index.
  RawDb(path).exec("UPDATE devices SET source_id = 'ext-2' WHERE name = 'twin';");
  auto db = store::open(path);
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_EQ(schema_of(*db), current_schema());
}
