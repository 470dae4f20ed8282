/*
 * Runs store readers over hand-written SQL and checks what they return or how they refuse it.
 * Literals go through read_with, which prepares a one-column SELECT, applies a named conversion
 * rule to the row and only then asks the Columns object whether a conversion failed. Device rows
 * are built as raw INSERT text by device_row, so values that the normal types could not express
 * still reach the database, and are read back through list_devices or get_device. Maps and map
 * items are tested the same way, and a last test covers the conversion of clock times to Unix
 * seconds.
 */
#include <chrono>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <fmt/format.h>

#include "base/ip.h"
#include "base/unix_time.h"
#include "store/columns.h"
#include "store/devices_maps.h"
#include "store/items_links.h"
#include "store/query.h"
#include "store/readers.h"
#include "store_db.h"

namespace store = pelmo_core::store;
using pelmo_test::StoreDb;

namespace {

// Reads column 0 of "SELECT <expr>" with one column rule and shows the value,
// or "error: " with the failure.
using Rule = std::function<std::string(store::Columns&)>;

// The quotes keep an empty string ('') apart from an absent value (none). Overload resolution
// prefers this function to the template below for optional strings, which std::to_string could not
// format.
std::string show(const std::optional<std::string>& v) { return v ? "'" + *v + "'" : "none"; }
template <class T>
std::string show(const std::optional<T>& v) { return v ? std::to_string(*v) : "none"; }

// The keys are the names that the test cases give in their rule field. A rule returns text even
// when the conversion failed, because the failure is recorded in the Columns object and not in the
// return value. Blobs are shown by size only.
const std::map<std::string, Rule> kRules = {
    {"text", [](store::Columns& c) { return fmt::format("'{}'", c.text(0)); }},
    {"opt_text", [](store::Columns& c) { return show(c.opt_text(0)); }},
    {"id32", [](store::Columns& c) { return std::to_string(c.id32(0)); }},
    {"opt_id32", [](store::Columns& c) { return show(c.opt_id32(0)); }},
    {"int32", [](store::Columns& c) { return std::to_string(c.int32(0)); }},
    {"int64", [](store::Columns& c) { return std::to_string(c.int64(0)); }},
    {"opt_int64", [](store::Columns& c) { return show(c.opt_int64(0)); }},
    {"flag", [](store::Columns& c) { return std::string(c.flag(0) ? "true" : "false"); }},
    {"real", [](store::Columns& c) { return std::to_string(c.real(0)); }},
    {"opt_real", [](store::Columns& c) { return show(c.opt_real(0)); }},
    {"bytes", [](store::Columns& c) { return std::to_string(c.bytes(0).size()) + " bytes"; }},
};

// The expression is pasted into the SQL, so the literal alone decides the storage class: 5 is
// INTEGER, 5.0 is REAL, '5' is TEXT. The alias gives the column the name that errors show as
// "column 0 (value)".
std::string read_with(store::Connection& db, const std::string& expr, const std::string& rule) {
  auto stmt = db.prepare("SELECT " + expr + " AS value");
  // Setup failures come back as text too, so they show up as a mismatch in the calling test
  // together with its trace.
  if (!stmt) return "prepare: " + stmt.error().message();
  if (auto row = stmt->step(); !row || !*row) return "no row";
  store::Columns columns(stmt->row());
  // The rule has to run before ok() is asked, since it is the conversion that records a failure. A
  // misspelt rule name throws from at() instead of calling an empty function.
  const std::string value = kRules.at(rule)(columns);
  if (!columns.ok()) return "error: " + columns.error().message();
  return value;
}

}  // namespace

// A column's storage class must match the rule, with one widening: integer 5 is accepted as the
// real 5.000000, while 7.0 is refused as an id although it is a whole number. NULL passes only
// through the opt_ rules, and those still apply the type and range checks to other values, as -5
// under opt_id32 shows.
TEST(StoreReaders, ColumnsFollowTheStrictTypeRules) {
  struct Case {
    const char* expr;
    const char* rule;
    const char* shown;  // the value, or the start of the error
  };
  // Range limits are tested from both sides: id32 takes 4294967295 and refuses 4294967296 and -1.
  // A flag is true for any non-zero integer, so 2 and -1 both read as true. CAST(X'ff' AS TEXT)
  // yields a value of class TEXT holding a byte that no UTF-8 sequence contains, which gets past
  // the type check and fails on the encoding.
  const Case cases[] = {
      {"'abc'", "text", "'abc'"},
      {"''", "text", "''"},
      {"NULL", "text", "error: database: column 0 (value) holds NULL where text is required"},
      {"5", "text", "error: database: column 0 (value) holds INTEGER where text is required"},
      {"X'616263'", "text", "error: database: column 0 (value) holds BLOB"},
      {"CAST(X'ff' AS TEXT)", "text", "error: database: column 0 (value) holds text that is not valid UTF-8"},
      {"NULL", "opt_text", "none"},
      {"'x'", "opt_text", "'x'"},
      {"2.5", "opt_text", "error: database: column 0 (value) holds REAL"},
      {"0", "id32", "0"},
      {"4294967295", "id32", "4294967295"},
      {"4294967296", "id32", "error: database: column 0 (value) holds 4294967296, out of range 0..4294967295"},
      {"-1", "id32", "error: database: column 0 (value) holds -1, out of range"},
      {"'7'", "id32", "error: database: column 0 (value) holds TEXT where an integer is required"},
      {"7.0", "id32", "error: database: column 0 (value) holds REAL"},
      {"NULL", "id32", "error: database: column 0 (value) holds NULL"},
      {"NULL", "opt_id32", "none"},
      {"-5", "opt_id32", "error: database: column 0 (value) holds -5, out of range"},
      {"-2147483648", "int32", "-2147483648"},
      {"2147483647", "int32", "2147483647"},
      {"3000000000", "int32", "error: database: column 0 (value) holds 3000000000, out of range"},
      {"-9223372036854775808", "int64", "-9223372036854775808"},
      {"1.5", "int64", "error: database: column 0 (value) holds REAL"},
      {"NULL", "int64", "error: database: column 0 (value) holds NULL"},
      {"NULL", "opt_int64", "none"},
      {"2", "flag", "true"},
      {"-1", "flag", "true"},
      {"0", "flag", "false"},
      {"'1'", "flag", "error: database: column 0 (value) holds TEXT"},
      {"5", "real", "5.000000"},
      {"-0.25", "real", "-0.250000"},
      {"'5'", "real", "error: database: column 0 (value) holds TEXT where a real is required"},
      {"NULL", "real", "error: database: column 0 (value) holds NULL"},
      {"NULL", "opt_real", "none"},
      {"X''", "bytes", "0 bytes"},
      {"X'0102'", "bytes", "2 bytes"},
      {"'ab'", "bytes", "error: database: column 0 (value) holds TEXT where a blob is required"},
  };
  // One database serves all cases because the SELECTs touch no table and leave nothing behind.
  StoreDb store;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rule) + " of " + c.expr);
    const std::string shown = read_with(store.db(), c.expr, c.rule);
    // Only the start is compared, so an expected error may stop once the column and the offending
    // value are named.
    EXPECT_TRUE(shown.starts_with(c.shown)) << shown;
  }
}

TEST(StoreReaders, TheFirstFailureIsKept) {
  StoreDb store;
  auto stmt = store.db().prepare("SELECT NULL AS a, -1 AS b, 'ok' AS c");
  ASSERT_TRUE(stmt && *stmt->step());
  store::Columns columns(stmt->row());
  // This is the failure to be kept: column a is NULL. The next call would fail on its own for
  // range, with -1 in column b, and must not replace it.
  columns.text(0);
  columns.id32(1);
  // After a failure even a good column reads as an empty value, here "" instead of 'ok'. Callers
  // may therefore read a whole row and check ok() once at the end, but must not use the values
  // before that check.
  EXPECT_EQ(columns.text(2), "");
  ASSERT_FALSE(columns.ok());
  EXPECT_EQ(columns.error().message(), "database: column 0 (a) holds NULL where text is required");
}

namespace {

// A devices row by raw SQL, with `extra_columns` and `extra_values` (each led by a comma) added.
std::string device_row(const std::string& id, const std::string& address, const std::string& extra_columns = "",
                       const std::string& extra_values = "") {
  // These five fields are what DeviceColumnsConvertAsTheRulesSay compares with PingSettings{true,
  // 1000, 900, 3, 2}; change both together.
  const std::string ping = R"({"enabled":true,"interval_ms":1000,"timeout_ms":900,"down_after":3,"up_after":2})";
  const std::string snmp = pelmo_core::settings::SnmpSettings::defaults().to_json();
  return "INSERT INTO devices (id, name, address, ping_json, snmp_json, created_at" + extra_columns + ") VALUES (" + id +
         ", 'd', " + address + ", '" + ping + "', '" + snmp + "', 0" + extra_values + ");";
}

// A devices row the reader refuses, and the error it must give.
struct BadRow {
  const char* what;
  // One or more SQL statements that leave a single row in the devices table.
  std::string row;
  store::StoreError::Kind kind;
  // The start of the message, not all of it.
  const char* message;
};

void expect_refused(const BadRow& c) {
  SCOPED_TRACE(c.what);
  // Every case needs a database of its own, because a bad row left by an earlier case would make
  // the listing fail for the wrong reason.
  StoreDb store;
  store.exec(c.row);
  auto device = store::list_devices(store.db());
  // A failed ASSERT returns from this helper only, so the caller's loop goes on to the next case.
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().kind(), c.kind);
  EXPECT_TRUE(device.error().message().starts_with(c.message)) << device.error().message();
}

}  // namespace

TEST(StoreReaders, DevicesReadStrictly) {
  // Column affinity shapes these rows: a TEXT column keeps a blob as a blob, and a REAL column
  // keeps 'left' as text because it does not look like a number, so both reach the reader with the
  // wrong class. Addresses are not trimmed, hence the two spaces in the first message. With a bad
  // id and the address 'bad', the id wins, since column 0 comes before column 2.
  const BadRow cases[] = {
      {"a leading space", device_row("1", "' 10.0.0.1'"), store::StoreError::Kind::Address,
       "invalid address  10.0.0.1: use an IPv4 or IPv6 address"},
      {"a port", device_row("1", "'10.0.0.1:80'"), store::StoreError::Kind::Address,
       "invalid address 10.0.0.1:80: use an IPv4 or IPv6 address"},
      {"an id past 32 bits", device_row("4294967296", "'10.0.0.1'"), store::StoreError::Kind::Sqlite,
       "database: column 0 (id) holds 4294967296, out of range 0..4294967295"},
      {"an id past 32 bits and a bad address", device_row("4294967296", "'bad'"), store::StoreError::Kind::Sqlite,
       "database: column 0 (id)"},
      {"an address that is not text", device_row("1", "X'0a000001'"), store::StoreError::Kind::Sqlite,
       "database: column 2 (address) holds BLOB"},
      {"malformed ping settings", device_row("1", "'10.0.0.1'") + "UPDATE devices SET ping_json = '{\"enabled\":true}';",
       store::StoreError::Kind::Json, "json: missing field `interval_ms`"},
      {"malformed tags", device_row("1", "'10.0.0.1'", ", tags_json", ", '[1]'"), store::StoreError::Kind::Json,
       "json: invalid type"},
      {"a bad address before bad tags", device_row("1", "'x'", ", tags_json", ", '['"), store::StoreError::Kind::Address,
       "invalid address x:"},
      {"a parent id below zero", device_row("1", "'10.0.0.1'", ", parent_id", ", -1"), store::StoreError::Kind::Sqlite,
       "database: column 7 (parent_id) holds -1"},
      {"a position as text", device_row("1", "'10.0.0.1'", ", map_x", ", 'left'"), store::StoreError::Kind::Sqlite,
       "database: column 8 (map_x) holds TEXT"},
  };
  for (const BadRow& c : cases) expect_refused(c);
}

// Of several bad columns, a decoded column's stored form of the wrong type is
// reported first; after that the first bad column in column order, where a
// decoding failure counts at the decoded column's place.
TEST(StoreReaders, ADeviceRowWithSeveralBadColumnsReportsTheFirstInReadingOrder) {
  const std::string good = device_row("1", "'10.0.0.1'");
  // Address, snmp_json and tags_json show the early type check: a blob in column 2 is reported
  // ahead of an oversized id in column 0, and a blob in tags_json (5) ahead of one in name (1).
  // The address 'x' has the right class and fails only when parsed, so a blob in name (1) comes
  // before it and parent_id -1 (7) after it.
  const BadRow cases[] = {
      {"an address that is not text and an id past 32 bits", device_row("4294967296", "X'0a000001'"),
       store::StoreError::Kind::Sqlite, "database: column 2 (address) holds BLOB"},
      {"tags that are not text and a name that is not text",
       good + "UPDATE devices SET tags_json = X'5b5d', name = X'64';", store::StoreError::Kind::Sqlite,
       "database: column 5 (tags_json) holds BLOB"},
      {"snmp settings that are not text and a bad address",
       device_row("1", "'x'") + "UPDATE devices SET snmp_json = X'7b7d';",
       store::StoreError::Kind::Sqlite, "database: column 4 (snmp_json) holds BLOB"},
      {"a name that is not text and a bad address", device_row("1", "'x'") + "UPDATE devices SET name = X'64';",
       store::StoreError::Kind::Sqlite, "database: column 1 (name) holds BLOB"},
      {"a bad address and a parent id below zero", device_row("1", "'x'", ", parent_id", ", -1"),
       store::StoreError::Kind::Address, "invalid address x:"},
      {"malformed ping settings and a position as text",
       good + "UPDATE devices SET ping_json = '{}', map_x = 'left';", store::StoreError::Kind::Json,
       "json: missing field"},
      {"malformed snmp settings and malformed tags", good + "UPDATE devices SET snmp_json = '{}', tags_json = '[1]';",
       store::StoreError::Kind::Json, "json: missing field"},
      {"notes that are not text and a paused flag as text", good + "UPDATE devices SET notes = X'00', paused = 'yes';",
       store::StoreError::Kind::Sqlite, "database: column 6 (notes) holds BLOB"},
  };
  for (const BadRow& c : cases) expect_refused(c);
}

TEST(StoreReaders, DeviceColumnsConvertAsTheRulesSay) {
  StoreDb store;
  // These values sit at the edge of what is accepted: paused is 2 rather than 1, parent_id is the
  // largest 32-bit id, and map_x is written as an integer.
  store.exec(device_row("1", "'2001:db8::1'", ", map_x, map_y, paused, parent_id, source_id", ", 5, 2.5, 2, 4294967295, 's'"));
  auto device = pelmo_test::ok(store::get_device(store.db(), 1)).value();
  EXPECT_EQ(device.map_x, 5.0);
  EXPECT_EQ(device.map_y, 2.5);
  EXPECT_TRUE(device.paused);
  EXPECT_EQ(device.parent_id, 4294967295u);
  EXPECT_EQ(device.source_id, "s");
  EXPECT_EQ(pelmo_core::net::to_string(device.address), "2001:db8::1");
  // The extra parentheses keep the commas inside the braces from being taken as separate macro
  // arguments.
  EXPECT_EQ(device.ping, (pelmo_core::settings::PingSettings{true, 1000, 900, 3, 2}));
  EXPECT_EQ(device.snmp, pelmo_core::settings::SnmpSettings::defaults());
  // The INSERT names no tags_json, so this reads the column's default, '[]'.
  EXPECT_TRUE(device.tags.empty());
}

// Unlike device columns, odd values here are repaired on reading instead of refused: font_px is
// held to 6..40, lines to 1..9, and an unknown kind becomes a label.
TEST(StoreReaders, MapItemsReadClampedWithALenientKind) {
  StoreDb store;
  struct Case {
    const char* kind;
    int font_px;
    int lines;
    store::MapItemKind read_kind;
    int read_font_px;
    int read_lines;
  };
  // Font 41 reads as 40 and -3 as 6; 12 lines read as 9 and -1 as 1. Kinds are matched by exact
  // case, so "Device" is read as a label. The limits themselves, 6 and 1 or 40 and 9, pass
  // unchanged.
  const Case cases[] = {
      {"device", 3, 0, store::MapItemKind::Device, 6, 1},
      {"submap", 41, 12, store::MapItemKind::Submap, 40, 9},
      {"label", 6, 1, store::MapItemKind::Label, 6, 1},
      {"Device", 7, 2, store::MapItemKind::Label, 7, 2},
      {"", 40, 9, store::MapItemKind::Label, 40, 9},
      {"router", -3, -1, store::MapItemKind::Label, 6, 1},
  };
  for (const Case& c : cases) {
    store.exec("INSERT INTO map_items (map_id, kind, x, y, font_px, lines) VALUES (1, '" + std::string(c.kind) + "', 0, 0, " +
               std::to_string(c.font_px) + ", " + std::to_string(c.lines) + ");");
  }
  auto items = store::list_map_items(store.db(), 1);
  ASSERT_TRUE(items) << items.error().message();
  // The loop below pairs items with cases by index, so the counts must agree first; it also relies
  // on the listing returning items in the order they were inserted.
  ASSERT_EQ(items->size(), std::size(cases));
  for (std::size_t i = 0; i < items->size(); ++i) {
    SCOPED_TRACE(cases[i].kind);
    EXPECT_EQ((*items)[i].kind, cases[i].read_kind);
    EXPECT_EQ((*items)[i].font_px, cases[i].read_font_px);
    EXPECT_EQ((*items)[i].lines, cases[i].read_lines);
  }
  // The reader does not write the clamped values back.
  EXPECT_EQ(store.integer_of("SELECT font_px FROM map_items WHERE id = 1"), 3);
}

TEST(StoreReaders, MapWithASortOrderBeyond32BitsFailsToRead) {
  StoreDb store;
  // SQLite stores the number without trouble, as its integers have 64 bits. It would fit an
  // unsigned 32-bit value as well, so the refusal shows that the signed limit of 2147483647
  // applies.
  store.exec("INSERT INTO maps (name, sort_order) VALUES ('wide', 3000000000);");
  auto map = store::get_map(store.db(), 1);
  ASSERT_FALSE(map);
  EXPECT_EQ(map.error().kind(), store::StoreError::Kind::Sqlite);
  EXPECT_TRUE(map.error().message().starts_with("database: column 2 (sort_order)")) << map.error().message();
}

TEST(StoreReaders, AListingWithOneBadRowFailsAsAWhole) {
  StoreDb store;
  store.exec("INSERT INTO maps (name, sort_order) VALUES ('a', 1), ('b', 2), ('c', 3), ('d', 4);");
  // Ids count from 1 in a new table, so this spoils 'c', with good rows before and after it. The
  // caller gets the error and no partial list.
  store.exec("UPDATE maps SET name = X'ff' WHERE id = 3;");
  auto maps = store::list_maps(store.db());
  ASSERT_FALSE(maps);
  EXPECT_EQ(maps.error().message(), "database: column 1 (name) holds BLOB where text is required");
}

TEST(StoreReaders, UnixSecondsRoundDownAndStopAtTheEpoch) {
  using namespace std::chrono;
  const auto epoch = system_clock::time_point{};
  EXPECT_EQ(pelmo_core::unix_seconds(epoch), 0);
  // 1.999 seconds round down to 1. Times before the epoch give 0 and not a negative count, even
  // one nanosecond before, where rounding down alone would give -1.
  EXPECT_EQ(pelmo_core::unix_seconds(epoch + milliseconds(1999)), 1);
  EXPECT_EQ(pelmo_core::unix_seconds(epoch - seconds(1)), 0);
  EXPECT_EQ(pelmo_core::unix_seconds(epoch - nanoseconds(1)), 0);
  const auto now = pelmo_core::unix_now();
  EXPECT_GT(now, 1'600'000'000);
}
