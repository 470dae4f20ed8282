// The device list and a map read are kept between requests on the real
// daemon: a write to the store by any path, and new sweep orders, show in the
// very next answer, while nothing changed gives the same bytes.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "api_calls.h"
#include "daemon_server.h"
#include "state/change_applier.h"
#include "store/devices_maps.h"
#include "store/items_links.h"

namespace {

namespace store = pelmo_core::store;
using nlohmann::json;
using pelmo_test::api_call;
using pelmo_test::DaemonServer;

store::Device stored_device(DaemonServer& daemon, std::string name) {
  auto db = daemon.state().store->lock();
  store::DeviceInput input;
  input.name = std::move(name);
  input.address = "127.0.0.1";
  input.paused = true;
  auto device = store::insert_device(**db, input);
  EXPECT_TRUE(device);
  return device.value_or(store::Device{});
}

TEST(AnswerKeeping, TheDeviceListFollowsEveryStoreWrite) {
  DaemonServer daemon;
  ASSERT_EQ(api_call(daemon, "POST", "/api/devices", R"({"name":"a","address":"127.0.0.1","paused":true})").status,
            201);
  const std::string first = api_call(daemon, "GET", "/api/devices").body;
  EXPECT_EQ(api_call(daemon, "GET", "/api/devices").body, first);
  EXPECT_EQ(json::parse(first).size(), 1u);

  // Written past the API: no change step runs, and yet the next list has it.
  const store::Device b = stored_device(daemon, "b");
  auto listed = json::parse(api_call(daemon, "GET", "/api/devices").body);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1]["name"], "b");

  {
    auto db = daemon.state().store->lock();
    ASSERT_TRUE((*db)->execute_batch("UPDATE devices SET notes = 'moved' WHERE id = " + std::to_string(b.id)));
  }
  listed = json::parse(api_call(daemon, "GET", "/api/devices").body);
  EXPECT_EQ(listed[1]["notes"], "moved");
  // HEAD has the length of the kept answer.
  auto head = api_call(daemon, "HEAD", "/api/devices");
  EXPECT_EQ(*head.header("content-length"), std::to_string(api_call(daemon, "GET", "/api/devices").body.size()));
}

TEST(AnswerKeeping, AMapReadFollowsItsItemsAndTheSweepOrder) {
  DaemonServer daemon;
  store::Id32 map_id = 0;
  const store::Device device = stored_device(daemon, "d");
  {
    auto db = daemon.state().store->lock();
    store::MapInput input;
    input.name = "core";
    auto map = store::insert_map(**db, input);
    ASSERT_TRUE(map);
    map_id = map->id;
  }
  pelmod::server::apply_changes(daemon.state(), false, true);
  const std::string target = "/api/maps/" + std::to_string(map_id);
  auto read = json::parse(api_call(daemon, "GET", target).body);
  EXPECT_TRUE(read["items"].empty());
  EXPECT_TRUE(read["order"].empty());

  {
    auto db = daemon.state().store->lock();
    store::MapItemInput item;
    item.kind = store::MapItemKind::Device;
    item.device_id = device.id;
    ASSERT_TRUE(store::insert_map_item(**db, map_id, item));
  }
  // The item shows at once; its place in the sweep order once the change step has run.
  read = json::parse(api_call(daemon, "GET", target).body);
  ASSERT_EQ(read["items"].size(), 1u);
  EXPECT_TRUE(read["order"].empty());
  pelmod::server::apply_changes(daemon.state(), false, true);
  read = json::parse(api_call(daemon, "GET", target).body);
  ASSERT_EQ(read["order"].size(), 1u);
  EXPECT_EQ(read["order"][0]["device_id"], device.id);
}

}  // namespace
