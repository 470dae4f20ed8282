// The map item routes on the real daemon: adding each kind with its checks,
// restyling (the colour rule, the label cut, font clamps, label lines), moving,
// deleting with the links that touch the item, and each refusal.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "api_calls.h"
#include "daemon_server.h"

namespace {

using nlohmann::json;
using pelmo_test::api_call;
using pelmo_test::DaemonServer;
using pelmo_test::HttpAnswer;

// The event expected once for each accepted change. It is compared as text, so key order and
// spacing are part of the check.
const std::string kItemsChanged = R"({"devices":false,"maps":true,"type":"changed"})";
// One answer for adding and restyling alike, whatever is wrong with the colour text.
const std::string kBadColour = R"({"error":"a colour is a palette name such as blue or amber"})";

// One request with its expected outcome. The tests list these in tables and hand them to
// `expect_cases`.
struct Case {
  std::string method, target, body;
  int status;
  std::string answer;  // the whole body, or its beginning when it ends in "…"
};

// Sends the requests in table order to the same daemon, so a row sees what earlier rows stored.
// Mismatches are recorded with `EXPECT`, so the remaining rows still run and their ids keep
// matching.
void expect_cases(DaemonServer& daemon, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    HttpAnswer a = api_call(daemon, c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target << " " << c.body << " -> " << a.body;
    if (c.answer.ends_with("…")) {
      // The mark "…" takes three bytes in UTF-8, hence the 3 cut off before the beginnings are
      // compared.
      EXPECT_TRUE(a.body.starts_with(c.answer.substr(0, c.answer.size() - 3))) << c.body << " -> " << a.body;
    } else {
      EXPECT_EQ(a.body, c.answer) << c.method << " " << c.target << " " << c.body;
    }
  }
}

// The route takes no map id, so this lists the items of all maps; tests that use one item pick it
// by its place in the list.
json items_of(DaemonServer& daemon) { return json::parse(api_call(daemon, "GET", "/api/map-items").body); }

class ApiMapItems : public ::testing::Test {
 protected:
  // Gives maps 1 and 2, both empty. The second serves as a group target and as the wrong map in a
  // path.
  void SetUp() override {
    ASSERT_EQ(api_call(daemon, "POST", "/api/maps", R"({"name":"one"})").status, 201);
    ASSERT_EQ(api_call(daemon, "POST", "/api/maps", R"({"name":"two"})").status, 201);
  }
  DaemonServer daemon;
};

TEST_F(ApiMapItems, EachKindIsAddedInItsExactForm) {
  auto rx = daemon.state().events.subscribe();
  // Ids run on from row to row, 1 to 5, so a row put in the middle shifts the ones after it. The
  // first row shows the defaults: font 11, two lines, no colour. Positions come back as decimals,
  // 1 as `1.0`. A device item without a `device_id` is accepted as well, and only the start of its
  // answer is compared.
  expect_cases(daemon, {
      {"POST", "/api/maps/1/items", R"({"kind":"label","x":1,"y":2})", 201,
       R"({"id":1,"map_id":1,"kind":"label","device_id":null,"submap_id":null,"label":"","x":1.0,"y":2.0,)"
       R"("font_px":11,"lines":2,"source_id":null,"color":""})"},
      {"POST", "/api/maps/1/items", R"({"kind":"label","label":"Note","font_px":12,"lines":1,"color":"amber","x":0,"y":0})",
       201,
       R"({"id":2,"map_id":1,"kind":"label","device_id":null,"submap_id":null,"label":"Note","x":0.0,"y":0.0,)"
       R"("font_px":12,"lines":1,"source_id":null,"color":"amber"})"},
      // A device item is stored whether or not the device exists; font_px is stored unclamped.
      {"POST", "/api/maps/1/items", R"({"kind":"device","device_id":77,"x":3,"y":4,"font_px":3,"source_id":"s"})", 201,
       R"({"id":3,"map_id":1,"kind":"device","device_id":77,"submap_id":null,"label":"","x":3.0,"y":4.0,)"
       R"("font_px":3,"lines":2,"source_id":"s","color":""})"},
      {"POST", "/api/maps/1/items", R"({"kind":"device","x":0,"y":0})", 201, R"({"id":4,…)"},
      {"POST", "/api/maps/1/items", R"({"kind":"submap","submap_id":2,"x":5,"y":6})", 201,
       R"({"id":5,"map_id":1,"kind":"submap","device_id":null,"submap_id":2,"label":"","x":5.0,"y":6.0,)"
       R"("font_px":11,"lines":2,"source_id":null,"color":""})"},
  });
  // One message for each of the five additions.
  EXPECT_EQ(pelmo_test::take_messages(rx), std::vector<std::string>(5, kItemsChanged));
  EXPECT_EQ(items_of(daemon).size(), 5U);
}

TEST_F(ApiMapItems, RefusedAdditionsStoreNothing) {
  auto rx = daemon.state().events.subscribe();
  // The map in the path is checked first: a group without `submap_id` on map 9 is a 404, and the
  // same body on map 1 is a 400. One refused colour holds quotes and spaces, the other is 25 plain
  // letters. A font of 256 is one past what a u8 holds, and kinds are compared with their case. A
  // null label is refused although leaving the label out is fine.
  expect_cases(daemon, {
      {"POST", "/api/maps/9/items", R"({"kind":"label","x":0,"y":0})", 404, R"({"error":"no map 9"})"},
      {"POST", "/api/maps/9/items", R"({"kind":"submap","x":0,"y":0})", 404, R"({"error":"no map 9"})"},
      {"POST", "/api/maps/1/items", R"({"kind":"submap","x":0,"y":0})", 400,
       R"({"error":"a group door needs submap_id"})"},
      {"POST", "/api/maps/1/items", R"({"kind":"submap","submap_id":1,"x":0,"y":0})", 400,
       R"({"error":"a map cannot hold itself as a group"})"},
      {"POST", "/api/maps/1/items", R"({"kind":"submap","submap_id":8,"x":0,"y":0})", 400,
       R"({"error":"no map 8 to place as a group"})"},
      // The colour rule of a restyle holds for a new item too, so no colour text
      // reaches the page that is not a palette name.
      {"POST", "/api/maps/1/items", R"({"kind":"label","color":"red\" onclick=\"x","x":0,"y":0})", 400, kBadColour},
      {"POST", "/api/maps/1/items", R"({"kind":"label","color":"abcdefghijklmnopqrstuvwxy","x":0,"y":0})", 400,
       kBadColour},
      {"POST", "/api/maps/1/items", R"({"kind":"Label","x":0,"y":0})", 422,
       "Failed to deserialize the JSON body into the target type: unknown variant `Label`, expected one of "
       "`device`, `submap`, `label`…"},
      {"POST", "/api/maps/1/items", R"({"kind":"device","x":0})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `y`…"},
      {"POST", "/api/maps/1/items", R"({"kind":"label","x":0,"y":0,"font_px":256})", 422,
       "Failed to deserialize the JSON body into the target type: invalid value: integer `256`, expected u8…"},
      {"POST", "/api/maps/1/items", R"({"kind":"label","x":0,"y":0,"label":null})", 422,
       "Failed to deserialize the JSON body into the target type: invalid type: null…"},
      {"POST", "/api/maps/1/items", R"(["label",null,null,"",0])", 422,
       "Failed to deserialize the JSON body into the target type: invalid length 5, expected struct MapItemInput "
       "with 10 elements…"},
  });
  // No event and no stored item: a refusal in any row above leaves no trace.
  EXPECT_TRUE(pelmo_test::take_messages(rx).empty());
  EXPECT_EQ(items_of(daemon), json::array());
}

TEST_F(ApiMapItems, ADoorIntoAMapThatHoldsThisOneIsAccepted) {
  // one -> two exists; two -> one closes a chain of doors. Doors lead back up to
  // a region or across to neighbours, so only a door to the map itself is refused.
  ASSERT_EQ(api_call(daemon, "POST", "/api/maps/1/items", R"({"kind":"submap","submap_id":2,"x":0,"y":0})").status,
            201);
  EXPECT_EQ(api_call(daemon, "POST", "/api/maps/2/items", R"({"kind":"submap","submap_id":1,"x":0,"y":0})").status,
            201);
  // A second door from map 1 to map 2 is accepted too, so doors need not be unique.
  EXPECT_EQ(api_call(daemon, "POST", "/api/maps/1/items", R"({"kind":"submap","submap_id":2,"x":1,"y":0})").status,
            201);
  EXPECT_EQ(api_call(daemon, "POST", "/api/maps/1/items", R"({"kind":"submap","submap_id":1,"x":0,"y":0})").body,
            R"({"error":"a map cannot hold itself as a group"})");
  // The maps still read and list.
  EXPECT_EQ(api_call(daemon, "GET", "/api/maps/1").status, 200);
  // With doors leading in a circle, anything that followed them without end would hang here.
  EXPECT_EQ(json::parse(api_call(daemon, "GET", "/api/maps").body).size(), 2U);
}

TEST_F(ApiMapItems, LabelsAreCutToTwoThousandCharactersOnAddAndRestyle) {
  std::string long_label;
  // The letter takes two bytes in UTF-8, so the label has 2500 characters but 5000 bytes. A limit
  // counted in bytes would give a different result from one counted in characters.
  for (int i = 0; i < 2500; ++i) long_label += "é";
  HttpAnswer added =
      api_call(daemon, "POST", "/api/maps/1/items", R"({"kind":"device","x":0,"y":0,"label":")" + long_label + "\"}");
  ASSERT_EQ(added.status, 201);
  // 2000 characters of two bytes each make 4000 bytes, so this cuts between letters and not
  // through one.
  const std::string cut = long_label.substr(0, 4000);
  EXPECT_EQ(json::parse(added.body)["label"], cut);
  HttpAnswer restyled = api_call(daemon, "PUT", "/api/maps/1/items/1", R"({"label":")" + long_label + "\"}");
  ASSERT_EQ(restyled.status, 200);
  EXPECT_EQ(json::parse(restyled.body)["label"], cut);
  // The list is read as well, to show that the cut text is what was stored and not only what was
  // answered.
  EXPECT_EQ(items_of(daemon)[0]["label"], cut);
}

TEST_F(ApiMapItems, RestyleMergesClampsAndCountsLines) {
  // Item 1 is a label and item 2 a device, because the two kinds treat `lines` differently in the
  // steps below.
  ASSERT_EQ(api_call(daemon, "POST", "/api/maps/1/items", R"({"kind":"label","x":0,"y":0,"color":"blue"})").status, 201);
  ASSERT_EQ(api_call(daemon, "POST", "/api/maps/1/items", R"({"kind":"device","x":0,"y":0,"lines":3})").status, 201);
  struct Step {
    std::string target, body;
    std::string key;
    json value;
  };
  // The steps build on each other. Fonts of 3 and 200 are pulled to 6 and 40. On the label item
  // `lines` follows the text: "a\nb\n" counts 2, as the final break opens no new line, an empty
  // text counts 1, and ten lines stop at 9. The device item keeps its 3 although its new label has
  // four. `{}` leaves the colour alone, while an empty colour clears it.
  const std::vector<Step> steps = {
      {"/api/maps/1/items/1", R"({"font_px":3})", "font_px", 6},
      {"/api/maps/1/items/1", R"({"font_px":200})", "font_px", 40},
      {"/api/maps/1/items/1", R"({"lines":7})", "lines", 2},
      {"/api/maps/1/items/1", R"({"label":"a\nb\n"})", "lines", 2},
      {"/api/maps/1/items/1", R"({"label":""})", "lines", 1},
      {"/api/maps/1/items/1", R"({"label":"1\n2\n3\n4\n5\n6\n7\n8\n9\n10"})", "lines", 9},
      {"/api/maps/1/items/1", R"({"color":"Blue-2"})", "color", "Blue-2"},
      {"/api/maps/1/items/1", R"({})", "color", "Blue-2"},
      {"/api/maps/1/items/1", R"({"color":""})", "color", ""},
      {"/api/maps/1/items/2", R"({"label":"x\ny\nz\nw"})", "lines", 3},
  };
  for (const Step& s : steps) {
    // A new subscription for each step ties one message to one request, the `{}` step included,
    // which changes nothing and is still announced.
    auto rx = daemon.state().events.subscribe();
    HttpAnswer a = api_call(daemon, "PUT", s.target, s.body);
    ASSERT_EQ(a.status, 200) << s.body << " -> " << a.body;
    EXPECT_EQ(json::parse(a.body)[s.key], s.value) << s.body;
    EXPECT_EQ(pelmo_test::take_messages(rx), std::vector<std::string>{kItemsChanged}) << s.body;
  }
  // The colour is checked before the item is looked up: item 9 does not exist, yet a bad colour
  // sent to it gives 400, and only the `{}` row gets as far as the 404.
  expect_cases(daemon, {
      {"PUT", "/api/maps/1/items/1", R"({"color":"blue!"})", 400, kBadColour},
      {"PUT", "/api/maps/1/items/9", R"({"color":"abcdefghijklmnopqrstuvwxy"})", 400, kBadColour},
      {"PUT", "/api/maps/2/items/1", R"({"color":"blue"})", 404, R"({"error":"no item 1 on map 2"})"},
      {"PUT", "/api/maps/1/items/9", R"({})", 404, R"({"error":"no item 9 on map 1"})"},
      {"PUT", "/api/maps/1/items/x", R"({})", 400,
       "Invalid URL: Cannot parse value at index 1 with value `x` to a `u32`"},
  });
  // Still empty from the last accepted colour step, so neither the bad colour nor the request
  // through map 2 was stored.
  EXPECT_EQ(items_of(daemon)[0]["color"], "");
}

TEST_F(ApiMapItems, MoveGoesThroughAnyMap) {
  ASSERT_EQ(api_call(daemon, "POST", "/api/maps/1/items", R"({"kind":"label","x":0,"y":0})").status, 201);
  auto rx = daemon.state().events.subscribe();
  // The item is on map 1, yet the first row moves it through map 2: the map in the path is not
  // compared with the item's own, unlike in a restyle. That is also why the 404 says "no item 5"
  // and names no map. The array form gives x and then y.
  expect_cases(daemon, {
      {"PUT", "/api/maps/2/items/1/position", R"({"x":12.5,"y":-3})", 204, ""},
      {"PUT", "/api/maps/1/items/1/position", R"([7,8])", 204, ""},
      {"PUT", "/api/maps/1/items/5/position", R"({"x":1,"y":1})", 404, R"({"error":"no item 5"})"},
      {"PUT", "/api/maps/1/items/1/position", R"({"x":1})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `y`…"},
      {"PUT", "/api/maps/1/items/1/position", R"([1])", 422,
       "Failed to deserialize the JSON body into the target type: invalid length 1, expected struct Position with 2 "
       "elements…"},
  });
  EXPECT_EQ(pelmo_test::take_messages(rx), std::vector<std::string>(2, kItemsChanged));
  // The second move is the one that lasts; the refused ones that follow changed nothing.
  json item = items_of(daemon)[0];
  EXPECT_EQ(item["x"], 7.0);
  EXPECT_EQ(item["y"], 8.0);
}

TEST_F(ApiMapItems, DeleteTakesTheLinksOfBothDirections) {
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(api_call(daemon, "POST", "/api/maps/1/items", R"({"kind":"label","x":0,"y":0})").status, 201);
  }
  // Link 1 leaves item 1, link 2 arrives at it, and link 3 runs between the other two items.
  // Deleting item 1 must therefore take the first two and leave the third.
  ASSERT_EQ(api_call(daemon, "POST", "/api/maps/1/links", R"({"from_item_id":1,"to_item_id":2})").status, 201);
  ASSERT_EQ(api_call(daemon, "POST", "/api/maps/1/links", R"({"from_item_id":3,"to_item_id":1})").status, 201);
  ASSERT_EQ(api_call(daemon, "POST", "/api/maps/1/links", R"({"from_item_id":2,"to_item_id":3})").status, 201);
  // Makes the item about to be deleted the map's start item, for the last check of this test.
  ASSERT_EQ(api_call(daemon, "PUT", "/api/maps/1", R"({"name":"one","start_item_id":1})").status, 204);
  auto rx = daemon.state().events.subscribe();
  // The first row deletes through map 2 an item that is on map 1, which works as it does for a
  // move. The second uses the item's own map and finds it gone.
  expect_cases(daemon, {
      {"DELETE", "/api/maps/2/items/1", "", 204, ""},
      {"DELETE", "/api/maps/1/items/1", "", 404, R"({"error":"no item 1"})"},
  });
  // One message covers the item and its two links together; the 404 sends none.
  EXPECT_EQ(pelmo_test::take_messages(rx), std::vector<std::string>{kItemsChanged});
  json links = json::parse(api_call(daemon, "GET", "/api/links").body);
  ASSERT_EQ(links.size(), 1U);
  EXPECT_EQ(links[0]["id"], 3);
  EXPECT_EQ(items_of(daemon).size(), 2U);
  // The map keeps naming its start item.
  EXPECT_EQ(json::parse(api_call(daemon, "GET", "/api/maps/1").body)["start_item_id"], 1);
}

TEST_F(ApiMapItems, AFailedDeleteKeepsTheItemsLinks) {
  ASSERT_EQ(api_call(daemon, "POST", "/api/maps/1/items", R"({"kind":"label","x":0,"y":0})").status, 201);
  ASSERT_EQ(api_call(daemon, "POST", "/api/maps/1/items", R"({"kind":"label","x":0,"y":0})").status, 201);
  ASSERT_EQ(api_call(daemon, "POST", "/api/maps/1/links", R"({"from_item_id":1,"to_item_id":2})").status, 201);
  {
    // The inner block ends the hold on the store before the request below is sent. The daemon
    // works on the same store, so a lock kept longer could block the delete.
    auto db = daemon.state().store->lock();
    // The trigger makes SQLite abort any delete from `map_items`, while rows of other tables can
    // still be deleted. The failure thus strikes the item itself and not its links.
    ASSERT_TRUE((*db)->execute_batch(
        "CREATE TRIGGER keep_items BEFORE DELETE ON map_items BEGIN SELECT RAISE(ABORT, 'kept'); END;"));
  }
  HttpAnswer a = api_call(daemon, "DELETE", "/api/maps/1/items/1");
  EXPECT_EQ(a.status, 500);
  // Only the beginning is compared, because the rest is the database's own wording.
  EXPECT_TRUE(a.body.starts_with(R"({"error":"database: )")) << a.body;
  // The link must survive along with its item. Had its removal been kept when the item's delete
  // failed, the map would have lost a link between two items that are both still there.
  EXPECT_EQ(json::parse(api_call(daemon, "GET", "/api/links").body).size(), 1U);
  EXPECT_EQ(items_of(daemon).size(), 2U);
}

TEST_F(ApiMapItems, ASecondSourceIdIsADatabaseRefusal) {
  ASSERT_EQ(api_call(daemon, "POST", "/api/maps/1/items", R"({"kind":"label","x":0,"y":0,"source_id":"a"})").status,
            201);
  // The two items are on different maps, so a source id has to be unique across maps and not just
  // within one. The clash comes from the database, hence a 500 where the route's own checks give
  // 400 or 404.
  HttpAnswer a = api_call(daemon, "POST", "/api/maps/2/items", R"({"kind":"label","x":0,"y":0,"source_id":"a"})");
  EXPECT_EQ(a.status, 500);
  EXPECT_TRUE(a.body.starts_with(R"({"error":"database: )")) << a.body;
  // Just the first item is stored; the refused one left no row behind.
  EXPECT_EQ(items_of(daemon).size(), 1U);
}

}  // namespace
