#include <gtest/gtest.h>

#include "store/devices_maps.h"
#include "store/items_links.h"
#include "store_db.h"

namespace store = pelmo_core::store;
using pelmo_test::ok;
using pelmo_test::StoreDb;

namespace {

store::MapInput map_input(std::string name, std::int32_t sort_order = 0) {
  store::MapInput input;
  input.name = std::move(name);
  input.sort_order = sort_order;
  input.locked = true;
  return input;
}

std::vector<std::string> names_of(const std::vector<store::Map>& maps) {
  std::vector<std::string> names;
  for (const auto& m : maps) names.push_back(m.name);
  return names;
}

}  // namespace

TEST(StoreMaps, InsertGetAndList) {
  StoreDb store;
  auto& db = store.db();
  auto input = map_input("Core", -2);
  input.source_id = "m-1";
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

  auto twice = store::insert_map(db, input);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().is_unique_violation());
}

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
  item.device_id.reset();
  item.submap_id = doomed.id;
  auto door = ok(store::insert_map_item(db, other.id, item));
  auto kept_link = ok(store::insert_link(db, other.id, store::LinkInput{door.id, door.id, "", false, 0, std::nullopt}));
  store.exec("INSERT INTO device_credentials (scope_kind, scope_id, kind, access, username, secret_enc, created_at, "
             "updated_at) VALUES ('map', 1, 'winbox', 'admin', 'u', X'01', 0, 0);");

  EXPECT_EQ(ok(store::delete_map(db, doomed.id)), true);
  EXPECT_EQ(ok(store::get_map(db, doomed.id)), std::nullopt);
  auto items = ok(store::list_all_map_items(db));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].id, door.id);
  EXPECT_EQ(items[0].submap_id, std::nullopt);
  EXPECT_EQ(ok(store::list_all_links(db)), (std::vector<store::Link>{kept_link}));
  EXPECT_EQ(store.integer_of("SELECT COUNT(*) FROM device_credentials"), 1);
  EXPECT_EQ(ok(store::delete_map(db, doomed.id)), false);
}

TEST(StoreMaps, DeletingAMapIsAllOrNothing) {
  StoreDb store;
  auto& db = store.db();
  auto map = ok(store::insert_map(db, map_input("m")));
  store::MapItemInput item;
  ok(store::insert_map_item(db, map.id, item));
  store.exec("CREATE TRIGGER maps_keep BEFORE DELETE ON maps BEGIN SELECT RAISE(ABORT, 'kept'); END;");
  auto refused = store::delete_map(db, map.id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "database: kept");
  EXPECT_EQ(ok(store::list_map_items(db, map.id)).size(), 1u);
}
