/*
 * Checks how JSON text is bound to C++ structs and written back, using small records that between
 * them have required, optional, flattened, computed, constant and when-present members. A struct
 * takes part through a specialization of json::Record, an enumeration through json::Variants, and
 * these must be declared before the first read or write that uses them. json::read works straight
 * from text and reports a line and column, while json::from_value starts from a parsed tree and
 * reports no place. Refusals are compared as whole messages, so a change of wording or column in
 * the reader makes a row fail. The tests share these types but no state.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "settings/settings_json.h"
#include "error_text.h"
#include "json/bind.h"

namespace json = pelmo_core::json;
using pelmo_test::error_of;
using pelmo_core::settings::PingSettings;
using pelmo_core::settings::SnmpSettings;

// Records shaped like the API's request bodies: required and defaulted members,
// optionals, nested records, an enumeration, a flattened record.
namespace {

enum class Kind { Device, Submap, Label };

// The defaulted comparison lets a test compare a whole record at once, including whether link_to
// is set.
struct Place {
  std::uint32_t map_id = 0;
  double x = 0;
  double y = 0;
  std::optional<std::uint32_t> link_to;
  bool operator==(const Place&) const = default;
};

struct Input {
  std::string name;
  std::string address;
  // The values are, in order, enabled, interval_ms, timeout_ms, down_after and up_after. They
  // stand when the JSON has no ping member, and the tests below repeat them, so a change here must
  // be made there too.
  PingSettings ping{true, 1000, 2000, 3, 2};
  SnmpSettings snmp = SnmpSettings::defaults();
  std::vector<std::string> tags;
  std::optional<std::uint32_t> parent_id;
  std::optional<double> map_x;
  std::optional<bool> paused;
  bool operator==(const Input&) const = default;
};

// Input has no key of its own in the JSON: its members lie beside place in the same object.
struct NewInput {
  std::optional<Place> place;
  Input input;
};

// Holds signed and unsigned integers of several widths, so that the limits of each can be tested.
// The default of 11 for font_px is not zero, which lets a test tell a kept default from a zeroed
// member.
struct Item {
  Kind kind = Kind::Label;
  std::int32_t sort_order = 0;
  std::uint8_t font_px = 11;
  std::int64_t offset = 0;
  std::uint64_t speed_bps = 0;
  std::optional<std::vector<std::uint32_t>> devices;
};

struct Flag {
  bool paused = false;
};

}  // namespace

template <>
struct json::Record<Place> {
  // Messages quote this name and not the C++ one: a 7 given for a Place is refused with "expected
  // struct Placement".
  static constexpr std::string_view name = "Placement";
  static constexpr auto fields =
      std::tuple{required("map_id", &Place::map_id), required("x", &Place::x),
                 required("y", &Place::y), optional("link_to", &Place::link_to)};
};

template <>
struct json::Record<Input> {
  static constexpr std::string_view name = "DeviceInput";
  // The order here is also the order of elements when the record is given as an array, and the
  // order in which members are written. Moving an entry changes both, and adding one changes the
  // "8 elements" in the message for an array that is too short.
  static constexpr auto fields = std::tuple{
      required("name", &Input::name),      required("address", &Input::address),
      optional("ping", &Input::ping),      optional("snmp", &Input::snmp),
      optional("tags", &Input::tags),      optional("parent_id", &Input::parent_id),
      optional("map_x", &Input::map_x),    optional("paused", &Input::paused)};
};

template <>
struct json::Record<NewInput> {
  static constexpr std::string_view name = "NewDevice";
  // A key other than place is set aside and offered to Input after the closing brace. Since that
  // needs keys, this record is refused when given as an array, although a plain Input can be read
  // from one.
  static constexpr auto fields =
      std::tuple{optional("place", &NewInput::place), flatten(&NewInput::input)};
};

template <>
struct json::Variants<Kind> {
  // Names and values are paired by position, so both lists must be changed together. The names
  // match exactly, including case: "Device" is refused. The refusal lists them in this order.
  static constexpr std::string_view names[] = {"device", "submap", "label"};
  static constexpr Kind values[] = {Kind::Device, Kind::Submap, Kind::Label};
};

template <>
struct json::Record<Item> {
  static constexpr std::string_view name = "Item";
  // Only kind must be present; the other members keep the initialisers of Item when their keys are
  // absent.
  static constexpr auto fields = std::tuple{
      required("kind", &Item::kind),         optional("sort_order", &Item::sort_order),
      optional("font_px", &Item::font_px),   optional("offset", &Item::offset),
      optional("speed_bps", &Item::speed_bps), optional("devices", &Item::devices)};
};

template <>
struct json::Record<Flag> {
  static constexpr std::string_view name = "Paused";
  static constexpr auto fields = std::tuple{required("paused", &Flag::paused)};
};

TEST(JsonBind, AbsentMembersTakeTheRecordsDefaults) {
  // The spaces around the address are expected back unchanged: binding copies the string and does
  // not trim it.
  auto r = json::read<Input>(R"({"name":"core-1","address":" 10.0.0.1 "})");
  ASSERT_TRUE(r) << r.error().to_string();
  Input expected;
  expected.name = "core-1";
  expected.address = " 10.0.0.1 ";
  EXPECT_EQ(*r, expected);
  EXPECT_EQ(r->ping, (PingSettings{true, 1000, 2000, 3, 2}));

  // Null empties a std::optional member just as leaving it out does. The unknown key x is skipped
  // together with the object nested in it.
  auto nulls = json::read<Input>(
      R"({"name":"a","address":"b","parent_id":null,"map_x":null,"paused":null,"x":{"y":[null]}})");
  ASSERT_TRUE(nulls) << nulls.error().to_string();
  EXPECT_EQ(nulls->parent_id, std::nullopt);
  EXPECT_EQ(nulls->paused, std::nullopt);

  // An integer is accepted where a double is expected, so 120 becomes 120.0.
  auto given = json::read<Input>(R"({"name":"a","address":"b","parent_id":4,"map_x":120,"paused":false,"tags":["x"]})");
  ASSERT_TRUE(given) << given.error().to_string();
  EXPECT_EQ(given->parent_id, 4u);
  EXPECT_EQ(given->map_x, 120.0);
  EXPECT_EQ(given->paused, false);
  EXPECT_EQ(given->tags, std::vector<std::string>{"x"});

  // An array fills members by position. Two elements cover name and address, the two required
  // ones, and the other six members take their defaults.
  auto array = json::read<Input>(R"(["a","b"])");
  ASSERT_TRUE(array) << array.error().to_string();
  EXPECT_EQ(array->ping, expected.ping);
  EXPECT_EQ(array->snmp, expected.snmp);
}

TEST(JsonBind, RefusalsOfRecordsWithDefaults) {
  // A missing member is placed at the closing brace: {"address":"b"} is 15 characters long, hence
  // column 15. A wrong scalar is placed at its last character, and a repeated key where its second
  // copy ends, before its value is read. Being optional in the record only allows the key to be
  // absent: null is still refused for ping and tags, because their C++ types are not
  // std::optional. A ping that is given must also be complete, as its defaults are not merged
  // member by member.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"address":"b"})", "missing field `name` at line 1 column 15"},
      {R"({})", "missing field `name` at line 1 column 2"},
      {R"({"name":"a"})", "missing field `address` at line 1 column 12"},
      {R"({"name":null,"address":"b"})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"name":"a","address":"b","ping":null})",
       "invalid type: null, expected struct PingSettings at line 1 column 37"},
      {R"({"name":"a","address":"b","ping":{"enabled":false}})",
       "missing field `interval_ms` at line 1 column 50"},
      {R"({"name":"a","address":"b","snmp":{"version":"v3"}})",
       "unknown variant `v3`, expected `v1` or `v2c` at line 1 column 48"},
      {R"({"name":"a","address":"b","tags":null})",
       "invalid type: null, expected a sequence at line 1 column 37"},
      {R"({"name":"a","address":"b","parent_id":-1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 40"},
      {R"({"name":"a","address":"b","map_x":"1"})",
       "invalid type: string \"1\", expected f64 at line 1 column 37"},
      {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18"},
      {R"(["a"])", "invalid length 1, expected struct DeviceInput with 8 elements at line 1 column 5"},
      {R"(["a","b",null])", "invalid type: null, expected struct PingSettings at line 1 column 13"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(json::read<Input>(c.text)), c.error) << c.text;
}

TEST(JsonBind, FlattenedRecordReadsTheRestOnceTheObjectEnds) {
  auto bare = json::read<NewInput>(R"({"name":"a","address":"b"})");
  ASSERT_TRUE(bare) << bare.error().to_string();
  EXPECT_EQ(bare->place, std::nullopt);
  EXPECT_EQ(bare->input.name, "a");
  EXPECT_EQ(bare->input.ping, (PingSettings{true, 1000, 2000, 3, 2}));

  // The members of Input are spread around place and out of order, and colour and place_extra
  // belong to neither record. Ping is given as an array, which shows that a value set aside can
  // still be read in either form.
  auto placed = json::read<NewInput>(
      R"({"colour":"red","place":{"map_id":2,"x":1.5,"y":-3},"ping":[false,5,6,7,8],"address":"b","name":"a","place_extra":null})");
  ASSERT_TRUE(placed) << placed.error().to_string();
  EXPECT_EQ(placed->place, (Place{2, 1.5, -3.0, std::nullopt}));
  EXPECT_EQ(placed->input.ping, (PingSettings{false, 5, 6, 7, 8}));
  EXPECT_EQ(placed->input.address, "b");

  auto null_place = json::read<NewInput>(R"({"place":null,"name":"a","address":"b"})");
  ASSERT_TRUE(null_place);
  EXPECT_EQ(null_place->place, std::nullopt);

  // The same repeated name that a plain Input reports at column 18 is reported here at column 37,
  // the closing brace, because the set-aside keys are compared only then. A number is still
  // converted while it is being set aside, so 1e400 is refused at its own place even though no
  // member is called x.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      // The set-aside members are read after the closing brace, so their faults are placed there.
      {R"({"name":"a"})", "missing field `address` at line 1 column 12"},
      {R"({"name":"a","name":"b","address":"c"})", "duplicate field `name` at line 1 column 37"},
      {R"({"name":"a","address":"b","ping":null})",
       "invalid type: null, expected struct PingSettings at line 1 column 38"},
      {R"({"name":"a","address":"b","ping":[true]})",
       "invalid length 1, expected struct PingSettings with 5 elements at line 1 column 40"},
      {R"({"name":"a","address":"b","ping":[true,1,2,3,4,5]})",
       "invalid length 6, expected 5 elements in sequence at line 1 column 50"},
      // Members read at once keep their own places.
      {R"({"place":{"map_id":1,"x":1},"name":"a","address":"b"})",
       "missing field `y` at line 1 column 27"},
      {R"({"place":null,"place":null})", "duplicate field `place` at line 1 column 21"},
      {R"({"place":7})", "invalid type: integer `7`, expected struct Placement at line 1 column 10"},
      {R"({"name":"a","x":1e400})", "number out of range at line 1 column 21"},
      {R"(["a","b"])", "invalid type: sequence, expected struct NewDevice at line 1 column 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(json::read<NewInput>(c.text)), c.error) << c.text;
}

TEST(JsonBind, NumberWidthsEnumerationsAndOptionalLists) {
  // These are the limits of the types: the lowest i32 and i64, and the highest u8, u64 and u32.
  auto ok = json::read<Item>(
      R"({"kind":"submap","sort_order":-2147483648,"font_px":255,"offset":-9223372036854775808,"speed_bps":18446744073709551615,"devices":[1,4294967295]})");
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->kind, Kind::Submap);
  // Written as a subtraction because 2147483648 does not fit in a 32-bit int, and the minus sign
  // is applied only after the literal has its type.
  EXPECT_EQ(ok->sort_order, -2147483647 - 1);
  EXPECT_EQ(ok->font_px, 255);
  EXPECT_EQ(ok->speed_bps, 18446744073709551615u);
  EXPECT_EQ(ok->devices, (std::vector<std::uint32_t>{1, 4294967295u}));

  // Null and an empty list stay apart: null gives no list at all, while [] gives a list with no
  // elements.
  auto absent = json::read<Item>(R"({"kind":"label","devices":null})");
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->devices, std::nullopt);
  EXPECT_EQ(absent->font_px, 11);
  auto empty = json::read<Item>(R"({"kind":"label","devices":[]})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->devices, std::vector<std::uint32_t>{});

  // Rows without kind still report the bad number, since a missing member is noticed only when the
  // object ends. An integer just past a narrower limit stays an integer in the message, but
  // 18446744073709551616, one more than the highest u64, is held as floating point and is refused
  // for its type. The same happens to -0, as an integer has no negative zero. A sequence or map of
  // the wrong type is placed just before its bracket: in {"kind":["device"]} the colon is column
  // 8.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"kind":"Device"})",
       "unknown variant `Device`, expected one of `device`, `submap`, `label` at line 1 column 16"},
      // Well-formed JSON of the wrong kind is a misfit, not malformed text.
      {R"({"kind":1})", "invalid type: integer `1`, expected a string at line 1 column 9"},
      {R"({"kind":null})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"kind":["device"]})", "invalid type: sequence, expected a string at line 1 column 8"},
      {R"({"sort_order":2147483648})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 24"},
      {R"({"sort_order":-2147483649})",
       "invalid value: integer `-2147483649`, expected i32 at line 1 column 25"},
      {R"({"offset":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 29"},
      {R"({"speed_bps":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 15"},
      {R"({"speed_bps":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 33"},
      {R"({"font_px":-0})", "invalid type: floating point `-0.0`, expected u8 at line 1 column 13"},
      {R"({"devices":[1,-1]})", "invalid value: integer `-1`, expected u32 at line 1 column 16"},
      {R"({"devices":[1,]})", "trailing comma at line 1 column 15"},
      {R"({"devices":{}})", "invalid type: map, expected a sequence at line 1 column 11"},
      {R"({})", "missing field `kind` at line 1 column 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(json::read<Item>(c.text)), c.error) << c.text;
  // The category is checked apart from the text, so a caller can tell a value that does not fit
  // from input that ended early, which has the category Eof.
  for (const char* text : {R"({"kind":1})", R"({"kind":null})", R"({"kind":"Device"})"}) {
    auto r = json::read<Item>(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().category, json::Category::Data) << text;
  }
}

TEST(JsonBind, OneMemberRecordsCountElementsInTheSingular) {
  // With no element to point at, the place is the closing bracket, column 2.
  EXPECT_EQ(error_of(json::read<Flag>("[]")), "invalid length 0, expected struct Paused with 1 element at line 1 column 2");
  EXPECT_EQ(error_of(json::read<Flag>("{}")), "missing field `paused` at line 1 column 2");
  auto r = json::read<Flag>("[true]");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->paused);
}

TEST(JsonBind, RecordsReadFromATreeFailWithoutAPlace) {
  // The unknown key x is skipped when reading from a tree as well.
  auto tree = json::parse(R"({"enabled":true,"interval_ms":1,"timeout_ms":2,"down_after":3,"up_after":4,"x":[]})");
  ASSERT_TRUE(tree);
  auto ping = json::from_value<PingSettings>(*tree);
  ASSERT_TRUE(ping) << ping.error().to_string();
  EXPECT_EQ(*ping, (PingSettings{true, 1, 2, 3, 4}));

  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"enabled":true})", "missing field `interval_ms`"},
      {R"({"enabled":true,"enabled":true})", "duplicate field `enabled`"},
      {R"([true,1,2,3,300])", "invalid value: integer `300`, expected u8"},
      {R"([true,1,2])", "invalid length 3, expected struct PingSettings with 5 elements"},
      {R"("ping")", "invalid type: string \"ping\", expected struct PingSettings"},
      {R"({"enabled":"a\"b\nc\u0001"})", "invalid type: string \"a\\\"b\\nc\\u{1}\", expected a boolean"},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    ASSERT_TRUE(v) << c.text;
    auto r = json::from_value<PingSettings>(*v);
    ASSERT_FALSE(r) << c.text;
    // A tree keeps no line or column, so the message must end without "at line".
    EXPECT_FALSE(r.error().has_position());
    EXPECT_EQ(r.error().to_string(), c.error) << c.text;
    EXPECT_EQ(r.error().category, json::Category::Data);
  }
}

TEST(JsonBind, DeepInputEndsWithAnErrorNotACrash) {
  std::string text = R"({"name":"a","address":"b","ping":)";
  // PingSettings has no member x, so the 200 nested objects are all skipped, and the text then
  // ends with them still open.
  for (int i = 0; i < 200; ++i) text += "{\"x\":";
  auto r = json::read<Input>(text);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().category, json::Category::Eof);  // skipped members nest without limit
  // The target type bounds the depth here: three brackets open the three vectors, and the fourth
  // stands where a string is due. The reader stops there, at column 3, and does not descend into
  // the other 196.
  auto deep = json::read<std::vector<std::vector<std::vector<std::string>>>>(std::string(200, '['));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().to_string(), "invalid type: sequence, expected a string at line 1 column 3");
}

TEST(JsonBind, RecordsAreWrittenInFieldOrderWithNullsForAbsentOptionals) {
  Input input;
  input.name = "a";
  input.address = "b";
  input.map_x = 1.5;
  // Empty optionals are written as null, not left out, and an empty list as []. The text also
  // fixes the defaults of SnmpSettings, so changing those makes this comparison fail.
  EXPECT_EQ(json::to_json(input),
            R"({"name":"a","address":"b","ping":{"enabled":true,"interval_ms":1000,"timeout_ms":2000,"down_after":3,"up_after":2},"snmp":{"enabled":false,"version":"v2c","community":"public","port":161,"interval_s":900,"timeout_ms":2000,"retries":2},"tags":[],"parent_id":null,"map_x":1.5,"paused":null})");
  // The round trip covers flattening in both directions: the members of input are written beside
  // place and must be gathered into input again.
  NewInput created{Place{1, 2, 3, 4}, input};
  auto back = json::read<NewInput>(json::to_json(created));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->place, created.place);
  EXPECT_EQ(back->input, created.input);
}

TEST(JsonBind, MapsAreObjectsWrittenInKeyOrder) {
  using Pins = std::map<std::string, std::string>;
  auto pins = json::read<Pins>(R"({"https://b":"2","https://a":"1","https://b":"3"})");
  ASSERT_TRUE(pins) << pins.error().to_string();
  EXPECT_EQ(*pins, (Pins{{"https://a", "1"}, {"https://b", "3"}}));
  // Keys are ordered by byte value, which puts capital B (66) before small a (97).
  EXPECT_EQ(json::to_json(Pins{{"b", "x"}, {"B", "y"}, {"a", "z"}}), R"({"B":"y","a":"z","b":"x"})");
  EXPECT_EQ(json::to_json(Pins{}, json::Layout::Pretty), "{}");
  EXPECT_EQ(error_of(json::read<Pins>(R"({"a":1})")), "invalid type: integer `1`, expected a string at line 1 column 6");
  EXPECT_EQ(error_of(json::read<Pins>(R"(["a"])")), "invalid type: sequence, expected a map at line 1 column 0");
  auto tree = json::parse(R"({"a":"1","a":"2"})");
  ASSERT_TRUE(tree);
  // Reading from a tree follows the same rule: the later copy of the key wins.
  EXPECT_EQ(json::from_value<Pins>(*tree)->at("a"), "2");
}

// Records that are only written: answers and live messages.
namespace {

struct Sample {
  std::uint32_t id = 0;
  bool ok = false;
};

struct Message {
  std::uint32_t zeta = 0;
  float loss = 0;
  std::optional<Place> place;
  // Not owned: the vector must outlive the writing of the message. A null pointer is written as
  // null.
  const std::vector<Sample>* samples = nullptr;
  std::shared_ptr<const Flag> flag;
  std::int64_t signed_speed = 0;
};

}  // namespace

template <>
struct json::Record<Sample> {
  static constexpr std::string_view name = "Sample";
  // Written as a bare array without keys, so {1, true} becomes [1,true] and a reader depends on
  // the order of the fields.
  static constexpr Shape shape = Shape::Array;
  static constexpr auto fields = std::tuple{required("id", &Sample::id), required("ok", &Sample::ok)};
};

template <>
struct json::Record<Message> {
  static constexpr std::string_view name = "Message";
  // An empty place leaves its key out altogether, unlike an optional member, which is written as
  // null. The speed is converted to unsigned, which wraps a negative value: -1 becomes
  // 18446744073709551615. The type has no member in Message behind it and is the same text for any
  // message.
  static constexpr auto fields = std::tuple{
      required("zeta", &Message::zeta),
      required("loss", &Message::loss),
      when_present("place", &Message::place),
      required("samples", &Message::samples),
      required("flag", &Message::flag),
      computed("speed", [](const Message& m) { return static_cast<std::uint64_t>(m.signed_speed); }),
      constant("type", "message")};
};

TEST(JsonBind, WrittenRecordsInDeclaredAndSortedOrder) {
  const std::vector<Sample> samples{{1, true}, {2, false}};
  Message m{9, 33.3F, std::nullopt, &samples, std::make_shared<const Flag>(Flag{true}), -1};
  // The loss is written with the few digits that identify the float, 33.3, and there is no place
  // key because place is empty.
  EXPECT_EQ(json::to_json(m),
            R"({"zeta":9,"loss":33.3,"samples":[[1,true],[2,false]],"flag":{"paused":true},"speed":18446744073709551615,"type":"message"})");
  // Sorted: keys in byte order at every level, and f32 widened as a value tree holds it.
  m.place = Place{1, 2, 3, std::nullopt};
  // With both pointers null, samples and flag must still appear, as null.
  m.samples = nullptr;
  m.flag = nullptr;
  // Sorting reaches into place too: link_to comes first there although it is declared last. The
  // float 33.3F widened to double is no longer nearest to 33.3, hence 33.29999923706055.
  EXPECT_EQ(json::to_json<json::Order::Sorted>(m),
            R"({"flag":null,"loss":33.29999923706055,"place":{"link_to":null,"map_id":1,"x":2.0,"y":3.0},"samples":null,"speed":18446744073709551615,"type":"message","zeta":9})");
}
