// A map's pause reaches the engine: the devices it holds stop being pinged and
// are pinged again once it is resumed; the devices' own flags stay as they were.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "api_calls.h"
#include "daemon_server.h"
#include "icmp_rights.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using pelmo_test::api_call;
using pelmo_test::DaemonServer;
using pelmo_test::eventually;
using pelmo_test::status_of;

// Runs a daemon with two devices on loopback addresses, one on each of two maps, and uses the sent
// counter of each device to tell whether pinging goes on. The counter reads as 0 while a device
// has no status, so a wait for a minimum keeps waiting instead of failing. The test needs both
// counters moving first, then pauses the outer map, compares two readings across a quiet stretch,
// and resumes. Ids 1 and 2 are written out because the fresh daemon numbers maps and devices in
// order of creation.
std::uint64_t sent_to(DaemonServer& daemon, int id) {
  auto status = status_of(daemon, id);
  return status ? (*status)["sent"].get<std::uint64_t>() : 0;
}

TEST(ApiMapsEngine, APausedMapHoldsItsDevicesOutOfPolling) {
  if (auto why = pelmo_test::icmp_unavailable()) GTEST_SKIP() << *why;
  DaemonServer daemon;
  ASSERT_EQ(api_call(daemon, "POST", "/api/maps", R"({"name":"site"})").status, 201);
  ASSERT_EQ(api_call(daemon, "POST", "/api/maps", R"({"name":"rack","sort_order":1000})").status, 201);
  const std::string ping = R"("ping":{"enabled":true,"interval_ms":100,"timeout_ms":500,"down_after":3,"up_after":1})";
  ASSERT_EQ(api_call(daemon, "POST", "/api/devices",
                     R"({"name":"a","address":"127.0.0.4",)" + ping + R"(,"place":{"map_id":1,"x":0,"y":0}})")
                .status,
            201);
  ASSERT_EQ(api_call(daemon, "POST", "/api/devices",
                     R"({"name":"b","address":"127.0.0.5",)" + ping + R"(,"place":{"map_id":2,"x":0,"y":0}})")
                .status,
            201);
  // This item is what puts map 2 under map 1; without it the pause of map 1 would not reach device
  // 2.
  ASSERT_EQ(api_call(daemon, "POST", "/api/maps/1/items", R"({"kind":"submap","submap_id":2,"x":5,"y":0})").status,
            201);
  // Both counters must have moved before the pause, or their standing still later would prove
  // nothing.
  bool pinged = eventually([&] { return sent_to(daemon, 1) >= 3 && sent_to(daemon, 2) >= 3; });
  ASSERT_TRUE(pinged);

  // Pausing the site holds its own device and the rack's, which lies under it as a group.
  ASSERT_EQ(api_call(daemon, "PUT", "/api/maps/1/paused", R"({"paused":true})").status, 204);
  json maps = json::parse(api_call(daemon, "GET", "/api/maps").body);
  EXPECT_EQ(maps[1]["name"], "rack");
  EXPECT_EQ(maps[1]["paused"], false);
  EXPECT_EQ(maps[1]["paused_effective"], true);
  for (int id : {1, 2}) {
    EXPECT_TRUE(eventually([&] {
      auto s = status_of(daemon, id);
      return s && (*s)["paused"] == true;
    })) << id;
    EXPECT_EQ(json::parse(api_call(daemon, "GET", "/api/devices/" + std::to_string(id)).body)["paused"], false);
  }
  // Read only after both statuses show the pause, so a ping sent while it was taking hold is not
  // counted against it.
  const auto a_sent = sent_to(daemon, 1);
  const auto b_sent = sent_to(daemon, 2);
  std::this_thread::sleep_for(1500ms);  // fifteen ping intervals
  EXPECT_EQ(sent_to(daemon, 1), a_sent);
  EXPECT_EQ(sent_to(daemon, 2), b_sent);

  ASSERT_EQ(api_call(daemon, "PUT", "/api/maps/1/paused", R"({"paused":false})").status, 204);
  EXPECT_EQ(json::parse(api_call(daemon, "GET", "/api/maps").body)[1]["paused_effective"], false);
  EXPECT_TRUE(eventually([&] { return sent_to(daemon, 1) > a_sent && sent_to(daemon, 2) > b_sent; }));
}

}  // namespace
