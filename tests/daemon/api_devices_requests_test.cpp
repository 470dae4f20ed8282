// How the device routes read their bodies, on the real daemon: the framework's
// refusals, each reader message, the array form where it is allowed and
// refused where it is not, and bodies built to hurt the reader.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "api_calls.h"
#include "daemon_server.h"

namespace {

using nlohmann::json;
using pelmo_test::api_call;
using pelmo_test::api_send;
using pelmo_test::DaemonServer;
using pelmo_test::HttpAnswer;

// Opens the 422 answers: the body is valid JSON as far as it was read, but a member is missing,
// repeated, or of the wrong type or range.
constexpr std::string_view kMisfit = "Failed to deserialize the JSON body into the target type: ";
// Opens the 400 answers, where the text itself cannot be read as JSON or goes past a limit of the
// parser.
constexpr std::string_view kMalformed = "Failed to parse the request body as JSON: ";

const std::string kPing = R"("ping":{"enabled":true,"interval_ms":1000,"timeout_ms":2000,"down_after":3,"up_after":2})";

struct Case {
  std::string method;
  std::string target;
  std::string body;
  int status;
  std::string starts;  // the answer body begins with this
};

// Sends the cases in order and uses non-fatal checks, so one wrong answer does not hide the rest.
// The daemon is shared by the whole table: a case that was accepted by mistake would leave its
// change for the ones after it and for the fixture's last check.
void expect_cases(DaemonServer& daemon, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    HttpAnswer a = api_call(daemon, c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target << " " << c.body << " -> " << a.body;
    // Comparing the beginning leaves room for details that follow the message, such as a position
    // in the body.
    EXPECT_TRUE(a.body.starts_with(c.starts)) << c.body << "\n got: " << a.body << "\n want: " << c.starts;
    // The content type is checked just for refusals made while reading the body. A refusal by the
    // handler itself is JSON, so a 400 counts here only if its expected text starts with the
    // reader's "Failed".
    if (c.status == 422 || (c.status == 400 && c.starts.starts_with("Failed"))) {
      EXPECT_EQ(*a.header("content-type"), "text/plain; charset=utf-8");
    }
  }
}

std::string misfit(std::string_view message) { return std::string(kMisfit) + std::string(message); }

// GoogleTest builds a new fixture for each test, and with it a new daemon, so the stored device
// has id 1 every time and the PUT cases can name it directly.
class ApiDeviceRequests : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, which would otherwise send its PUT
  // requests to a device that is not there.
  void SetUp() override {
    ASSERT_EQ(api_call(daemon, "POST", "/api/devices", R"({"name":"d","address":"127.0.0.1","paused":true})").status,
              201);
  }
  // Nothing a refusal reached may have changed the stored device.
  void TearDown() override {
    // One device must be left, still named d and still paused. A test that creates devices
    // therefore has to delete them, and one that changes device 1 has to put these values back.
    auto list = json::parse(api_call(daemon, "GET", "/api/devices").body);
    EXPECT_EQ(list.size(), 1U);
    EXPECT_EQ(list[0]["name"], "d");
    EXPECT_EQ(list[0]["paused"], true);
  }
  // A member, so that SetUp, the test body and TearDown all talk to the same daemon and store.
  DaemonServer daemon;
};

// The first missing member in declaration order is the one reported, whatever the body does
// contain. An empty object lacks both name and address and is told about name; SNMP settings with
// a port but no version are told about version. The same holds one level down, in ping, snmp and
// place.
TEST_F(ApiDeviceRequests, MissingMembersInDeclarationOrder) {
  expect_cases(daemon, {
      {"POST", "/api/devices", "{}", 422, misfit("missing field `name`")},
      {"POST", "/api/devices", R"({"address":"127.0.0.1"})", 422, misfit("missing field `name`")},
      {"POST", "/api/devices", R"({"name":"a"})", 422, misfit("missing field `address`")},
      {"PUT", "/api/devices/1", R"({"name":"a"})", 422, misfit("missing field `address`")},
      {"POST", "/api/devices", R"({"name":"a","address":"1.2.3.4","ping":{"enabled":false}})", 422,
       misfit("missing field `interval_ms`")},
      {"PUT", "/api/devices/1", R"({"name":"a","address":"1.2.3.4","snmp":{"enabled":false,"port":1}})", 422,
       misfit("missing field `version`")},
      {"POST", "/api/devices", R"({"name":"a","address":"1.2.3.4","place":{"map_id":1,"x":1}})", 422,
       misfit("missing field `y`")},
      {"POST", "/api/devices", R"({"name":"a","address":"1.2.3.4","place":{}})", 422, misfit("missing field `map_id`")},
      {"PUT", "/api/devices/1/paused", "{}", 422, misfit("missing field `paused`")},
  });
}

// Repeats, wrong types, values out of range and unknown variants all give 422, as the body is
// well-formed JSON. A repeat is refused even when the second value is null, as with place.
TEST_F(ApiDeviceRequests, DuplicatesWrongTypesRangesAndVariants) {
  // The range cases sit just outside the types: 256 for u8, 65536 for u16, 4294967296 for u32, and
  // negative numbers. A whole number written as 1000.0 or 1e3 is still a floating point number and
  // is refused by type, not by value; its expected text stops after 1000, so the way the rest of
  // the number is printed is left open. Variant names are case-sensitive: V2C is not v2c.
  expect_cases(daemon, {
      {"POST", "/api/devices", R"({"name":"a","name":"b","address":"1.2.3.4"})", 422, misfit("duplicate field `name`")},
      {"PUT", "/api/devices/1", R"({"name":"a","address":"1.2.3.4","address":"1.2.3.5"})", 422,
       misfit("duplicate field `address`")},
      {"POST", "/api/devices",
       R"({"name":"a","address":"1.2.3.4","place":{"map_id":1,"x":1,"y":1},"place":null})", 422,
       misfit("duplicate field `place`")},
      {"POST", "/api/devices", R"({"name":null,"address":"1.2.3.4"})", 422,
       misfit("invalid type: null, expected a string")},
      {"POST", "/api/devices", R"({"name":"a","address":"1.2.3.4","ping":null})", 422,
       misfit("invalid type: null, expected struct PingSettings")},
      {"PUT", "/api/devices/1", R"({"name":"a","address":"1.2.3.4","snmp":null})", 422,
       misfit("invalid type: null, expected struct SnmpSettings")},
      {"POST", "/api/devices", R"({"name":"a","address":"1.2.3.4","tags":null})", 422,
       misfit("invalid type: null, expected a sequence")},
      {"POST", "/api/devices", R"({"name":"a","address":"1.2.3.4","notes":null})", 422,
       misfit("invalid type: null, expected a string")},
      {"POST", "/api/devices", R"({"name":5,"address":"1.2.3.4"})", 422,
       misfit("invalid type: integer `5`, expected a string")},
      {"POST", "/api/devices", R"({"name":"a","address":"1.2.3.4","parent_id":true})", 422,
       misfit("invalid type: boolean `true`, expected u32")},
      {"POST", "/api/devices", R"({"name":"a","address":"1.2.3.4","place":{"map_id":null,"x":1,"y":1}})", 422,
       misfit("invalid type: null, expected u32")},
      {"POST", "/api/devices", R"({"name":"a","address":"1.2.3.4","place":{"map_id":1,"x":null,"y":1}})", 422,
       misfit("invalid type: null, expected f64")},
      {"PUT", "/api/devices/1", R"({"name":"a","address":"1.2.3.4","ping":{"enabled":true,"interval_ms":1000,)"
                                R"("timeout_ms":2000,"down_after":256,"up_after":2}})",
       422, misfit("invalid value: integer `256`, expected u8")},
      {"PUT", "/api/devices/1", R"({"name":"a","address":"1.2.3.4","ping":{"enabled":true,"interval_ms":-1,)"
                                R"("timeout_ms":2000,"down_after":3,"up_after":2}})",
       422, misfit("invalid value: integer `-1`, expected u32")},
      {"PUT", "/api/devices/1", R"({"name":"a","address":"1.2.3.4","ping":{"enabled":true,"interval_ms":1000.0,)"
                                R"("timeout_ms":2000,"down_after":3,"up_after":2}})",
       422, misfit("invalid type: floating point `1000")},
      {"PUT", "/api/devices/1", R"({"name":"a","address":"1.2.3.4","ping":{"enabled":true,"interval_ms":1e3,)"
                                R"("timeout_ms":2000,"down_after":3,"up_after":2}})",
       422, misfit("invalid type: floating point `1000")},
      {"PUT", "/api/devices/1", R"({"name":"a","address":"1.2.3.4","snmp":{"enabled":true,"version":"v2c",)"
                                R"("community":"c","port":65536,"interval_s":1,"timeout_ms":1,"retries":1}})",
       422, misfit("invalid value: integer `65536`, expected u16")},
      {"POST", "/api/devices", R"({"name":"a","address":"1.2.3.4","parent_id":4294967296})", 422,
       misfit("invalid value: integer `4294967296`, expected u32")},
      {"POST", "/api/devices", R"({"name":"a","address":"1.2.3.4","place":{"map_id":1,"x":1,"y":1,"link_to":-3}})", 422,
       misfit("invalid value: integer `-3`, expected u32")},
      {"PUT", "/api/devices/1", R"({"name":"a","address":"1.2.3.4","snmp":{"enabled":true,"version":"v3",)"
                                R"("community":"c","port":1,"interval_s":1,"timeout_ms":1,"retries":1}})",
       422, misfit("unknown variant `v3`, expected `v1` or `v2c`")},
      {"POST", "/api/devices", R"({"name":"a","address":"1.2.3.4","snmp":{"enabled":true,"version":"V2C",)"
                               R"("community":"c","port":1,"interval_s":1,"timeout_ms":1,"retries":1}})",
       422, misfit("unknown variant `V2C`, expected `v1` or `v2c`")},
      {"PUT", "/api/devices/1/paused", R"({"paused":"yes"})", 422,
       misfit("invalid type: string \"yes\", expected a boolean")},
  });
}

// A body may be an array of the members in declaration order, except for a new device, whose
// reader insists on an object at the top level. Its nested place does take the array form.
TEST_F(ApiDeviceRequests, TheArrayFormWhereItIsAllowed) {
  // The length in the message is the number of elements found before the reader ran out:
  // `[true,1000]` gives 2 where five are needed. In the SNMP case the ping array has its full five
  // elements, so that the reader gets as far as the short one. Too many elements is another kind
  // of error: `[true,false]` for a single member is reported as trailing characters, with a 400.
  expect_cases(daemon, {
      {"POST", "/api/devices", R"(["a","1.2.3.4"])", 422, misfit("invalid type: sequence, expected struct NewDevice")},
      {"PUT", "/api/devices/1", R"(["a"])", 422,
       misfit("invalid length 1, expected struct DeviceInput with 11 elements")},
      {"PUT", "/api/devices/1", "[]", 422, misfit("invalid length 0, expected struct DeviceInput with 11 elements")},
      {"PUT", "/api/devices/1", R"(["a","1.2.3.4",[true,1000]])", 422,
       misfit("invalid length 2, expected struct PingSettings with 5 elements")},
      {"PUT", "/api/devices/1", R"(["a","1.2.3.4",[true,1,1,1,1],[true,"v1","c"]])", 422,
       misfit("invalid length 3, expected struct SnmpSettings with 7 elements")},
      {"POST", "/api/devices", R"({"name":"a","address":"1.2.3.4","place":[1,2.0]})", 422,
       misfit("invalid length 2, expected struct Placement with 4 elements")},
      {"PUT", "/api/devices/1/paused", "[]", 422, misfit("invalid length 0, expected struct Paused with 1 element")},
      {"PUT", "/api/devices/1/paused", "[true,false]", 400, std::string(kMalformed) + "trailing characters"},
  });
  // Within limits the array form reads like the object form. (Restores the stored
  // device for the fixture's check.)
  EXPECT_EQ(api_call(daemon, "PUT", "/api/devices/1/paused", "[true]").status, 204);
  // Eleven elements: name, address, five ping values in one array, seven SNMP values in another,
  // an empty list, an empty text, four nulls and the paused flag. One left out would give the
  // invalid length answer from the table above.
  HttpAnswer put = api_call(daemon, "PUT", "/api/devices/1",
                            R"(["d","127.0.0.1",[true,1000,2000,3,2],[false,"v2c","public",161,900,2000,2],[],"",)"
                            R"(null,null,null,null,true])");
  EXPECT_EQ(put.status, 200) << put.body;
}

// Refusals that come before the members of the body are looked at: content type, size, JSON syntax
// and the id in the path.
TEST_F(ApiDeviceRequests, FrameworkRefusals) {
  const std::string ok = R"({"name":"a","address":"127.0.0.1"})";
  const pelmo_test::HeaderList json_type = {{"Content-Type", "application/json"}};
  // Has headers of its own, unlike Case, because a wrong or absent Content-Type is the very thing
  // under test.
  struct Framed {
    std::string method;
    std::string target;
    std::string body;
    pelmo_test::HeaderList headers;  // exactly these
    int status;
    std::string body_text;  // exact, or a prefix when it ends in ": "
  };
  // A missing Content-Type is refused like a wrong one, and text/json does not count as JSON. The
  // body of 2,097,153 spaces is one byte over 2 MiB, and the answer is about its size, not about
  // the lack of JSON in it. The last case has both a bad id and a broken body; the id is what gets
  // reported.
  const std::vector<Framed> cases = {
      {"POST", "/api/devices", ok, {{"Content-Type", "text/plain"}}, 415,
       "Expected request with `Content-Type: application/json`"},
      {"POST", "/api/devices", ok, {}, 415, "Expected request with `Content-Type: application/json`"},
      {"PUT", "/api/devices/1/paused", R"({"paused":true})", {{"Content-Type", "text/json"}}, 415,
       "Expected request with `Content-Type: application/json`"},
      {"PUT", "/api/devices/1/paused", "", json_type, 400, std::string(kMalformed)},
      {"POST", "/api/devices", R"({"name":"a","address":"127.0.0.1")", json_type, 400, std::string(kMalformed)},
      {"POST", "/api/devices", ok + " x", json_type, 400, std::string(kMalformed)},
      {"POST", "/api/devices", std::string(2'097'153, ' '), json_type, 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"PUT", "/api/devices/abc/paused", "{", json_type, 400, "Invalid URL: Cannot parse `id` with value `abc` to a `u32`"},
  };
  for (const Framed& c : cases) {
    // Goes through fetch with the listed headers, so the entry without a Content-Type is really
    // sent without one.
    auto answer = pelmo_test::fetch(daemon.http(), {c.method, c.target, c.headers, c.body, {}, true});
    ASSERT_TRUE(answer);
    const HttpAnswer& a = *answer;
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target;
    // A text ending in a colon and a space is the fixed opening of a parser message, and what
    // follows it is not compared. The other texts must match to the last character.
    if (c.body_text.ends_with(": ")) {
      EXPECT_TRUE(a.body.starts_with(c.body_text)) << a.body;
    } else {
      EXPECT_EQ(a.body, c.body_text);
    }
    EXPECT_EQ(*a.header("content-type"), "text/plain; charset=utf-8") << c.method << " " << c.target;
  }
  // A JSON media type with parameters or a +json suffix is JSON; a whole 2 MiB body is read.
  std::string padded = R"({"name":"a","address":"127.0.0.1","paused":true})";
  // White space after a JSON value is allowed, so the padding does not change what is read. It
  // brings the body to 2,097,152 bytes, the largest size accepted; the table above has the size
  // one byte larger and gets a 413.
  padded += std::string(2'097'152 - padded.size(), ' ');
  for (const char* type : {"application/json; charset=utf-8", "application/merge+json", "APPLICATION/JSON"}) {
    HttpAnswer a = api_send(daemon, "POST", "/api/devices", padded, {{"Content-Type", type}});
    EXPECT_EQ(a.status, 201) << type << ": " << a.body;
    // The created device is deleted again, since the fixture expects a single one at the end. The
    // status is looked at first because a refusal is plain text, and parsing it as JSON would
    // throw.
    if (a.status == 201) {
      EXPECT_EQ(api_call(daemon, "DELETE", "/api/devices/" + std::to_string(json::parse(a.body)["id"].get<int>())).status,
                204);
    }
  }
}

// Unknown members are passed over at the top level and inside ping and place, whatever they hold,
// and an optional member may be null. That is unlike name, ping or tags, where a null is refused.
TEST_F(ApiDeviceRequests, UnknownMembersAndNullsForOptionalMembers) {
  const std::vector<std::string> bodies = {
      R"({"name":"a","address":"127.0.0.1","colour":"red","ping":{"enabled":true,"interval_ms":1000,"timeout_ms":2000,)"
      R"("down_after":3,"up_after":2,"colour":[1,{"x":null}]}})",
      R"({"name":"a","address":"127.0.0.1","parent_id":null,"map_x":null,"map_y":null,"source_id":null,"paused":null,)"
      R"("place":null})",
      R"({"name":"a","address":"127.0.0.1","place":{"map_id":1,"x":1,"y":1,"link_to":null,"z":3},"place2":{}})",
  };
  for (const std::string& body : bodies) {
    HttpAnswer a = api_call(daemon, "POST", "/api/devices", body);
    // The third names no map: its placement was read, and refused by the handler.
    if (body.find("\"z\"") != std::string::npos) {
      EXPECT_EQ(a.status, 404) << a.body;
      EXPECT_EQ(a.body, R"({"error":"no map 1"})");
      continue;
    }
    ASSERT_EQ(a.status, 201) << body << " -> " << a.body;
    auto d = json::parse(a.body);
    // Holds for both bodies that get here, the one that leaves paused out and the one that sends
    // null: either way the device starts unpaused.
    EXPECT_EQ(d["paused"], false);
    EXPECT_TRUE(d["source_id"].is_null());
    // The answer has an item member only when the device was placed on a map, and a null place
    // counts as no placement.
    EXPECT_FALSE(d.contains("item"));
    EXPECT_EQ(api_call(daemon, "DELETE", "/api/devices/" + std::to_string(d["id"].get<int>())).status, 204);
  }
}

// Nesting far deeper than a recursive reader could follow, numbers too large for their types, and
// broken text must each end in an ordinary answer from a daemon that goes on serving. TearDown
// then shows that it still does.
TEST_F(ApiDeviceRequests, BodiesBuiltToHurtTheReaderAreRefusedCleanly) {
  // 100,000 levels in 200,000 bytes, well below the 2 MiB body limit, so it is the depth that gets
  // refused and not the size.
  const std::string deep_array = std::string(100'000, '[') + std::string(100'000, ']');
  // Nests objects instead of arrays; two levels would be `{"a":{"a":1}}`. With 50,000 levels it
  // comes to 300,001 bytes, again below the body limit.
  const std::string deep_object = [] {
    std::string s;
    for (int i = 0; i < 50'000; ++i) s += R"({"a":)";
    s += "1";
    s += std::string(50'000, '}');
    return s;
  }();
  // In the tags case the first bracket opens the list and the second stands where a string
  // belongs, so reading stops there with a 422 and the depth is not reached. 1e400 is beyond the
  // range of a double and fails as JSON, with a 400. Integers too long for 64 bits are taken as
  // floating point, so they are refused by type, whereas 4294967296 is still an integer and
  // refused by value. The last two hold half a surrogate pair and a byte that is not UTF-8.
  expect_cases(daemon, {
      // A POST body keeps the members it does not know until the end: a deep one meets the reader's limit.
      {"POST", "/api/devices", R"({"name":"a","address":"127.0.0.1","extra":)" + deep_array + "}", 400,
       std::string(kMalformed) + "recursion limit exceeded"},
      {"POST", "/api/devices", R"({"name":"a","address":"127.0.0.1","extra":)" + deep_object + "}", 400,
       std::string(kMalformed) + "recursion limit exceeded"},
      // Typed members stop at the first level that does not fit.
      {"PUT", "/api/devices/1", R"({"name":"a","address":"1.2.3.4","tags":)" + deep_array + "}", 422,
       misfit("invalid type: sequence, expected a string")},
      {"POST", "/api/devices", deep_array, 422, misfit("invalid type: sequence, expected struct NewDevice")},
      {"POST", "/api/devices", R"({"name":"a","address":"127.0.0.1","map_x":1e400})", 400,
       std::string(kMalformed) + "number out of range"},
      {"POST", "/api/devices", R"({"name":"a","address":"127.0.0.1","parent_id":123456789012345678901234567890})", 422,
       misfit("invalid type: floating point")},
      {"PUT", "/api/devices/1", R"({"name":"a","address":"1.2.3.4","parent_id":-99999999999999999999})", 422,
       misfit("invalid type: floating point")},
      {"POST", "/api/devices", "{\"name\":\"a\\ud800\",\"address\":\"127.0.0.1\"}", 400, std::string(kMalformed)},
      {"POST", "/api/devices", "{\"name\":\"a\xff\",\"address\":\"127.0.0.1\"}", 400, std::string(kMalformed)},
  });
  // A member the PUT reader does not know is skipped however deep it goes.
  HttpAnswer skipped =
      api_call(daemon, "PUT", "/api/devices/1", R"({"name":"d","address":"127.0.0.1","extra":)" + deep_array + "}");
  // The body repeats the stored name and address but leaves paused out, and the fixture still
  // expects the device to be paused, so a PUT without that member must leave it set. The printed
  // answer is cut to 200 characters to keep a failure readable.
  EXPECT_EQ(skipped.status, 200) << skipped.body.substr(0, 200);
}

}  // namespace
