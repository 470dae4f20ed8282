// The map routes on the real daemon: the list with its counts and effective
// pause, creation, the read with items, links and sweep order, update, delete
// with what hangs on the map, pause, and each refusal.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "api_calls.h"
#include "daemon_server.h"
#include "log_capture.h"
#include "order/sweep_order.h"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using pelmo_test::api_call;
using pelmo_test::DaemonServer;
using pelmo_test::HttpAnswer;
using pelmo_test::keys_of;

// Drives the map routes of a real daemon over HTTP and checks the answers together with the change
// messages that subscribers get. The helpers build request bodies and hand back the ids from the
// answers, so later calls can refer to maps, items and devices made before. Each test starts its
// own daemon, so an id written out as 1 or 2 follows from the order of creation within that test.
// Where messages are checked, the drained queue is compared with the exact text below, which
// announces a change of maps and not of devices.
const std::string kMapsChanged = R"({"devices":false,"maps":true,"type":"changed"})";

// A status other than 201 records a failure but does not stop the test: the caller gets id 0 and
// runs on. The body is parsed only after a 201, since a refusal need not be JSON.
int created_id(DaemonServer& daemon, const std::string& target, const std::string& body) {
  HttpAnswer a = api_call(daemon, "POST", target, body);
  EXPECT_EQ(a.status, 201) << target << " " << body << " -> " << a.body;
  return a.status == 201 ? json::parse(a.body)["id"].get<int>() : 0;
}

int add_map(DaemonServer& daemon, const std::string& body) { return created_id(daemon, "/api/maps", body); }

int add_item(DaemonServer& daemon, int map, const std::string& body) {
  return created_id(daemon, "/api/maps/" + std::to_string(map) + "/items", body);
}

// The devices are created paused and share one address, so only the name tells them apart; these
// tests look at maps, not at pings.
int add_device(DaemonServer& daemon, const std::string& name) {
  return created_id(daemon, "/api/devices", R"({"name":")" + name + R"(","address":"127.0.0.1","paused":true})");
}

// std::to_string writes six decimals, so 10 goes out as 10.000000. Coordinates finer than a
// millionth would be lost here.
std::string device_item(int device, double x, double y) {
  return R"({"kind":"device","device_id":)" + std::to_string(device) + R"(,"x":)" + std::to_string(x) +
         R"(,"y":)" + std::to_string(y) + "}";
}

// The ends are item ids, not device ids, and both items belong on the given map. The new link's id
// is dropped, but created_id still checks for the 201.
void link(DaemonServer& daemon, int map, int from, int to, bool backup = false) {
  created_id(daemon, "/api/maps/" + std::to_string(map) + "/links",
             R"({"from_item_id":)" + std::to_string(from) + R"(,"to_item_id":)" + std::to_string(to) +
                 R"(,"backup":)" + (backup ? "true" : "false") + "}");
}

// After a failed read the caller gets a null value, whose size is 0, so the checks that follow
// fail on their own instead of the parser throwing on an error text.
json get_json(DaemonServer& daemon, const std::string& target) {
  HttpAnswer a = api_call(daemon, "GET", target);
  EXPECT_EQ(a.status, 200) << target << " -> " << a.body;
  return a.status == 200 ? json::parse(a.body) : json();
}

TEST(ApiMaps, AnEmptyStoreListsNoMaps) {
  DaemonServer daemon;
  HttpAnswer a = api_call(daemon, "GET", "/api/maps");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "[]");
  EXPECT_EQ(*a.header("content-type"), "application/json");
}

TEST(ApiMaps, CreationAnswersTheMapAndAppliesTheChange) {
  DaemonServer daemon;
  // Subscribed before the first creation, so its message is in the queue when it is drained below.
  auto rx = daemon.state().events.subscribe();
  HttpAnswer a = api_call(daemon, "POST", "/api/maps", R"({"name":" core ","sort_order":-5,"source_id":"s1"})");
  ASSERT_EQ(a.status, 201) << a.body;
  // Comparing the raw text also fixes the order of the keys. The blanks around the name are kept,
  // and the two fields left out of the body come back as locked true and paused false.
  EXPECT_EQ(a.body,
            R"({"id":1,"name":" core ","sort_order":-5,"source_id":"s1","start_item_id":null,"locked":true,)"
            R"("paused":false})");
  EXPECT_EQ(pelmo_test::take_messages(rx), std::vector<std::string>{kMapsChanged});

  // Item 9 does not exist, yet the start item is stored as given: creation does not check it.
  HttpAnswer open = api_call(daemon, "POST", "/api/maps", R"({"name":"b","locked":false,"paused":true,"start_item_id":9})");
  EXPECT_EQ(open.body, R"({"id":2,"name":"b","sort_order":0,"source_id":null,"start_item_id":9,"locked":false,)"
                       R"("paused":true})");
  EXPECT_EQ(pelmo_test::take_messages(rx), std::vector<std::string>{kMapsChanged});

  // Refusals store nothing and send nothing.
  HttpAnswer blank = api_call(daemon, "POST", "/api/maps", R"({"name":"   "})");
  // Three blanks count as no name, although blanks around a real name were kept above.
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.body, R"({"error":"name is required"})");
  // The source id s1 already belongs to map 1. The refusal comes from the database, so only the
  // prefix of its message is compared, not the wording behind it.
  HttpAnswer taken = api_call(daemon, "POST", "/api/maps", R"({"name":"c","source_id":"s1"})");
  EXPECT_EQ(taken.status, 500);
  EXPECT_TRUE(json::parse(taken.body)["error"].get<std::string>().starts_with("database: ")) << taken.body;
  EXPECT_TRUE(pelmo_test::take_messages(rx).empty());
  EXPECT_EQ(get_json(daemon, "/api/maps").size(), 2U);
}

TEST(ApiMaps, TheListCountsItemsAndShowsTheEffectivePause) {
  DaemonServer daemon;
  // The maps are created in the order region, group, notes, while their sort orders 5, 1000 and 1
  // call for notes, region, group. The list can therefore not pass by giving creation order.
  const int region = add_map(daemon, R"({"name":"region","sort_order":5,"paused":true})");
  const int group = add_map(daemon, R"({"name":"group","sort_order":1000})");
  const int notes = add_map(daemon, R"({"name":"notes","sort_order":1})");
  const int dev = add_device(daemon, "d");
  add_item(daemon, region, device_item(dev, 0, 0));
  add_item(daemon, region, R"({"kind":"submap","submap_id":)" + std::to_string(group) + R"(,"x":1,"y":1})");
  add_item(daemon, notes, R"({"kind":"label","x":0,"y":0})");
  add_item(daemon, notes, R"({"kind":"label","x":1,"y":0})");

  // ordered_json keeps the keys as they were sent; plain json would sort them by name and the
  // order check below would mean nothing.
  ordered_json list = ordered_json::parse(api_call(daemon, "GET", "/api/maps").body);
  ASSERT_EQ(list.size(), 3U);
  EXPECT_EQ(keys_of(list[0]), (std::vector<std::string>{"id", "name", "sort_order", "source_id", "start_item_id",
                                                        "locked", "paused", "items", "devices", "paused_effective"}));
  // List order: sort_order, then name.
  EXPECT_EQ(list[0]["name"], "notes");
  // Labels count as items but not as devices: two labels give 2 and 0 here, while the region's
  // device and submap item give 2 and 1.
  EXPECT_EQ(list[0]["items"], 2);
  EXPECT_EQ(list[0]["devices"], 0);
  EXPECT_EQ(list[0]["paused_effective"], false);
  EXPECT_EQ(list[1]["name"], "region");
  EXPECT_EQ(list[1]["items"], 2);
  EXPECT_EQ(list[1]["devices"], 1);
  EXPECT_EQ(list[1]["paused_effective"], true);
  EXPECT_EQ(list[2]["name"], "group");
  // The group's own flag stays false; the effective pause comes from the region, which holds it
  // through a submap item.
  EXPECT_EQ(list[2]["paused"], false);
  EXPECT_EQ(list[2]["paused_effective"], true);
}

TEST(ApiMaps, ReadingAMapGivesItsItemsLinksAndSweepOrder) {
  DaemonServer daemon;
  const int site = add_map(daemon, R"({"name":"site"})");
  const int rack = add_map(daemon, R"({"name":"rack","sort_order":1000})");
  const int a = add_device(daemon, "a");
  const int b = add_device(daemon, "b");
  const int d = add_device(daemon, "d");
  const int e = add_device(daemon, "e");
  const int ia = add_item(daemon, site, device_item(a, 0, 0));
  const int ib = add_item(daemon, site, device_item(b, 10, 0));
  // The label carries no device, but links may run through it, so it adds a hop to whatever lies
  // behind it.
  const int note = add_item(daemon, site, R"({"kind":"label","label":"relay","x":5,"y":5})");
  const int door = add_item(daemon, site, R"({"kind":"submap","submap_id":)" + std::to_string(rack) + R"(,"x":20,"y":0})");
  // Left without a link on purpose, so that no path from the start item leads to it.
  const int id_ = add_item(daemon, site, device_item(d, 100, 0));
  const int ie = add_item(daemon, rack, device_item(e, 0, 0));
  // a reaches b only over a backup link; a reaches the door through the label.
  link(daemon, site, ia, ib, true);
  link(daemon, site, ia, note);
  link(daemon, site, note, door);
  // The start item can be named only now, because its id is not known until the item has been
  // created. Hops are counted from it.
  ASSERT_EQ(api_call(daemon, "PUT", "/api/maps/1", R"({"name":"site","start_item_id":)" + std::to_string(ia) + "}").status,
            204);

  ordered_json read = ordered_json::parse(api_call(daemon, "GET", "/api/maps/1").body);
  EXPECT_EQ(keys_of(read), (std::vector<std::string>{"id", "name", "sort_order", "source_id", "start_item_id", "locked",
                                                     "paused", "items", "links", "order"}));
  EXPECT_EQ(read["start_item_id"], ia);
  // Five items but only four rows of order: the label gets no row of its own, and the door gets
  // one for the device inside the rack.
  ASSERT_EQ(read["items"].size(), 5U);
  EXPECT_EQ(read["items"][3]["kind"], "submap");
  ASSERT_EQ(read["links"].size(), 3U);
  EXPECT_EQ(read["links"][0]["backup"], true);
  ASSERT_EQ(read["order"].size(), 4U);
  EXPECT_EQ(keys_of(read["order"][0]), (std::vector<std::string>{"item_id", "device_id", "rank", "phase", "hops"}));

  // Primary links of a pass come first, the rack's device sits at its door, the
  // unreached device last; phases spread over the interval from the map's offset.
  struct Row {
    int item, device;
    std::optional<int> hops;
  };
  // The door's row pairs the item on this map with device e of the rack, at 2 hops: a to label,
  // label to door. Device b is only 1 hop away but ranks after it, because its link is a backup.
  // Device d has no path, so its hops are null.
  const std::vector<Row> want = {{ia, a, 0}, {door, e, 2}, {ib, b, 1}, {id_, d, std::nullopt}};
  // The offset depends on the map's id alone, so the test takes it from the daemon's own function
  // instead of writing a number down.
  const float offset = pelmod::order::phase_offset(static_cast<std::uint32_t>(site));
  for (std::size_t r = 0; r < want.size(); ++r) {
    const auto& row = read["order"][r];
    EXPECT_EQ(row["item_id"], want[r].item) << r;
    EXPECT_EQ(row["device_id"], want[r].device) << r;
    EXPECT_EQ(row["rank"], r);
    if (want[r].hops) {
      EXPECT_EQ(row["hops"], *want[r].hops) << r;
    } else {
      EXPECT_TRUE(row["hops"].is_null()) << r;
    }
    // With four rows the phases lie a quarter apart and wrap at 1. Were the offset 0.6, ranks 0 to
    // 3 would get 0.6, 0.85, 0.1 and 0.35. The sum is done in float, as the answer is read, and
    // compared with a tolerance for rounding.
    EXPECT_FLOAT_EQ(row["phase"].get<float>(), std::fmod(static_cast<float>(r) / 4.0F + offset, 1.0F)) << r;
  }

  // The rack's own order: its one device, with the phase the site fixed.
  json inner = get_json(daemon, "/api/maps/" + std::to_string(rack))["order"];
  ASSERT_EQ(inner.size(), 1U);
  // Read from inside, the row names the rack's own item instead of the door, and hops start again
  // at 0. Only the phase is shared with row 1 of the site, so the device has one place in time
  // whichever map is read.
  EXPECT_EQ(inner[0]["item_id"], ie);
  EXPECT_EQ(inner[0]["hops"], 0);
  EXPECT_FLOAT_EQ(inner[0]["phase"].get<float>(), read["order"][1]["phase"].get<float>());

  HttpAnswer missing = api_call(daemon, "GET", "/api/maps/9");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":"no map 9"})");
}

TEST(ApiMaps, UpdateSetsTheBodyAndKeepsSourceAndPause) {
  DaemonServer daemon;
  // Every field is set to something other than its default, so the update below shows which ones
  // are reset and which are kept.
  add_map(daemon, R"({"name":"m","sort_order":3,"source_id":"src","start_item_id":4,"locked":false,"paused":true})");
  auto rx = daemon.state().events.subscribe();
  // Fields missing from the body go back to their defaults: sort order 3 becomes 0, start item 4
  // becomes null, locked becomes true. The source id is ignored even though it is sent, and the
  // pause stays because it is not sent. An empty name, refused at creation, is accepted here.
  HttpAnswer a = api_call(daemon, "PUT", "/api/maps/1", R"({"name":"","source_id":"other"})");
  EXPECT_EQ(a.status, 204);
  EXPECT_EQ(a.body, "");
  EXPECT_EQ(pelmo_test::take_messages(rx), std::vector<std::string>{kMapsChanged});
  json map = get_json(daemon, "/api/maps/1");
  EXPECT_EQ(map["name"], "");
  EXPECT_EQ(map["sort_order"], 0);
  EXPECT_EQ(map["source_id"], "src");
  EXPECT_TRUE(map["start_item_id"].is_null());
  EXPECT_EQ(map["locked"], true);
  EXPECT_EQ(map["paused"], true);
  // The pause is kept only when the body leaves it out; a value that is sent does apply.
  EXPECT_EQ(api_call(daemon, "PUT", "/api/maps/1", R"({"name":"m","paused":false})").status, 204);
  EXPECT_EQ(get_json(daemon, "/api/maps/1")["paused"], false);

  HttpAnswer missing = api_call(daemon, "PUT", "/api/maps/5", R"({"name":"x"})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":"no map 5"})");
}

TEST(ApiMaps, DeleteTakesItemsAndLinksAndLeavesDoorsOfOtherMapsWithoutTarget) {
  DaemonServer daemon;
  // A chain of three maps: outer holds a door to inner, and inner holds a door to deeper. Deleting
  // the middle one tests both directions, the door that leads to it and the door that leads on
  // from it.
  const int outer = add_map(daemon, R"({"name":"outer"})");
  const int inner = add_map(daemon, R"({"name":"inner","sort_order":1000})");
  const int deeper = add_map(daemon, R"({"name":"deeper","sort_order":1001})");
  const int dev = add_device(daemon, "d");
  const int door = add_item(daemon, outer, R"({"kind":"submap","submap_id":)" + std::to_string(inner) + R"(,"x":0,"y":0})");
  const int a = add_item(daemon, inner, device_item(dev, 0, 0));
  const int b = add_item(daemon, inner, R"({"kind":"submap","submap_id":)" + std::to_string(deeper) + R"(,"x":1,"y":0})");
  link(daemon, inner, a, b);

  auto rx = daemon.state().events.subscribe();
  EXPECT_EQ(api_call(daemon, "DELETE", "/api/maps/2").status, 204);
  EXPECT_EQ(pelmo_test::take_messages(rx), std::vector<std::string>{kMapsChanged});
  EXPECT_EQ(get_json(daemon, "/api/links"), json::array());
  json items = get_json(daemon, "/api/map-items");
  // Of three items only the outer map's door is left, with its target set to null. The two items
  // of the deleted map went with it, and so did the link between them.
  ASSERT_EQ(items.size(), 1U);
  EXPECT_EQ(items[0]["id"], door);
  EXPECT_TRUE(items[0]["submap_id"].is_null());
  // Outer and deeper remain: deleting a map does not delete the maps its doors lead to, nor the
  // device that was placed on it.
  EXPECT_EQ(get_json(daemon, "/api/maps").size(), 2U);
  EXPECT_EQ(get_json(daemon, "/api/devices").size(), 1U);

  HttpAnswer again = api_call(daemon, "DELETE", "/api/maps/2");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, R"({"error":"no map 2"})");
  // The queue was emptied after the first delete, so a message here could only come from the
  // refused one.
  EXPECT_TRUE(pelmo_test::take_messages(rx).empty());
  EXPECT_EQ(get_json(daemon, "/api/maps/" + std::to_string(outer))["items"].size(), 1U);
}

TEST(ApiMaps, PauseIsLoggedAndAppliedEvenWhenUnchanged) {
  DaemonServer daemon;
  pelmo_test::LogCapture log("pelmod::api", spdlog::level::info);
  add_map(daemon, R"({"name":"m"})");
  // Subscribed after the map was created, so the three messages below belong to the three pause
  // calls alone.
  auto rx = daemon.state().events.subscribe();
  EXPECT_EQ(api_call(daemon, "PUT", "/api/maps/1/paused", R"({"paused":true})").status, 204);
  // The array form gives the fields by position, so this means paused true once more. The flag
  // does not change, yet the call is logged and announced like the first.
  EXPECT_EQ(api_call(daemon, "PUT", "/api/maps/1/paused", "[true]").status, 204);
  EXPECT_EQ(api_call(daemon, "PUT", "/api/maps/1/paused", R"({"paused":false})").status, 204);
  EXPECT_EQ(pelmo_test::take_messages(rx), (std::vector<std::string>{kMapsChanged, kMapsChanged, kMapsChanged}));
  EXPECT_EQ(log.messages(spdlog::level::info),
            (std::vector<std::string>{"map 1: polling paused", "map 1: polling paused", "map 1: polling resumed"}));
  HttpAnswer missing = api_call(daemon, "PUT", "/api/maps/4/paused", R"({"paused":true})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":"no map 4"})");
}

TEST(ApiMaps, RequestRecordsAreReadByTheCommonRules) {
  DaemonServer daemon;
  add_map(daemon, R"({"name":"m"})");
  // Refusals for a body that is valid JSON but does not fit the record begin with this text and
  // carry status 422; broken JSON gets 400 and a text of its own.
  const std::string misfit = "Failed to deserialize the JSON body into the target type: ";
  struct Case {
    std::string method, target, body;
    int status;
    std::string starts;
  };
  // The number 2147483648 is one more than a signed 32-bit integer can hold. A null for locked is
  // refused although the field may be left out. The six elements named for an empty array are
  // name, sort_order, source_id, start_item_id, locked and paused. Answers are matched by their
  // beginning, so a case may leave off the rest of the message.
  const std::vector<Case> cases = {
      {"POST", "/api/maps", "{}", 422, misfit + "missing field `name`"},
      {"POST", "/api/maps", R"({"name":"a","sort_order":2147483648})", 422,
       misfit + "invalid value: integer `2147483648`, expected i32"},
      {"POST", "/api/maps", R"({"name":"a","locked":null})", 422, misfit + "invalid type: null, expected a boolean"},
      {"POST", "/api/maps", R"({"name":"a","name":"b"})", 422, misfit + "duplicate field `name`"},
      {"POST", "/api/maps", "[]", 422, misfit + "invalid length 0, expected struct MapInput with 6 elements"},
      {"PUT", "/api/maps/1/paused", "{}", 422, misfit + "missing field `paused`"},
      {"PUT", "/api/maps/1/paused", "[]", 422, misfit + "invalid length 0, expected struct Paused with 1 element"},
      {"PUT", "/api/maps/x", R"({"name":"a"})", 400, "Invalid URL: Cannot parse `id` with value `x` to a `u32`"},
      {"POST", "/api/maps", R"({"name":"a")", 400, "Failed to parse the request body as JSON: "},
  };
  for (const Case& c : cases) {
    HttpAnswer a = api_call(daemon, c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.body << " -> " << a.body;
    EXPECT_TRUE(a.body.starts_with(c.starts)) << c.body << "\n got: " << a.body << "\n want: " << c.starts;
  }
  // A body of only a name, as an array too.
  EXPECT_EQ(api_call(daemon, "POST", "/api/maps", R"(["n",-5])").body,
            R"({"id":2,"name":"n","sort_order":-5,"source_id":null,"start_item_id":null,"locked":true,"paused":false})");
  EXPECT_EQ(get_json(daemon, "/api/maps").size(), 2U);
}

TEST(ApiMaps, TheRoutesAndTheirMethods) {
  DaemonServer daemon;
  // Neither the map nor the item exists, and the answer is still 405: the method is settled before
  // anything is looked up. The Allow text is compared exactly, so its order counts too.
  HttpAnswer wrong = api_call(daemon, "GET", "/api/maps/1/items/2");
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(*wrong.header("allow"), "DELETE,PUT");
  EXPECT_EQ(*api_call(daemon, "POST", "/api/maps/1").header("allow"), "GET,HEAD,PUT,DELETE");
  EXPECT_EQ(*api_call(daemon, "GET", "/api/maps/1/links/2").header("allow"), "DELETE,PUT");
  EXPECT_EQ(*api_call(daemon, "GET", "/api/maps/1/paused").header("allow"), "PUT");
  EXPECT_EQ(*api_call(daemon, "POST", "/api/ui-settings").header("allow"), "GET,HEAD,PUT");
  HttpAnswer head = api_call(daemon, "HEAD", "/api/maps");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  HttpAnswer bad = api_call(daemon, "DELETE", "/api/maps/1/links/x");
  EXPECT_EQ(bad.status, 400);
  // The index counts from zero, so 1 is the link id, the second value in the path. Routes with a
  // single value name it instead, as in the case with maps/x above.
  EXPECT_EQ(bad.body, "Invalid URL: Cannot parse value at index 1 with value `x` to a `u32`");
}

TEST(ApiMaps, ViewersReadAndAdministratorsWrite) {
  DaemonServer daemon({.accounts = true});
  const pelmo_test::HeaderList admin = {{"Authorization", "Bearer " + pelmo_test::token_for(daemon, "ann", "admin")}};
  const pelmo_test::HeaderList viewer = {{"Authorization", "Bearer " + pelmo_test::token_for(daemon, "vic", "viewer")}};
  // Without this map the viewer's read of map 1 would give 404 and say nothing about the role.
  ASSERT_EQ(api_call(daemon, "POST", "/api/maps", R"({"name":"m"})", admin).status, 201);
  for (const char* target : {"/api/maps", "/api/maps/1", "/api/map-items", "/api/links", "/api/ui-settings"}) {
    EXPECT_EQ(api_call(daemon, "GET", target, "", viewer).status, 200) << target;
  }
  struct Write {
    std::string method, target, body;
  };
  // Items 1 and 2 of the link body do not exist, so a 403 there shows that the role is checked
  // before the items are looked up.
  const std::vector<Write> writes = {
      {"POST", "/api/maps", R"({"name":"v"})"},
      {"PUT", "/api/maps/1", R"({"name":"v"})"},
      {"PUT", "/api/maps/1/paused", R"({"paused":true})"},
      {"POST", "/api/maps/1/items", R"({"kind":"label","x":0,"y":0})"},
      {"POST", "/api/maps/1/links", R"({"from_item_id":1,"to_item_id":2})"},
      {"PUT", "/api/ui-settings", R"({"regions_label":"v"})"},
      {"DELETE", "/api/maps/1", ""},
  };
  for (const Write& w : writes) {
    EXPECT_EQ(api_call(daemon, w.method, w.target, w.body, viewer).status, 403) << w.method << " " << w.target;
  }
  // The status alone would not show that a refused write had no effect, so the map is read back:
  // old name, not paused, no items, and still there after the refused delete.
  json map = json::parse(api_call(daemon, "GET", "/api/maps/1", "", admin).body);
  EXPECT_EQ(map["name"], "m");
  EXPECT_EQ(map["paused"], false);
  EXPECT_EQ(map["items"], json::array());
}

}  // namespace
