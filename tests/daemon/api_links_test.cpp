// The link routes on the real daemon: joining two items of a map with each
// check in its order, the backup role, removal, and that a link is reached
// only through its own map.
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

// The event sent on a change, compared as exact text, so the order of the keys counts too.
const std::string kLinksChanged = R"({"devices":false,"maps":true,"type":"changed"})";
// The start shared by the 422 answers; each case adds the part that names its own misfit.
const std::string kMisfit = "Failed to deserialize the JSON body into the target type: ";

// Reads the links of all maps through the API, so the checks see what a client would see and not
// the store's own rows.
json links_of(DaemonServer& daemon) { return json::parse(api_call(daemon, "GET", "/api/links").body); }

// Map 1 holds items 1, 2 and 3, map 2 holds item 4.
class ApiLinks : public ::testing::Test {
 protected:
  // The tests name items and maps by number, so they depend on this order of creation and on ids
  // counting up from 1. A failed `ASSERT` in `SetUp` makes GoogleTest skip the test body, so no
  // test runs on half a set of maps.
  void SetUp() override {
    for (const char* name : {"one", "two"}) {
      ASSERT_EQ(api_call(daemon, "POST", "/api/maps", std::string(R"({"name":")") + name + "\"}").status, 201);
    }
    for (int map : {1, 1, 1, 2}) {
      ASSERT_EQ(api_call(daemon, "POST", "/api/maps/" + std::to_string(map) + "/items",
                         R"({"kind":"label","x":0,"y":0})")
                    .status,
                201);
    }
  }
  // A new daemon for each test, which is why the first link of any test can be expected to have id
  // 1.
  DaemonServer daemon;
};

TEST_F(ApiLinks, NoLinksListsNothing) {
  HttpAnswer a = api_call(daemon, "GET", "/api/links");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "[]");
}

TEST_F(ApiLinks, ALinkIsCreatedInItsExactFormAndListedByMapThenId) {
  // Subscribing after `SetUp` and before the first link leaves just the messages of the two
  // additions to count.
  auto rx = daemon.state().events.subscribe();
  // Only the two ends are given, so the answer shows the defaults: empty kind, speed 0, null
  // source and not a backup.
  HttpAnswer plain = api_call(daemon, "POST", "/api/maps/1/links", R"({"from_item_id":1,"to_item_id":2})");
  ASSERT_EQ(plain.status, 201);
  EXPECT_EQ(plain.body,
            R"({"id":1,"map_id":1,"from_item_id":1,"to_item_id":2,"kind":"","speed_bps":0,"source_id":null,)"
            R"("backup":false})");
  // 9223372036854775807 is 2^63 - 1, the largest speed the route accepts. The link shares item 2
  // with the first one, which is allowed because the pair differs.
  HttpAnswer full = api_call(daemon, "POST", "/api/maps/1/links",
                             R"({"from_item_id":3,"to_item_id":2,"kind":"fiber","speed_bps":9223372036854775807,)"
                             R"("source_id":"l","backup":true})");
  EXPECT_EQ(full.body,
            R"({"id":2,"map_id":1,"from_item_id":3,"to_item_id":2,"kind":"fiber","speed_bps":9223372036854775807,)"
            R"("source_id":"l","backup":true})");
  EXPECT_EQ(pelmo_test::take_messages(rx), std::vector<std::string>(2, kLinksChanged));
  json links = links_of(daemon);
  ASSERT_EQ(links.size(), 2U);
  // Checked as a number read back from the list, so a rounded or negative value from the store
  // would show here.
  EXPECT_EQ(links[1]["speed_bps"], 9223372036854775807LL);
}

TEST_F(ApiLinks, RefusalsInTheirOrderStoreNothing) {
  // The stored link runs from 2 to 1, so the two 409 rows below cover the same direction and the
  // reverse: a pair counts as linked either way round.
  ASSERT_EQ(api_call(daemon, "POST", "/api/maps/1/links", R"({"from_item_id":2,"to_item_id":1,"backup":true})").status,
            201);
  // The subscription starts after the link above was added, so any message received later must
  // come from a refused request.
  auto rx = daemon.state().events.subscribe();
  struct Case {
    std::string target, body;
    int status;
    std::string answer;
  };
  // Several rows break more than one rule to fix the order of the checks. Item 5 does not exist,
  // yet 5 to 5 is refused for being one item; with 4 and 9 the `from` end is named first. An
  // unknown map shows up as an item that is not on it. A speed of 2^63 still fits a u64 and gets
  // as far as the 400, while -1 already fails as a 422.
  const std::vector<Case> cases = {
      {"/api/maps/1/links", R"({"from_item_id":5,"to_item_id":5})", 400,
       R"({"error":"a link joins two different items"})"},
      {"/api/maps/1/links", R"({"from_item_id":4,"to_item_id":9})", 400, R"({"error":"item 4 is not on map 1"})"},
      {"/api/maps/1/links", R"({"from_item_id":1,"to_item_id":4})", 400, R"({"error":"item 4 is not on map 1"})"},
      {"/api/maps/7/links", R"({"from_item_id":1,"to_item_id":2})", 400, R"({"error":"item 1 is not on map 7"})"},
      {"/api/maps/1/links", R"({"from_item_id":1,"to_item_id":2})", 409, R"({"error":"these items are already linked"})"},
      {"/api/maps/1/links", R"({"from_item_id":2,"to_item_id":1})", 409, R"({"error":"these items are already linked"})"},
      // The store keeps speeds as signed 64-bit numbers; a larger one would come back negative.
      {"/api/maps/1/links", R"({"from_item_id":1,"to_item_id":3,"speed_bps":9223372036854775808})", 400,
       R"({"error":"speed_bps is at most 9223372036854775807"})"},
      {"/api/maps/1/links", R"({"from_item_id":1,"to_item_id":3,"speed_bps":-1})", 422,
       kMisfit + "invalid value: integer `-1`, expected u64"},
      {"/api/maps/1/links", R"({"from_item_id":1})", 422, kMisfit + "missing field `to_item_id`"},
      {"/api/maps/1/links", R"([1])", 422, kMisfit + "invalid length 1, expected struct LinkInput with 6 elements"},
      {"/api/maps/1/links", R"({"from_item_id":1,"to_item_id":3,"backup":null})", 422,
       kMisfit + "invalid type: null, expected a boolean"},
  };
  for (const Case& c : cases) {
    HttpAnswer a = api_call(daemon, "POST", c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.body << " -> " << a.body;
    EXPECT_TRUE(a.body.starts_with(c.answer)) << c.body << "\n got: " << a.body << "\n want: " << c.answer;
  }
  EXPECT_TRUE(pelmo_test::take_messages(rx).empty());
  // The one link left is the one stored before the cases ran.
  EXPECT_EQ(links_of(daemon).size(), 1U);
}

TEST_F(ApiLinks, RoleAndRemovalGoOnlyThroughTheLinksOwnMap) {
  ASSERT_EQ(api_call(daemon, "POST", "/api/maps/1/links", R"({"from_item_id":1,"to_item_id":2})").status, 201);
  auto rx = daemon.state().events.subscribe();
  struct Case {
    std::string method, target, body;
    int status;
    std::string answer;
  };
  // Map 2 exists but does not own link 1, so both the role and the removal are refused with 404.
  // The rows run in order on one link: the first 204 sets the role, and the second sets the same
  // value again from the array form.
  const std::vector<Case> cases = {
      {"PUT", "/api/maps/2/links/1", R"({"backup":true})", 404, R"({"error":"no link 1 on map 2"})"},
      {"DELETE", "/api/maps/2/links/1", "", 404, R"({"error":"no link 1 on map 2"})"},
      {"PUT", "/api/maps/1/links/1", R"({"backup":true})", 204, ""},
      {"PUT", "/api/maps/1/links/1", R"([true])", 204, ""},
      {"PUT", "/api/maps/1/links/1", R"({})", 422, kMisfit + "missing field `backup`"},
      {"PUT", "/api/maps/1/links/1", R"([])", 422, kMisfit + "invalid length 0, expected struct LinkRole with 1 element"},
  };
  for (const Case& c : cases) {
    HttpAnswer a = api_call(daemon, c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target << " -> " << a.body;
    EXPECT_TRUE(a.body.starts_with(c.answer)) << a.body;
  }
  EXPECT_EQ(links_of(daemon)[0]["backup"], true);
  // Two messages for the two accepted requests, although the second changed nothing; the refused
  // ones sent none. Taking them here also empties the queue for the count after the removal.
  EXPECT_EQ(pelmo_test::take_messages(rx), std::vector<std::string>(2, kLinksChanged));

  EXPECT_EQ(api_call(daemon, "DELETE", "/api/maps/1/links/1").status, 204);
  EXPECT_EQ(pelmo_test::take_messages(rx), std::vector<std::string>{kLinksChanged});
  EXPECT_EQ(links_of(daemon), json::array());
  // Removing a link twice is not silently accepted: the second request finds nothing and says so.
  HttpAnswer again = api_call(daemon, "DELETE", "/api/maps/1/links/1");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, R"({"error":"no link 1 on map 1"})");
}

}  // namespace
