/*
 * Runs the store's calls for devices and maps, with the items, links, credentials and outages
 * hanging from them, and checks both what a call returns and what the rows then hold. A test fills
 * a StoreDb through those calls, or through raw SQL for states the calls would not produce, and
 * compares the returned record with a second read or with column text. Calls expected to succeed
 * go through ok(), while expected refusals stay results so that their error can be examined. Some
 * raw statements name ids 1 and 2 outright, which relies on a new store numbering rows from 1, so
 * the order of inserts matters there.
 */
#include <gtest/gtest.h>

#include "base/ip.h"
#include "base/unix_time.h"
#include "store/devices_maps.h"
#include "store/items_links.h"
#include "store/users_sessions.h"
#include "store_db.h"

namespace store = pelmo_core::store;
using pelmo_test::ok;
using pelmo_test::StoreDb;

namespace {

// Leaves source_id, start_item_id and paused unset, so an update built from it shows how absent
// fields are treated.
store::MapInput map_input(std::string name, std::int32_t sort_order = 0) {
  store::MapInput input;
  input.name = std::move(name);
  input.sort_order = sort_order;
  input.locked = true;
  return input;
}

// The address goes in exactly as typed, since parsing and trimming are the store's work.
// source_id, parent_id, paused and the map position stay unset, which the update tests depend on.
store::DeviceInput device_input(std::string name, std::string address) {
  store::DeviceInput input;
  input.name = std::move(name);
  input.address = std::move(address);
  // In order: enabled, interval_ms, timeout_ms, down_after, up_after. The 800 ms timeout differs
  // from the default of 2000, so a store that fell back to defaults would be noticed.
  input.ping = {true, 1000, 800, 3, 2};
  input.snmp = pelmo_core::settings::SnmpSettings::defaults();
  input.tags = {"core", ""};
  input.notes = "rack 4";
  return input;
}

std::vector<std::string> names_of(const std::vector<store::Map>& maps) {
  std::vector<std::string> names;
  for (const auto& m : maps) names.push_back(m.name);
  return names;
}

}  // namespace

TEST(StoreDevices, InsertStoresTheAddressTrimmedAndCanonical) {
  struct Case {
    const char* typed;
    const char* stored;
  };
  // Trimming covers the no-break space and the em space as well as ASCII blanks. IPv6 comes out in
  // lower case with the longest run of zero groups shortened: in 2001:db8:0:1:0:0:0:1 the run of
  // three becomes "::" while the single zero before the 1 stays written. An IPv4-mapped address
  // keeps its dotted tail.
  const Case cases[] = {
      {"  192.168.1.1 ", "192.168.1.1"},
      {"\t10.0.0.1\n", "10.0.0.1"},
      {"\u00a010.0.0.2\u2003", "10.0.0.2"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:0db8:0000:0001:0000:0000:0000:0001", "2001:db8:0:1::1"},
      {"::FFFF:192.0.2.1", "::ffff:192.0.2.1"},
      {"0:0:0:0:0:0:0:1", "::1"},
  };
  StoreDb store;
  auto& db = store.db();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    auto device = ok(store::insert_device(db, device_input("d", c.typed)));
    EXPECT_EQ(pelmo_core::net::to_string(device.address), c.stored);
    // All cases share one store, so the row is picked by id. They also share the name "d", which
    // shows that device names may repeat.
    EXPECT_EQ(store.text_of("SELECT address FROM devices WHERE id = " + std::to_string(device.id)), c.stored);
    // The record handed back by the insert must equal a fresh read, so it has to carry the
    // canonical address and not the typed one.
    EXPECT_EQ(ok(store::get_device(db, device.id)), device);
  }
}

TEST(StoreDevices, AnAddressThatDoesNotParseIsRefusedAsTyped) {
  StoreDb store;
  auto& db = store.db();
  // Among the refused forms are an octet above 255, a missing octet, blank input, brackets, a
  // zone, a port, a host name, an octet with a leading zero and a stray byte after a good address.
  // A caller has to strip such decorations before the insert.
  for (const std::string& typed : std::vector<std::string>{" 10.0.0.256", "10.0.0", "", "   ", "[::1]", "fe80::1%eth0", "10.0.0.1:80",
                                  "host.example", "010.0.0.1", std::string("10.0.0.1\xff")}) {
    SCOPED_TRACE(typed);
    auto refused = store::insert_device(db, device_input("d", typed));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), store::StoreError::Kind::Address);
    EXPECT_EQ(refused.error().message(), "invalid address " + typed + ": use an IPv4 or IPv6 address");
  }
  EXPECT_EQ(store.integer_of("SELECT COUNT(*) FROM devices"), 0);
}

TEST(StoreDevices, InsertedDeviceReadsBackWithItsJsonColumns) {
  StoreDb store;
  auto& db = store.db();
  auto input = device_input("edge", "10.1.1.1");
  // A quote and a line break have to be escaped in tags_json and come back unchanged on reading.
  input.tags = {"quote \" and\nline", "x"};
  // No device 7 exists here, and the insert still succeeds: parent_id is stored without looking
  // the parent up.
  input.parent_id = 7;
  input.map_x = 1.5;
  input.map_y = -2;
  input.source_id = "dev-1";
  input.paused = true;
  // Taken before the insert, to serve as the lower bound for created_at, whose exact value depends
  // on the clock.
  const store::Time before = pelmo_core::unix_now();
  auto device = ok(store::insert_device(db, input));
  EXPECT_TRUE(device.paused);
  EXPECT_EQ(device.tags, input.tags);
  EXPECT_EQ(ok(store::get_device(db, device.id)), device);
  EXPECT_EQ(ok(store::list_devices(db)), (std::vector<store::Device>{device}));
  EXPECT_EQ(store.text_of("SELECT ping_json FROM devices"),
            "{\"enabled\":true,\"interval_ms\":1000,\"timeout_ms\":800,\"down_after\":3,\"up_after\":2}");
  EXPECT_EQ(store.text_of("SELECT tags_json FROM devices"), "[\"quote \\\" and\\nline\",\"x\"]");
  EXPECT_GE(store.integer_of("SELECT created_at FROM devices"), before);
  // An unknown id is a successful read with no device in it, which callers must tell apart from an
  // error.
  EXPECT_EQ(ok(store::get_device(db, device.id + 1)), std::nullopt);

  // The repeated source_id "dev-1" is what collides. is_unique_violation() lets a caller tell a
  // duplicate from other database errors without comparing message text.
  auto twice = store::insert_device(db, input);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().is_unique_violation());
  EXPECT_EQ(store.integer_of("SELECT COUNT(*) FROM devices"), 1);
}

// Input records left as built stand for request bodies that name only what they must.
TEST(StoreInputs, RecordsLeftAtTheirDefaultsStoreWhatAShortBodyMeans) {
  StoreDb store;
  auto& db = store.db();
  store::DeviceInput device;
  device.name = "d";
  device.address = "10.0.0.1";
  ok(store::insert_device(db, device));
  // The columns are joined into one string, with bars around notes so that an empty value still
  // shows: "[]", "|", nothing, "|", "0" gives "[]||0". An unset paused is therefore written as 0
  // on insert.
  EXPECT_EQ(store.text_of("SELECT ping_json || snmp_json || tags_json || '|' || notes || '|' || paused FROM devices"),
            R"({"enabled":true,"interval_ms":1000,"timeout_ms":2000,"down_after":3,"up_after":2})"
            R"({"enabled":false,"version":"v2c","community":"public","port":161,"interval_s":900,"timeout_ms":2000,"retries":2})"
            "[]||0");

  store::MapInput map;
  map.name = "m";
  // With just a name given, the map gets sort order 0 and is locked but not paused. Its id 1 is
  // used for the item below.
  EXPECT_EQ(ok(store::insert_map(db, map)), (store::Map{1, "m", 0, std::nullopt, std::nullopt, true, false}));

  store::MapItemInput item;
  item.kind = store::MapItemKind::Label;
  ok(store::insert_map_item(db, 1, item));
  // Commas separate the two sizes, so 11 and 2 cannot be misread as 112; the empty label and color
  // add nothing after the last comma.
  EXPECT_EQ(store.text_of("SELECT font_px || ',' || lines || ',' || label || color FROM map_items"), "11,2,");
}

// An update treats absent fields in two ways. An absent source_id or paused keeps the stored
// value, while an absent parent_id, map_x or map_y clears it, so a caller who wants to keep the
// parent or the position must send it again.
TEST(StoreDevices, UpdateOverwritesButKeepsAnAbsentSourceIdAndPause) {
  StoreDb store;
  auto& db = store.db();
  auto input = device_input("old", "10.0.0.1");
  input.source_id = "s-1";
  input.paused = true;
  input.parent_id = 3;
  input.map_x = 4;
  input.map_y = 5;
  auto device = ok(store::insert_device(db, input));
  // A fixed value no clock would give, so that an update rewriting created_at would show up in the
  // "[]42" check below.
  store.exec("UPDATE devices SET created_at = 42;");

  auto change = device_input("new", " 10.0.0.9 ");
  change.tags = {};
  change.notes = "";
  auto updated = ok(store::update_device(db, device.id, change));
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->name, "new");
  EXPECT_EQ(pelmo_core::net::to_string(updated->address), "10.0.0.9");
  EXPECT_EQ(updated->source_id, "s-1");
  EXPECT_TRUE(updated->paused);
  EXPECT_EQ(updated->parent_id, std::nullopt);
  EXPECT_EQ(updated->map_x, std::nullopt);
  EXPECT_EQ(updated->map_y, std::nullopt);
  EXPECT_TRUE(updated->tags.empty());
  EXPECT_EQ(store.text_of("SELECT tags_json || created_at FROM devices"), "[]42");

  change.source_id = "s-2";
  // paused has three states in the input: absent keeps the pause, as the first update showed, and
  // an explicit false lifts it.
  change.paused = false;
  updated = ok(store::update_device(db, device.id, change));
  EXPECT_EQ(updated->source_id, "s-2");
  EXPECT_FALSE(updated->paused);
}

TEST(StoreDevices, UpdateOfAnUnknownIdOrWithABadAddressWritesNothing) {
  StoreDb store;
  auto& db = store.db();
  auto device = ok(store::insert_device(db, device_input("d", "10.0.0.1")));
  // An unknown id yields success with no device, and the update must not turn into an insert; the
  // row count at the end checks that.
  EXPECT_EQ(ok(store::update_device(db, device.id + 1, device_input("x", "10.0.0.2"))), std::nullopt);
  // Here the id exists and the address is bad, so the outcome is an error. The name "x" must not
  // reach the row either, which the comparison with the first record covers.
  auto refused = store::update_device(db, device.id, device_input("x", "10.0.0.300"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid address 10.0.0.300: use an IPv4 or IPv6 address");
  EXPECT_EQ(ok(store::get_device(db, device.id)), device);
  EXPECT_EQ(store.integer_of("SELECT COUNT(*) FROM devices"), 1);
}

TEST(StoreDevices, PausingReportsWhetherTheDeviceExists) {
  StoreDb store;
  auto& db = store.db();
  auto device = ok(store::insert_device(db, device_input("d", "10.0.0.1")));
  EXPECT_EQ(ok(store::set_device_paused(db, device.id, true)), true);
  EXPECT_TRUE(ok(store::get_device(db, device.id)).value().paused);
  // Pausing a paused device still returns true: the result tells whether a row matched, not
  // whether its value changed.
  EXPECT_EQ(ok(store::set_device_paused(db, device.id, true)), true);
  EXPECT_EQ(ok(store::set_device_paused(db, device.id + 1, true)), false);
}

TEST(StoreDevices, DeletingADeviceTakesItsItemsLinksAndCredentials) {
  StoreDb store;
  auto& db = store.db();
  auto doomed = ok(store::insert_device(db, device_input("doomed", "10.0.0.1")));
  auto other = ok(store::insert_device(db, device_input("other", "10.0.0.2")));
  store::MapItemInput item;
  item.kind = store::MapItemKind::Device;
  item.device_id = doomed.id;
  // Maps 1 and 2 have no rows in this store. Items are accepted anyway, so the test needs no maps
  // to spread the device over two of them.
  auto on_one = ok(store::insert_map_item(db, 1, item));
  auto on_two = ok(store::insert_map_item(db, 2, item));
  item.device_id = other.id;
  auto kept_item = ok(store::insert_map_item(db, 1, item));
  auto kept_item_2 = ok(store::insert_map_item(db, 1, item));
  // The doomed item is the "from" end of this link and the "to" end of the next, so a deletion
  // matching one end alone would leave a link behind. The third link joins two items of the other
  // device and has to survive.
  ok(store::insert_link(db, 1, store::LinkInput{on_one.id, kept_item.id, "", false, 0, std::nullopt}));
  ok(store::insert_link(db, 2, store::LinkInput{kept_item.id, on_two.id, "", false, 0, std::nullopt}));
  auto kept_link = ok(store::insert_link(db, 1, store::LinkInput{kept_item.id, kept_item_2.id, "", false, 0, std::nullopt}));
  // The map credential has scope_id 1, the same number as the doomed device. Deleting by scope_id
  // without also matching scope_kind would take it too.
  store.exec("INSERT INTO device_credentials (scope_kind, scope_id, kind, access, username, secret_enc, created_at, "
             "updated_at) VALUES ('device', 1, 'winbox', 'admin', 'u', X'01', 0, 0), ('map', 1, 'winbox', 'admin', "
             "'u', X'01', 0, 0), ('device', 2, 'winbox', 'admin', 'u', X'01', 0, 0);");
  // A closed outage and an open one of the doomed device, an open one of the other.
  store.exec("INSERT INTO events (device_id, started_at, ended_at) VALUES (1, 5, 6), (1, 7, NULL), (2, 8, NULL);");

  // The two clock readings bracket the deletion, because the time it writes into the open outage
  // cannot be known exactly.
  const store::Time before = pelmo_core::unix_now();
  EXPECT_EQ(ok(store::delete_device(db, doomed.id)), true);
  const store::Time after = pelmo_core::unix_now();
  EXPECT_EQ(ok(store::list_devices(db)), (std::vector<store::Device>{other}));
  auto items = ok(store::list_all_map_items(db));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].id, kept_item.id);
  EXPECT_EQ(ok(store::list_all_links(db)), (std::vector<store::Link>{kept_link}));
  // The inner query sorts by id before group_concat joins the rows, which keeps the expected text
  // stable.
  EXPECT_EQ(store.text_of("SELECT group_concat(x, ' ') FROM (SELECT scope_kind || scope_id AS x FROM device_credentials ORDER BY id)"), "map1 device2");
  // Its outages stay, the open one ended at the deletion; the other device's stays open.
  EXPECT_EQ(store.integer_of("SELECT COUNT(*) FROM events"), 3);
  // The outage closed at 6 must keep that time; a deletion that stamped all outages of the device
  // would overwrite it.
  EXPECT_EQ(store.integer_of("SELECT ended_at FROM events WHERE started_at = 5"), 6);
  const std::int64_t ended = store.integer_of("SELECT ended_at FROM events WHERE started_at = 7");
  EXPECT_GE(ended, before);
  EXPECT_LE(ended, after);
  EXPECT_EQ(store.integer_of("SELECT COUNT(*) FROM events WHERE started_at = 8 AND ended_at IS NULL"), 1);
  EXPECT_EQ(ok(store::delete_device(db, doomed.id)), false);
}

TEST(StoreDevices, HasDeviceCountsRowsThatDoNotRead) {
  StoreDb store;
  auto& db = store.db();
  auto device = ok(store::insert_device(db, device_input("d", "10.0.0.1")));
  // Neither the address "x" nor the JSON "{" can be parsed, so reading this row as a device would
  // fail. has_device must still find it, as it asks for the row and not its contents. The row
  // takes the next id, device.id + 1.
  store.exec("INSERT INTO devices (name, address, ping_json, snmp_json, created_at) VALUES ('bad', 'x', '{', '{', 0);");
  EXPECT_EQ(ok(store::has_device(db, device.id)), true);
  EXPECT_EQ(ok(store::has_device(db, device.id + 1)), true);
  EXPECT_EQ(ok(store::has_device(db, device.id + 2)), false);
  ok(store::delete_device(db, device.id));
  EXPECT_EQ(ok(store::has_device(db, device.id)), false);
}

TEST(StoreDevices, DeletingADeviceIsAllOrNothing) {
  StoreDb store;
  auto& db = store.db();
  auto device = ok(store::insert_device(db, device_input("d", "10.0.0.1")));
  store::MapItemInput item;
  item.kind = store::MapItemKind::Device;
  item.device_id = device.id;
  ok(store::insert_map_item(db, 1, item));
  // SQLite triggers fire per affected row, so the item above and this open outage must exist for
  // the two triggers below to refuse anything.
  store.exec("INSERT INTO events (device_id, started_at) VALUES (1, 5);");
  // Each trigger makes a different part of the deletion fail: removing the items, or ending the
  // open outage. Wherever the failure falls, the work done before it has to be rolled back. Both
  // triggers are named keep, so one is dropped before the next is created.
  for (const char* refusal :
       {"CREATE TRIGGER keep BEFORE DELETE ON map_items BEGIN SELECT RAISE(ABORT, 'kept'); END;",
        "CREATE TRIGGER keep BEFORE UPDATE ON events BEGIN SELECT RAISE(ABORT, 'kept'); END;"}) {
    SCOPED_TRACE(refusal);
    store.exec(refusal);
    auto refused = store::delete_device(db, device.id);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "database: kept");
    // Device, item and open outage are all checked, since a partial rollback could lose just one
    // of them.
    EXPECT_EQ(ok(store::get_device(db, device.id)), device);
    EXPECT_EQ(ok(store::list_all_map_items(db)).size(), 1U);
    EXPECT_EQ(store.integer_of("SELECT COUNT(*) FROM events WHERE ended_at IS NULL"), 1);
    store.exec("DROP TRIGGER keep;");
  }
}

TEST(StoreMaps, InsertGetAndList) {
  StoreDb store;
  auto& db = store.db();
  auto input = map_input("Core", -2);
  input.source_id = "m-1";
  // No item 4 exists; like a device's parent, the start item is stored without a lookup.
  input.start_item_id = 4;
  input.locked = false;
  auto core = ok(store::insert_map(db, input));
  EXPECT_EQ(core, (store::Map{core.id, "Core", -2, "m-1", 4, false, false}));
  EXPECT_EQ(ok(store::get_map(db, core.id)), core);
  EXPECT_EQ(ok(store::get_map(db, core.id + 1)), std::nullopt);

  auto paused_input = map_input("b", 1);
  paused_input.paused = true;
  EXPECT_TRUE(ok(store::insert_map(db, paused_input)).paused);
  ok(store::insert_map(db, map_input("a", 1)));
  ok(store::insert_map(db, map_input("B", 1)));
  // Equal sort orders list by name in byte order: capitals first.
  EXPECT_EQ(names_of(ok(store::list_maps(db))), (std::vector<std::string>{"Core", "B", "a", "b"}));

  // The same source_id "m-1" causes the refusal; the name is merely repeated along with it.
  auto twice = store::insert_map(db, input);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().is_unique_violation());
}

// Unlike update_device, update_map ignores a source_id in its input, so "other" is dropped and
// "fixed" stays. An absent paused keeps the pause, and an absent start_item_id clears the stored
// 3.
TEST(StoreMaps, UpdateKeepsTheSourceIdAndAnAbsentPause) {
  StoreDb store;
  auto& db = store.db();
  auto input = map_input("old");
  input.source_id = "fixed";
  input.paused = true;
  input.start_item_id = 3;
  auto map = ok(store::insert_map(db, input));

  auto change = map_input("new", 7);
  change.source_id = "other";
  change.locked = false;
  EXPECT_EQ(ok(store::update_map(db, map.id, change)), true);
  EXPECT_EQ(ok(store::get_map(db, map.id)), (store::Map{map.id, "new", 7, "fixed", std::nullopt, false, true}));

  change.paused = false;
  EXPECT_EQ(ok(store::update_map(db, map.id, change)), true);
  EXPECT_FALSE(ok(store::get_map(db, map.id)).value().paused);
  // Writing the values a row holds still counts the row.
  EXPECT_EQ(ok(store::update_map(db, map.id, change)), true);
  EXPECT_EQ(ok(store::update_map(db, map.id + 1, change)), false);

  EXPECT_EQ(ok(store::set_map_paused(db, map.id, true)), true);
  EXPECT_TRUE(ok(store::get_map(db, map.id)).value().paused);
  EXPECT_EQ(ok(store::set_map_paused(db, map.id + 1, true)), false);
}

TEST(StoreMaps, DeletingAMapTakesItsItemsAndLinksAndUnhooksDoorsIntoIt) {
  StoreDb store;
  auto& db = store.db();
  auto doomed = ok(store::insert_map(db, map_input("doomed")));
  auto other = ok(store::insert_map(db, map_input("other")));
  store::MapItemInput item;
  item.kind = store::MapItemKind::Device;
  item.device_id = 1;
  auto a = ok(store::insert_map_item(db, doomed.id, item));
  auto b = ok(store::insert_map_item(db, doomed.id, item));
  ok(store::insert_link(db, doomed.id, store::LinkInput{a.id, b.id, "", false, 0, std::nullopt}));
  item.kind = store::MapItemKind::Submap;
  // The input is reused from the device items, so the device id has to be cleared before it
  // describes a door to another map.
  item.device_id.reset();
  item.submap_id = doomed.id;
  auto door = ok(store::insert_map_item(db, other.id, item));
  // A link from an item to itself is accepted. It sits on the other map, so it must outlive the
  // deletion along with the door.
  auto kept_link = ok(store::insert_link(db, other.id, store::LinkInput{door.id, door.id, "", false, 0, std::nullopt}));
  store.exec("INSERT INTO device_credentials (scope_kind, scope_id, kind, access, username, secret_enc, created_at, "
             "updated_at) VALUES ('map', 1, 'winbox', 'admin', 'u', X'01', 0, 0);");

  EXPECT_EQ(ok(store::delete_map(db, doomed.id)), true);
  EXPECT_EQ(ok(store::get_map(db, doomed.id)), std::nullopt);
  auto items = ok(store::list_all_map_items(db));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].id, door.id);
  // The door stays on its map but leads nowhere, so readers must expect a submap item without a
  // submap_id.
  EXPECT_EQ(items[0].submap_id, std::nullopt);
  EXPECT_EQ(ok(store::list_all_links(db)), (std::vector<store::Link>{kept_link}));
  // The credential scoped to the deleted map is still there, whereas delete_device removes those
  // scoped to its device.
  EXPECT_EQ(store.integer_of("SELECT COUNT(*) FROM device_credentials"), 1);
  EXPECT_EQ(ok(store::delete_map(db, doomed.id)), false);
}

TEST(StoreMaps, DeletingAMapIsAllOrNothing) {
  StoreDb store;
  auto& db = store.db();
  auto map = ok(store::insert_map(db, map_input("m")));
  store::MapItemInput item;
  ok(store::insert_map_item(db, map.id, item));
  // The refusal hits the maps row itself. The item must still be listed afterwards, so its removal
  // and that of the map have to share one transaction.
  store.exec("CREATE TRIGGER maps_keep BEFORE DELETE ON maps BEGIN SELECT RAISE(ABORT, 'kept'); END;");
  auto refused = store::delete_map(db, map.id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "database: kept");
  EXPECT_EQ(ok(store::list_map_items(db, map.id)).size(), 1u);
}

// Ids are read as 32-bit: a row that would get a larger id is refused whole
// rather than stored where no reader could take it.
TEST(StoreInputs, InsertsRefuseAnIdPast32BitsAndKeepNothing) {
  StoreDb store;
  auto& db = store.db();
  for (const char* table : {"devices", "maps", "map_items", "links", "users"}) {
    // sqlite_sequence holds the last id given out per AUTOINCREMENT table, and the next insert
    // takes one more. 4294967295 is the largest unsigned 32-bit value, so the next id is
    // 4294967296, the first that does not fit.
    store.exec(std::string("INSERT INTO sqlite_sequence (name, seq) VALUES ('") + table + "', 4294967295);");
  }
  // The message of a refused insert, or nothing when it went through.
  auto refusal = [](const auto& inserted) -> std::string { return inserted ? "inserted" : inserted.error().message(); };
  store::MapItemInput item;
  // A braced list is evaluated in order, so all five inserts have run before the first check
  // below.
  const std::pair<const char*, std::string> inserts[] = {
      {"devices", refusal(store::insert_device(db, device_input("d", "10.0.0.1")))},
      {"maps", refusal(store::insert_map(db, map_input("m")))},
      {"map_items", refusal(store::insert_map_item(db, 1, item))},
      {"links", refusal(store::insert_link(db, 1, store::LinkInput{}))},
      {"users", refusal(store::auth::insert_user(db, "u", "admin", std::nullopt))},
  };
  for (const auto& [table, message] : inserts) {
    SCOPED_TRACE(table);
    EXPECT_EQ(message, "database: row id 4294967296 does not fit 32 bits");
    EXPECT_EQ(store.integer_of(std::string("SELECT COUNT(*) FROM ") + table), 0);
    // The counter must be back at 4294967295 too. Had the refused row been deleted rather than
    // rolled back, the sequence would stay at 4294967296.
    EXPECT_EQ(store.integer_of(std::string("SELECT seq FROM sqlite_sequence WHERE name = '") + table + "'"), 4294967295);
  }
  EXPECT_EQ(ok(store::list_devices(db)), std::vector<store::Device>{});
}
