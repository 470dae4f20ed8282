// The device routes on the real daemon: the exact records they answer, what a
// viewer may see, creation with its placement and its order of checks,
// update, delete, HEAD, and that a failed write leaves nothing behind.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "api_calls.h"
#include "daemon_server.h"
#include "log_capture.h"
#include "store/devices_maps.h"
#include "store/events_settings.h"
#include "store/items_links.h"
#include "store/query.h"

namespace {

namespace store = pelmo_core::store;
using nlohmann::json;
using nlohmann::ordered_json;
using pelmo_test::api_call;
using pelmo_test::DaemonServer;
using pelmo_test::HeaderList;
using pelmo_test::HttpAnswer;
using pelmo_test::keys_of;

// Compared as a list, so order counts as much as content. Answers must be parsed with ordered_json
// for this check, since plain json sorts its keys. Tests that expect more copy this list and
// append "status", "item" or "link" at the end.
const std::vector<std::string> kDeviceKeys = {"id",    "name",      "address", "ping",  "snmp",      "tags",
                                              "notes", "parent_id", "map_x",   "map_y", "source_id", "paused"};

// A device that the engine leaves alone, so answers do not depend on pings.
std::string quiet_device(std::string_view name, std::string_view extra = "") {
  // Doubled braces are fmt's form of a literal brace. The extra text goes in raw just before the
  // closing brace, so it must start with a comma and hold complete members: an extra of
  // `,"notes":"n"` ends the object with `"paused":true,"notes":"n"}`. The name is not escaped
  // either.
  return fmt::format(R"({{"name":"{}","address":"127.0.0.1","paused":true{}}})", name, extra);
}

// Writes to the store directly, without a request. A failed insert is recorded with EXPECT,
// because ASSERT cannot be used in a function that returns a value, and the result is then 0. The
// handle from lock() is local, so it is gone before the caller sends its next request.
store::Id32 add_map(DaemonServer& daemon, std::string name) {
  auto db = daemon.state().store->lock();
  store::MapInput input;
  input.name = std::move(name);
  auto map = store::insert_map(**db, input);
  EXPECT_TRUE(map);
  return map ? map->id : 0;
}

// A label belongs to no device, which makes it a link target that outlives the deletion of a
// device. It counts as one row of map_items, so later row counts must include it.
store::Id32 add_label(DaemonServer& daemon, store::Id32 map_id) {
  auto db = daemon.state().store->lock();
  store::MapItemInput input;
  input.kind = store::MapItemKind::Label;
  input.label = "upstream";
  auto item = store::insert_map_item(**db, map_id, input);
  EXPECT_TRUE(item);
  return item ? item->id : 0;
}

// The table name is pasted into the SQL because a table cannot be a bound parameter, so pass
// literals. A failed query gives -1, which no expected count equals, so it is not mistaken for an
// empty table.
std::int64_t count_rows(DaemonServer& daemon, const char* table) {
  auto db = daemon.state().store->lock();
  auto n = store::query_count(**db, fmt::format("SELECT COUNT(*) FROM {}", table));
  EXPECT_TRUE(n);
  return n.value_or(-1);
}

// A failed ASSERT here leaves this helper, not the calling test. The failure is recorded, but the
// test goes on with the data unchanged.
void run_sql(DaemonServer& daemon, const std::string& sql) {
  auto db = daemon.state().store->lock();
  ASSERT_TRUE((*db)->execute_batch(sql));
}

TEST(ApiDevices, AnEmptyStoreListsNothing) {
  DaemonServer daemon;
  HttpAnswer a = api_call(daemon, "GET", "/api/devices");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "[]");
  EXPECT_EQ(*a.header("content-type"), "application/json");
}

TEST(ApiDevices, ANameAndAnAddressMakeACompleteDeviceInItsExactForm) {
  DaemonServer daemon;
  HttpAnswer a = api_call(daemon, "POST", "/api/devices", R"({"name":"core","address":"127.0.0.1"})");
  ASSERT_EQ(a.status, 201) << a.body;
  // Compared as text, because parsing would hide the order of keys and the form of numbers. The
  // request sent a name and an address, so the other values are the defaults. The id is 1 because
  // the store starts empty, and the answer to a creation has no "status" key.
  EXPECT_EQ(a.body,
            R"({"id":1,"name":"core","address":"127.0.0.1",)"
            R"("ping":{"enabled":true,"interval_ms":1000,"timeout_ms":2000,"down_after":3,"up_after":2},)"
            R"("snmp":{"enabled":false,"version":"v2c","community":"public","port":161,"interval_s":900,)"
            R"("timeout_ms":2000,"retries":2},"tags":[],"notes":"","parent_id":null,"map_x":null,"map_y":null,)"
            R"("source_id":null,"paused":false})");
  EXPECT_EQ(*a.header("content-type"), "application/json");
  // The answer carries the community to an administrator: no cache keeps it.
  ASSERT_NE(a.header("cache-control"), nullptr);
  EXPECT_EQ(*a.header("cache-control"), "no-store");
}

TEST(ApiDevices, ValuesAreWrittenInTheirForms) {
  DaemonServer daemon;
  struct Case {
    // Without a leading comma, unlike the extra text of quiet_device: the format string below
    // supplies it.
    std::string body_members;  // beyond name
    std::string key;
    std::string expected;  // the value's JSON text in the answer
  };
  // Coordinates come back as floats, so 120 becomes 120.0, and 0.00001 is written out while 1e16
  // keeps its exponent. An address is trimmed and an IPv6 one shortened. Null for an optional
  // member is accepted, and an unknown member such as "extra" is dropped rather than refused. In
  // notes the control character comes back escaped while the ü stays as it is.
  const std::vector<Case> cases = {
      {R"("address":"2001:0db8:0000:0000:0000:0000:0000:0001")", "address", R"("2001:db8::1")"},
      {R"("address":"  127.0.0.9 ")", "address", R"("127.0.0.9")"},
      {R"("address":"127.0.0.1","map_x":120,"map_y":-0.5)", "map_x", "120.0"},
      {R"("address":"127.0.0.1","map_x":120,"map_y":-0.5)", "map_y", "-0.5"},
      {R"("address":"127.0.0.1","map_x":0.00001)", "map_x", "0.00001"},
      {R"("address":"127.0.0.1","map_x":1e16)", "map_x", "1e16"},
      {R"("address":"127.0.0.1","tags":["core","b"])", "tags", R"(["core","b"])"},
      {R"("address":"127.0.0.1","parent_id":7,"source_id":"s-1")", "parent_id", "7"},
      {R"("address":"127.0.0.1","parent_id":null,"source_id":null,"paused":null,"place":null)", "source_id", "null"},
      {R"("address":"127.0.0.1","notes":"q\"b\\n\nü\u001f")", "notes", R"("q\"b\\n\nü\u001f")"},
      {R"("address":"127.0.0.1","paused":true)", "paused", "true"},
      // SNMP stays off: this test wants the record, not a poll.
      {R"("address":"127.0.0.1","snmp":{"enabled":false,"version":"v1","community":"c","port":1161,)"
       R"("interval_s":5,"timeout_ms":100,"retries":0,"extra":1})",
       "snmp",
       R"({"enabled":false,"version":"v1","community":"c","port":1161,"interval_s":5,"timeout_ms":100,"retries":0})"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The counter gives the names d0, d1 and so on; the first body sent begins with
    // `{"name":"d0","address":`.
    HttpAnswer a =
        api_call(daemon, "POST", "/api/devices", fmt::format(R"({{"name":"d{}",{}}})", n++, c.body_members));
    // Stops at the first refusal, because the list check below relies on one stored row for each
    // case.
    ASSERT_EQ(a.status, 201) << c.body_members << ": " << a.body;
    // The value is searched for in the raw body, since parsed JSON treats 120 and 120.0 as equal
    // and would let a wrong form pass.
    std::string needle = fmt::format("\"{}\":{}", c.key, c.expected);
    EXPECT_NE(a.body.find(needle), std::string::npos) << needle << " in " << a.body;
  }
  // The list gives the same records, each followed by "status", in ascending id.
  auto list = ordered_json::parse(api_call(daemon, "GET", "/api/devices").body);
  ASSERT_EQ(list.size(), cases.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    // The store was empty and each case added one row, so ids run from 1 without gaps: the record
    // at index 0 has id 1.
    EXPECT_EQ(list[i]["id"], i + 1);
    auto keys = kDeviceKeys;
    // The key is there even while the engine has reported nothing; its value is then null. That
    // lets this loop compare keys without waiting.
    keys.push_back("status");
    EXPECT_EQ(keys_of(list[i]), keys);
  }
}

TEST(ApiDevices, TheStatusObjectFollowsOnceTheEngineHasReportedTheDevice) {
  DaemonServer daemon;
  ASSERT_EQ(api_call(daemon, "POST", "/api/devices", quiet_device("p")).status, 201);
  ordered_json view;
  // The engine reports in its own time after the creation, so the test asks again until the status
  // is an object. The lambda captures view by reference, which leaves the last answer in it for
  // the checks below. Without ASSERT they would run on a null status.
  ASSERT_TRUE(pelmo_test::eventually([&] {
    view = ordered_json::parse(api_call(daemon, "GET", "/api/devices/1").body);
    return !view["status"].is_null();
  }));
  const auto& status = view["status"];
  EXPECT_EQ(keys_of(status),
            (std::vector<std::string>{"id", "state", "state_age_s", "since", "last_rtt_ms", "loss_pct", "sent",
                                      "received", "consecutive_misses", "snmp", "paused"}));
  EXPECT_EQ(status["id"], 1);
  // The device is paused and so gets no pings: its state stays unknown and there is no round trip
  // time to show.
  EXPECT_EQ(status["state"], "unknown");
  EXPECT_TRUE(status["last_rtt_ms"].is_null());
  EXPECT_TRUE(status["snmp"].is_null());
  EXPECT_EQ(status["paused"], true);
  // A loss of 0 is a float.
  std::string body = api_call(daemon, "GET", "/api/devices/1").body;
  // A fresh request read as text, since a parsed 0 and 0.0 would compare equal.
  EXPECT_NE(body.find(R"("loss_pct":0.0,)"), std::string::npos) << body;
}

TEST(ApiDevices, AViewerNeverSeesTheCommunity) {
  DaemonServer daemon({.accounts = true});
  // With accounts on, a request is answered according to the role behind its token, so the calls
  // below pass one of these two header lists.
  const HeaderList admin = {{"Authorization", "Bearer " + token_for(daemon, "ann", "admin")}};
  const HeaderList viewer = {{"Authorization", "Bearer " + token_for(daemon, "vic", "viewer")}};
  const std::string snmp =
      R"(,"snmp":{"enabled":false,"version":"v1","community":"s3cret","port":1161,"interval_s":60,"timeout_ms":500,"retries":1})";
  ASSERT_EQ(api_call(daemon, "POST", "/api/devices", quiet_device("a", snmp), admin).status, 201);
  // The refused creation also keeps the store at one device, so the first element of the list
  // below is the same record as device 1.
  ASSERT_EQ(api_call(daemon, "POST", "/api/devices", quiet_device("b"), viewer).status, 403);

  for (const char* target : {"/api/devices", "/api/devices/1"}) {
    HttpAnswer as_admin = api_call(daemon, "GET", target, "", admin);
    HttpAnswer as_viewer = api_call(daemon, "GET", target, "", viewer);
    ASSERT_EQ(as_admin.status, 200);
    ASSERT_EQ(as_viewer.status, 200);
    auto a = json::parse(as_admin.body);
    auto v = json::parse(as_viewer.body);
    // The list route answers an array and the single route an object. Unwrapping the first element
    // lets both go through the same checks.
    if (a.is_array()) {
      a = a[0];
      v = v[0];
    }
    EXPECT_EQ(a["snmp"]["community"], "s3cret") << target;
    EXPECT_EQ(v["snmp"]["community"], "") << target;
    // With the community put back, the two snmp objects must be equal. This shows that blanking
    // the community is the one change a viewer gets, and that the key itself stays in place.
    v["snmp"]["community"] = "s3cret";
    EXPECT_EQ(v["snmp"], a["snmp"]);
    // Searches the whole body, so the community cannot slip out under another key.
    EXPECT_EQ(as_viewer.body.find("s3cret"), std::string::npos);
    EXPECT_EQ(*as_admin.header("cache-control"), "no-store");
  }
  // The stored row keeps it.
  auto db = daemon.state().store->lock();
  // The blanking happens in the answer, not in the row. The arrow unwraps the result of the query
  // and value() the row, which may be absent.
  EXPECT_EQ(store::get_device(**db, 1)->value().snmp.community, "s3cret");
}

TEST(ApiDevices, ReadingOneDevice) {
  DaemonServer daemon;
  ASSERT_EQ(api_call(daemon, "POST", "/api/devices", quiet_device("one")).status, 201);
  struct Case {
    std::string target;
    int status;
    std::string body;  // empty: a device view
  };
  // A leading plus is accepted, so +1 reads device 1. 4294967296 is one more than the largest
  // 32-bit unsigned value and fails to parse like abc or -1. A well-formed id with no row gives a
  // JSON error instead. With nothing after the slash the answer is a 404 with an empty body.
  const std::vector<Case> cases = {
      {"/api/devices/1", 200, ""},
      {"/api/devices/+1", 200, ""},
      {"/api/devices/9", 404, R"({"error":"no device 9"})"},
      {"/api/devices/abc", 400, "Invalid URL: Cannot parse `id` with value `abc` to a `u32`"},
      {"/api/devices/-1", 400, "Invalid URL: Cannot parse `id` with value `-1` to a `u32`"},
      {"/api/devices/4294967296", 400, "Invalid URL: Cannot parse `id` with value `4294967296` to a `u32`"},
      {"/api/devices/", 404, ""},
  };
  for (const Case& c : cases) {
    HttpAnswer a = api_call(daemon, "GET", c.target);
    EXPECT_EQ(a.status, c.status) << c.target;
    // A found device is checked by its name alone, because its status can change between requests
    // and an exact body would then fail at random.
    if (c.status == 200) {
      EXPECT_EQ(json::parse(a.body)["name"], "one") << c.target;
    } else {
      EXPECT_EQ(a.body, c.body) << c.target;
    }
  }
  // The content type tells the two kinds of refusal apart: JSON when the device is missing, plain
  // text when the id in the path does not parse.
  EXPECT_EQ(*api_call(daemon, "GET", "/api/devices/9").header("content-type"), "application/json");
  EXPECT_EQ(*api_call(daemon, "GET", "/api/devices/abc").header("content-type"), "text/plain; charset=utf-8");
}

TEST(ApiDevices, HeadAndMethods) {
  DaemonServer daemon;
  struct Head {
    const char* target;
    int status;
    // What content-length must announce although no body is sent: 2 for `[]` and 23 for
    // `{"error":"no device 9"}`.
    std::size_t length;
  };
  auto head = [&](const char* target) {
    // A failed fetch is recorded and replaced by an empty answer, because ASSERT cannot be used in
    // a lambda that returns a value.
    auto answer = pelmo_test::fetch(daemon.http(), {"HEAD", target, {}, {}, {}, true});
    EXPECT_TRUE(answer) << target;
    return answer.value_or(HttpAnswer{});
  };
  for (const Head& h : {Head{"/api/devices", 200, 2}, Head{"/api/devices/9", 404, 23}}) {
    HttpAnswer a = head(h.target);
    EXPECT_EQ(a.status, h.status) << h.target;
    EXPECT_EQ(a.body, "");
    EXPECT_EQ(*a.header("content-type"), "application/json");
    EXPECT_EQ(std::stoul(*a.header("content-length")), h.length) << h.target;
  }
  ASSERT_EQ(api_call(daemon, "POST", "/api/devices", quiet_device("one")).status, 201);
  // The engine's status may arrive between two requests, so only the form is compared here.
  HttpAnswer one = head("/api/devices/1");
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(one.body, "");
  // A lower bound, since the length depends on whether "status" is still null or already an
  // object.
  EXPECT_GT(std::stoul(*one.header("content-length")), 300U);
  struct Case {
    const char* method;
    const char* target;
    const char* allow;
  };
  // These paths exist but do not take the method. The 405 must list the accepted methods in
  // exactly this order, with HEAD beside GET wherever GET is allowed.
  for (const Case& c : {Case{"PATCH", "/api/devices/1", "GET,HEAD,PUT,DELETE"}, Case{"DELETE", "/api/devices", "GET,HEAD,POST"},
                        Case{"GET", "/api/devices/1/paused", "PUT"}, Case{"GET", "/api/devices/1/poll", "POST"},
                        Case{"POST", "/api/devices/1/series", "GET,HEAD"}, Case{"GET", "/api/reload", "POST"}}) {
    HttpAnswer a = api_call(daemon, c.method, c.target);
    EXPECT_EQ(a.status, 405) << c.method << " " << c.target;
    EXPECT_EQ(a.body, "");
    // Must stop the test when the header is absent, because the next line dereferences the
    // pointer.
    ASSERT_NE(a.header("allow"), nullptr);
    EXPECT_EQ(*a.header("allow"), c.allow) << c.target;
  }
}

TEST(ApiDevices, AStoredRowThatDoesNotReadFailsTheList) {
  DaemonServer daemon;
  ASSERT_EQ(api_call(daemon, "POST", "/api/devices", quiet_device("one")).status, 201);
  // Written straight into the table, because the create and update routes refuse such an address.
  // One bad row makes the whole list fail instead of being left out of it.
  run_sql(daemon, "UPDATE devices SET address = 'ten.0.0.1' WHERE id = 1");
  HttpAnswer a = api_call(daemon, "GET", "/api/devices");
  // The stored address goes through the same check as one in a request, so the status is 400 with
  // the same message and not 500.
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, R"({"error":"invalid address ten.0.0.1: use an IPv4 or IPv6 address"})");
  // The address is repaired in the same statement, so the next failure can come only from the
  // truncated ping settings. That one is a 500, and just its prefix is compared because the rest
  // is the parser's own wording.
  run_sql(daemon, "UPDATE devices SET address = '127.0.0.1', ping_json = '{' WHERE id = 1");
  a = api_call(daemon, "GET", "/api/devices/1");
  EXPECT_EQ(a.status, 500);
  EXPECT_TRUE(json::parse(a.body)["error"].get<std::string>().starts_with("json: ")) << a.body;
}

TEST(ApiDevices, PlacementMakesTheItemAndTheLink) {
  DaemonServer daemon;
  const store::Id32 map = add_map(daemon, "site");
  const store::Id32 upstream = add_label(daemon, map);
  // Created before the requests, so that it holds the log line of each creation below.
  pelmo_test::LogCapture log("pelmod::api", spdlog::level::info);

  HttpAnswer plain = api_call(daemon, "POST", "/api/devices", quiet_device("alone"));
  ASSERT_EQ(plain.status, 201);
  // Without "place" the answer has neither "item" nor "link"; the keys are left out, not sent as
  // null.
  EXPECT_EQ(keys_of(ordered_json::parse(plain.body)), kDeviceKeys);

  HttpAnswer placed = api_call(daemon, "POST", "/api/devices",
                               quiet_device("placed", fmt::format(R"(,"place":{{"map_id":{},"x":-12.5,"y":40}})", map)));
  ASSERT_EQ(placed.status, 201) << placed.body;
  auto p = ordered_json::parse(placed.body);
  auto keys = kDeviceKeys;
  keys.push_back("item");
  EXPECT_EQ(keys_of(p), keys);
  // The device id is 2 because "alone" took 1. The label was the last map item stored, so the new
  // item has the id after it. Kind, font size and lines were not sent and are filled in by the
  // daemon.
  EXPECT_EQ(p["item"].dump(), fmt::format(R"({{"id":{},"map_id":{},"kind":"device","device_id":2,"submap_id":null,)"
                                          R"("label":"","x":-12.5,"y":40.0,"font_px":11,"lines":2,"source_id":null,)"
                                          R"("color":""}})",
                                          upstream + 1, map));
  // dump() above writes the parsed value again; this looks at the text as the daemon sent it.
  EXPECT_NE(placed.body.find(R"("y":40.0)"), std::string::npos);

  HttpAnswer linked = api_call(
      daemon, "POST", "/api/devices",
      quiet_device("linked", fmt::format(R"(,"place":{{"map_id":{},"x":1,"y":2,"link_to":{}}})", map, upstream)));
  ASSERT_EQ(linked.status, 201) << linked.body;
  auto l = ordered_json::parse(linked.body);
  keys.push_back("link");
  EXPECT_EQ(keys_of(l), keys);
  // The link runs from the item named in "link_to" to the new device's item. With the label as
  // item 1 and "placed" as item 2, it goes from 1 to 3.
  EXPECT_EQ(l["link"].dump(), fmt::format(R"({{"id":1,"map_id":{},"from_item_id":{},"to_item_id":{},"kind":"",)"
                                          R"("speed_bps":0,"source_id":null,"backup":false}})",
                                          map, upstream, l["item"]["id"].get<int>()));
  // The whole list is compared, so a creation logs one line and no more. The map is named when the
  // device was placed, while the link is not mentioned.
  EXPECT_EQ(log.messages(spdlog::level::info),
            (std::vector<std::string>{"added device 1 (alone)", fmt::format("added device 2 (placed) on map {}", map),
                                      fmt::format("added device 3 (linked) on map {}", map)}));
}

TEST(ApiDevices, CreationChecksInItsOrderAndARefusalStoresNothing) {
  DaemonServer daemon;
  const store::Id32 map = add_map(daemon, "site");
  const store::Id32 other = add_map(daemon, "other");
  // An item that exists but on the wrong map. It must get the same answer as 12345, which exists
  // on no map here.
  const store::Id32 elsewhere = add_label(daemon, other);
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // All bodies but the last have several faults, and the error shows which check comes first:
  // name, then map, then link target, then address. In the first body the name is a space, a tab,
  // a no-break space and a space, which counts as empty, so the missing map 99 is not reported.
  const std::vector<Case> cases = {
      {R"({"name":" \t\u00a0 ","address":"bad","place":{"map_id":99,"x":0,"y":0}})", 400, "name is required"},
      {R"({"name":"a","address":"bad","place":{"map_id":99,"x":0,"y":0,"link_to":12345}})", 404, "no map 99"},
      {fmt::format(R"({{"name":"a","address":"bad","place":{{"map_id":{},"x":0,"y":0,"link_to":12345}}}})", map), 400,
       fmt::format("item 12345 is not on map {}", map)},
      {fmt::format(R"({{"name":"a","address":"bad","place":{{"map_id":{},"x":0,"y":0,"link_to":{}}}}})", map, elsewhere),
       400, fmt::format("item {} is not on map {}", elsewhere, map)},
      {fmt::format(R"({{"name":"a","address":"example.com","place":{{"map_id":{},"x":0,"y":0}}}})", map), 400,
       "invalid address example.com: use an IPv4 or IPv6 address"},
  };
  for (const Case& c : cases) {
    HttpAnswer a = api_call(daemon, "POST", "/api/devices", c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(json::parse(a.body)["error"], c.error) << c.body;
  }
  EXPECT_EQ(count_rows(daemon, "devices"), 0);
  // The one row is the label added above.
  EXPECT_EQ(count_rows(daemon, "map_items"), 1);
  EXPECT_EQ(count_rows(daemon, "links"), 0);
  // A name with blanks around it is stored as sent.
  HttpAnswer spaced = api_call(daemon, "POST", "/api/devices", quiet_device(" edge "));
  // Blanks are ignored for deciding whether a name is empty, but they are not removed from what is
  // stored.
  EXPECT_EQ(json::parse(spaced.body)["name"], " edge ");
}

TEST(ApiDevices, AFailurePartWayThroughACreationLeavesNothing) {
  DaemonServer daemon;
  const store::Id32 map = add_map(daemon, "site");
  const store::Id32 upstream = add_label(daemon, map);
  // The link is the last row written; a refusal there must take the device and its item back.
  run_sql(daemon, "CREATE TRIGGER refuse_links BEFORE INSERT ON links BEGIN SELECT RAISE(ABORT, 'no links today'); END");
  HttpAnswer a = api_call(daemon, "POST", "/api/devices",
                          quiet_device("x", fmt::format(R"(,"place":{{"map_id":{},"x":0,"y":0,"link_to":{}}})", map, upstream)));
  EXPECT_EQ(a.status, 500);
  // The trigger's refusal comes back as a database error, with the text given to RAISE inside it.
  // Finding that text proves that the creation got as far as the link.
  EXPECT_TRUE(json::parse(a.body)["error"].get<std::string>().starts_with("database: ")) << a.body;
  EXPECT_NE(a.body.find("no links today"), std::string::npos) << a.body;
  // The device and its item were inserted before the link failed, so both counts hold only if all
  // three writes share one transaction. The remaining item is the label.
  EXPECT_EQ(count_rows(daemon, "devices"), 0);
  EXPECT_EQ(count_rows(daemon, "map_items"), 1);

  // A source id that another device has is refused by the store and stores nothing either.
  ASSERT_EQ(api_call(daemon, "POST", "/api/devices", quiet_device("s", R"(,"source_id":"dup")")).status, 201);
  // No "link_to" here, so the trigger, which is still in place, has no part in this refusal. The
  // one device left is "s", and the placement of "t" adds no item.
  HttpAnswer dup = api_call(daemon, "POST", "/api/devices",
                            quiet_device("t", fmt::format(R"(,"source_id":"dup","place":{{"map_id":{},"x":0,"y":0}})", map)));
  EXPECT_EQ(dup.status, 500);
  EXPECT_EQ(count_rows(daemon, "devices"), 1);
  EXPECT_EQ(count_rows(daemon, "map_items"), 1);
}

TEST(ApiDevices, UpdateReplacesTheSettings) {
  DaemonServer daemon;
  // The stored values differ from the defaults, so a value that is wrongly kept shows up after the
  // update. Parent 4 does not exist, and the creation accepts it all the same.
  ASSERT_EQ(api_call(daemon, "POST", "/api/devices",
                     quiet_device("old", R"(,"source_id":"keep","parent_id":4,"map_x":1,"tags":["t"],)"
                                         R"("snmp":{"enabled":true,"version":"v1","community":"c","port":1,"interval_s":1,"timeout_ms":1,"retries":1})"))
                .status,
            201);
  // Just the two required members are sent. Tags, parent, position and SNMP fall back to their
  // defaults, while source_id and paused keep what is stored. The address is trimmed as in a
  // creation.
  HttpAnswer a = api_call(daemon, "PUT", "/api/devices/1", R"({"name":"  ","address":" 127.0.0.2 "})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(*a.header("cache-control"), "no-store");
  auto d = ordered_json::parse(a.body);
  EXPECT_EQ(keys_of(d), kDeviceKeys);
  EXPECT_EQ(d["name"], "  ");  // no name check here
  EXPECT_EQ(d["address"], "127.0.0.2");
  EXPECT_EQ(d["source_id"], "keep");
  EXPECT_EQ(d["paused"], true);
  EXPECT_TRUE(d["parent_id"].is_null());
  EXPECT_TRUE(d["map_x"].is_null());
  EXPECT_EQ(d["tags"], json::array());
  EXPECT_EQ(d["snmp"]["enabled"], false);
  EXPECT_EQ(d["snmp"]["community"], "public");

  // The array form: a name and an address; paused false replaces the stored flag.
  a = api_call(daemon, "PUT", "/api/devices/1", R"(["arr","127.0.0.3",null,null,null,null,null,null,null,null,false])");
  EXPECT_EQ(a.status, 422) << a.body;  // null is no PingSettings
  // Elements stand for members by position, and those after the address may be left out.
  a = api_call(daemon, "PUT", "/api/devices/1", R"(["arr","127.0.0.3"])");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(json::parse(a.body)["name"], "arr");
  // An omitted "paused" keeps the stored flag, but an explicit false replaces it.
  a = api_call(daemon, "PUT", "/api/devices/1", R"({"name":"n","address":"127.0.0.1","paused":false})");
  EXPECT_EQ(json::parse(a.body)["paused"], false);

  struct Case {
    std::string target;
    std::string body;
    int status;
    std::string body_text;
  };
  // The second and third cases show the order of checks. A bad address is reported before the
  // missing device 9, and an id that does not parse is reported before a body that is not valid
  // JSON.
  const std::vector<Case> refusals = {
      {"/api/devices/9", R"({"name":"n","address":"127.0.0.1"})", 404, R"({"error":"no device 9"})"},
      {"/api/devices/9", R"({"name":"n","address":"10.0.0.300"})", 400,
       R"({"error":"invalid address 10.0.0.300: use an IPv4 or IPv6 address"})"},
      {"/api/devices/x", R"({)", 400, "Invalid URL: Cannot parse `id` with value `x` to a `u32`"},
  };
  for (const Case& c : refusals) {
    HttpAnswer r = api_call(daemon, "PUT", c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body;
    EXPECT_EQ(r.body, c.body_text);
  }
  // The address from the last successful update is still there, so the refused ones changed
  // nothing on device 1.
  EXPECT_EQ(json::parse(api_call(daemon, "GET", "/api/devices/1").body)["address"], "127.0.0.1");
}

TEST(ApiDevices, DeleteTakesTheItemsLinksAndAccountsButKeepsOutages) {
  DaemonServer daemon;
  const store::Id32 a = add_map(daemon, "a");
  const store::Id32 b = add_map(daemon, "b");
  const store::Id32 label = add_label(daemon, a);
  ASSERT_EQ(api_call(daemon, "POST", "/api/devices",
                     quiet_device("gone", fmt::format(R"(,"place":{{"map_id":{},"x":0,"y":0,"link_to":{}}})", a, label)))
                .status,
            201);
  // A second device, so that a deletion that takes too much shows in the count.
  ASSERT_EQ(api_call(daemon, "POST", "/api/devices", quiet_device("stays")).status, 201);
  {
    // The block ends the life of this handle before count_rows and the delete request need the
    // store themselves.
    auto db = daemon.state().store->lock();
    store::MapItemInput second;
    // Puts device 1 on a second map as well, so the deletion has to find its items on more than
    // one map.
    second.kind = store::MapItemKind::Device;
    second.device_id = 1;
    auto item = store::insert_map_item(**db, b, second);
    ASSERT_TRUE(item);
    // The other end of the second link: an item of map b that opens map a and has no tie to the
    // device.
    store::MapItemInput door;
    door.kind = store::MapItemKind::Submap;
    door.submap_id = a;
    auto other = store::insert_map_item(**db, b, door);
    ASSERT_TRUE(other);
    store::LinkInput link;
    link.from_item_id = other->id;
    link.to_item_id = item->id;
    ASSERT_TRUE(store::insert_link(**db, b, link));
    // Adds the row in events that must survive the deletion.
    ASSERT_TRUE(store::open_outage(**db, 1, 1000));
    ASSERT_TRUE((*db)->execute_batch(
        "INSERT INTO device_credentials (scope_kind, scope_id, kind, access, username, secret_enc, created_at, "
        "updated_at, updated_by) VALUES ('device', 1, 'winbox', 'admin', 'u', x'00', 1, 1, 't')"));
  }
  // One link came from the creation on map a, the other was added by hand on map b.
  EXPECT_EQ(count_rows(daemon, "links"), 2);

  HttpAnswer gone = api_call(daemon, "DELETE", "/api/devices/1");
  EXPECT_EQ(gone.status, 204);
  EXPECT_EQ(gone.body, "");
  // An answer without a body carries no content type, so the header must be absent, not empty.
  EXPECT_EQ(gone.header("content-type"), nullptr);
  EXPECT_EQ(count_rows(daemon, "devices"), 1);
  EXPECT_EQ(count_rows(daemon, "map_items"), 2);  // the label and the door
  // Both links had one end at an item of device 1, so they go with it although their other ends
  // stay.
  EXPECT_EQ(count_rows(daemon, "links"), 0);
  EXPECT_EQ(count_rows(daemon, "device_credentials"), 0);
  // The outage stays although its device is gone, so events can hold ids that no longer match a
  // device.
  EXPECT_EQ(count_rows(daemon, "events"), 1);

  // Deleting twice is not silently accepted: the second call finds no row and answers 404.
  HttpAnswer again = api_call(daemon, "DELETE", "/api/devices/1");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, R"({"error":"no device 1"})");
  EXPECT_EQ(api_call(daemon, "DELETE", "/api/devices/one").status, 400);
}

}  // namespace
