/*
 * Pins down how read_launch_kit turns a JSON text into a kit or into one error line. Two tables
 * drive it: bodies that must be read, with the values expected from them, and bodies that must be
 * refused, with the exact message. The messages are compared as whole strings, so a change of
 * wording, of the field order in which faults are found, or of the way columns are counted breaks
 * a row.
 */
#include "tools/launch_kit.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace pelmo_desktop::tools {
namespace {

using Text = std::optional<std::string>;

// One accepted body and what must come out of it. Keys with no member here, such as device_id and
// kind, may stand in the body and are not checked.
struct Read {
  std::string body;
  std::string name, address, purpose;
  // Empty means null or left out, which read the same. An empty string would be a value of its
  // own.
  Text access, username, password;
};

TEST(LaunchKit, GrantsReadInEitherFormAndOrder) {
  // The array form goes by position: name, address, purpose, access, username, password, so
  // "admin" in fifth place is the username. The last three may be left off. In the object form,
  // unknown keys are skipped with whatever they hold, even when repeated like "x".
  const Read cases[] = {
      {R"({"device_id":7,"name":"core-1","address":"10.0.0.1","purpose":"winbox","access":null,)"
       R"("kind":null,"username":null,"password":null})",
       "core-1", "10.0.0.1", "winbox", {}, {}, {}},
      {R"({"device_id":7,"name":"core-1","address":"10.0.0.1","purpose":"winbox"})", "core-1", "10.0.0.1", "winbox",
       {}, {}, {}},
      {R"({"password":"p\"w\\\n","username":"admin","kind":"routeros","access":"full","purpose":"web",)"
       R"("address":"fe80::1","name":"core-1","device_id":7})",
       "core-1", "fe80::1", "web", "full", "admin", "p\"w\\\n"},
      {R"( {"x":{"a":[1,{"b":[null,true]}],"c":"d"},"x":1,"name":"","address":"h","purpose":"ssh"} )", "", "h",
       "ssh", {}, {}, {}},
      {R"(["core-1","10.0.0.1","web",null,"admin",null])", "core-1", "10.0.0.1", "web", {}, "admin", {}},
      {R"(["n","a","winbox"])", "n", "a", "winbox", {}, {}, {}},
  };
  for (const auto& c : cases) {
    auto kit = read_launch_kit(c.body);
    // Has to stop the test here, since the lines below reach into a kit that would not exist.
    ASSERT_TRUE(kit) << c.body << ": " << kit.error();
    EXPECT_EQ(kit->name, c.name) << c.body;
    EXPECT_EQ(kit->address, c.address) << c.body;
    EXPECT_EQ(kit->purpose, c.purpose) << c.body;
    EXPECT_EQ(kit->access, c.access) << c.body;
    EXPECT_EQ(kit->username, c.username) << c.body;
    EXPECT_EQ(kit->password ? Text(kit->password->view()) : std::nullopt, c.password) << c.body;
  }
}

TEST(LaunchKit, EveryFaultIsOneJsonTextWithItsPlace) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "json: EOF while parsing a value at line 1 column 0"},
      {"null", "json: invalid type: null, expected struct LaunchKit at line 1 column 4"},
      {"true", "json: invalid type: boolean `true`, expected struct LaunchKit at line 1 column 4"},
      {"12", "json: invalid type: integer `12`, expected struct LaunchKit at line 1 column 2"},
      {R"("kit")", "json: invalid type: string \"kit\", expected struct LaunchKit at line 1 column 5"},
      {"{}", "json: missing field `name` at line 1 column 2"},
      {R"({"name":"n","purpose":"web"})", "json: missing field `address` at line 1 column 28"},
      {R"({"Name":"n","address":"a","purpose":"web"})", "json: missing field `name` at line 1 column 42"},
      {R"({"name":null,"address":"a","purpose":"web"})",
       "json: invalid type: null, expected a string at line 1 column 12"},
      {R"({"name":"n","address":["a"],"purpose":"web"})",
       "json: invalid type: sequence, expected a string at line 1 column 22"},
      {R"({"name":"n","address":{},"purpose":"web"})",
       "json: invalid type: map, expected a string at line 1 column 22"},
      {R"({"name":"n","address":"a","purpose":"web","access":1})",
       "json: invalid type: integer `1`, expected a string at line 1 column 52"},
      {R"({"name":"n","address":"a","purpose":"web","access":1.5})",
       "json: invalid type: floating point `1.5`, expected a string at line 1 column 54"},
      {R"({"username":null,"username":"u","name":"n"})", "json: duplicate field `username` at line 1 column 27"},
      {R"({"name":"n","address":"a","purpose":"web"}x)", "json: trailing characters at line 1 column 43"},
      {R"(["a","b"])", "json: invalid length 2, expected struct LaunchKit with 6 elements at line 1 column 9"},
      {R"(["a","b","c",null,null,null,null])", "json: trailing characters at line 1 column 29"},
      {R"(["a","b","c",null,null,null,])", "json: trailing comma at line 1 column 29"},
      {R"(["a","b",null])", "json: invalid type: null, expected a string at line 1 column 13"},
      {R"({"name":"n",})", "json: trailing comma at line 1 column 13"},
      {R"({"name" "n"})", "json: expected `:` at line 1 column 9"},
      {R"({"name":"n")", "json: EOF while parsing an object at line 1 column 11"},
      {R"({"name":"n)", "json: EOF while parsing a string at line 1 column 10"},
      {R"({name:1})", "json: key must be a string at line 1 column 2"},
      {R"({"name":"\q"})", "json: invalid escape at line 1 column 11"},
      {"{\"name\":\"a\tb\"}", "json: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
      {R"({"x":tru})", "json: expected ident at line 1 column 9"},
      {"{\n  \"name\": \"n\",\n  \"address\": 5\n}", "json: invalid type: integer `5`, expected a string at line 3 column 14"},
  };
  for (const auto& [body, text] : cases) {
    auto kit = read_launch_kit(body);
    ASSERT_FALSE(kit) << body;
    EXPECT_EQ(kit.error(), text) << body;
  }
}

}  // namespace
}  // namespace pelmo_desktop::tools
