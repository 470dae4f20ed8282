/*
 * Checks how ping settings, SNMP settings and tag lists are read from JSON and written back, down
 * to the exact text of each refusal. Accepted input is compared with a value built in the test,
 * and written output with a literal string; the SNMP and tag texts are then read back to close the
 * circle. Refusals are tables of input and message in which line and column count too, so a change
 * in where the reader stops shows up as a failure. The tests share only one constant text and can
 * run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "settings/settings.h"
#include "error_text.h"
#include "store/tags.h"

using pelmo_core::settings::PingSettings;
using pelmo_core::settings::SnmpSettings;
using pelmo_core::settings::SnmpVersion;
namespace store = pelmo_core::store;
using pelmo_test::error_of;

namespace {

// This text is 81 characters long. The refusal case that appends one more character depends on
// that and expects column 82, so a change here moves that number.
const char* kPing = R"({"enabled":true,"interval_ms":1000,"timeout_ms":1000,"down_after":3,"up_after":2})";

}  // namespace

TEST(Settings, PingObjectAndArrayFormsRead) {
  // The values go in by position: enabled, interval_ms, timeout_ms, down_after, up_after. The
  // array form below relies on the same order.
  const PingSettings expected{true, 1000, 1000, 3, 2};
  // All of these must give the same value. Keys may come in any order, and an unknown key is
  // skipped with whatever is nested in it. "colour" appears twice in one text without complaint:
  // the duplicate check, tested further down, concerns known fields.
  const char* forms[] = {
      kPing,
      R"({"up_after":2,"down_after":3,"timeout_ms":1000,"interval_ms":1000,"enabled":true})",
      R"({"enabled":true,"colour":{"x":[1,{"y":null}]},"interval_ms":1000,"timeout_ms":1000,"down_after":3,"up_after":2,"colour":5})",
      "[true,1000,1000,3,2]",
      " \t\r\n[ true , 1000 , 1000 , 3 , 2 ]\n ",
      // Keys are compared after their escapes are resolved.
      R"({"\u0065nabled":true,"interval_ms":1000,"timeout_ms":1000,"down_after":3,"up\u005fafter":2})",
  };
  for (const char* text : forms) {
    auto r = PingSettings::from_json(text);
    // ASSERT leaves the test at the first text that fails, because the next line dereferences the
    // result and an error holds no value to read.
    ASSERT_TRUE(r) << text << ": " << r.error().message();
    EXPECT_EQ(*r, expected) << text;
  }
  // Any value that fits a field is taken, zeros and maxima included.
  auto edge = PingSettings::from_json(
      R"({"enabled":false,"interval_ms":0,"timeout_ms":4294967295,"down_after":0,"up_after":255})");
  ASSERT_TRUE(edge);
  // The extra parentheses keep the macro from splitting its argument at the commas inside the
  // braces. 4294967295 and 255 are the largest values of a 32-bit and an 8-bit unsigned field.
  EXPECT_EQ(*edge, (PingSettings{false, 0, 4294967295u, 0, 255}));
}

// The column tells how far the reader had come. A scalar is read whole first, so 256 is refused at
// its last digit, while a sequence is refused before its bracket is taken: in {"enabled":[true]}
// the bracket is column 12 and the error says 11. A duplicate is refused at the closing quote of
// the second key, before its value. A missing field is noticed only at the closing brace, and the
// first one in field order is named.
TEST(Settings, PingRefusalsNameTheFaultAndPlace) {
  // Several rows fix less obvious rules. 1e3 counts as floating point although it is a whole
  // number; "Enabled" is just an unknown key, so `enabled` is reported missing; and a skipped
  // value must still be valid JSON, as [1,] under "colour" shows.
  struct Case {
    // An owning string rather than a pointer, since one row is put together at run time from the
    // shared text and an extra character.
    std::string text;
    const char* error;
  } cases[] = {
      {R"({"enabled":true,"interval_ms":1000,"timeout_ms":1000,"down_after":3})",
       "missing field `up_after` at line 1 column 68"},
      {"{}", "missing field `enabled` at line 1 column 2"},
      {R"({"interval_ms":1000})", "missing field `enabled` at line 1 column 20"},
      {"[true,1000]",
       "invalid length 2, expected struct PingSettings with 5 elements at line 1 column 11"},
      {"[]", "invalid length 0, expected struct PingSettings with 5 elements at line 1 column 2"},
      {"[true,1000,1000,3,2,1]", "trailing characters at line 1 column 21"},
      {"[true,1000,1000,3,2,]", "trailing comma at line 1 column 21"},
      {R"({"enabled":true,"interval_ms":1000,"timeout_ms":1000,"down_after":256,"up_after":2})",
       "invalid value: integer `256`, expected u8 at line 1 column 69"},
      {R"({"enabled":true,"interval_ms":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 40"},
      {R"({"enabled":true,"interval_ms":-1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 32"},
      {R"({"enabled":true,"interval_ms":1000.5})",
       "invalid type: floating point `1000.5`, expected u32 at line 1 column 36"},
      {R"({"enabled":true,"interval_ms":1e3})",
       "invalid type: floating point `1000.0`, expected u32 at line 1 column 33"},
      {R"({"enabled":true,"interval_ms":"1000"})",
       "invalid type: string \"1000\", expected u32 at line 1 column 36"},
      {R"({"enabled":true,"interval_ms":null})",
       "invalid type: null, expected u32 at line 1 column 34"},
      {R"({"enabled":1})", "invalid type: integer `1`, expected a boolean at line 1 column 12"},
      {R"({"enabled":"true"})",
       "invalid type: string \"true\", expected a boolean at line 1 column 17"},
      {R"({"enabled":[true]})", "invalid type: sequence, expected a boolean at line 1 column 11"},
      {R"({"enabled":true,"enabled":true})", "duplicate field `enabled` at line 1 column 25"},
      {R"({"enabled":false,"enabled":true})", "duplicate field `enabled` at line 1 column 26"},
      {"null", "invalid type: null, expected struct PingSettings at line 1 column 4"},
      {"5", "invalid type: integer `5`, expected struct PingSettings at line 1 column 1"},
      {"\"x\"", "invalid type: string \"x\", expected struct PingSettings at line 1 column 3"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \n ", "EOF while parsing a value at line 2 column 1"},
      {"[true,1000,1000,3,2] [true,1000,1000,3,2]", "trailing characters at line 1 column 22"},
      {std::string(kPing) + "x", "trailing characters at line 1 column 82"},
      {R"({"enabled":true,"colour":[1,]})", "expected value at line 1 column 29"},
      {R"({"enabled":true)", "EOF while parsing an object at line 1 column 15"},
      {R"({"Enabled":true,"interval_ms":1000,"timeout_ms":1000,"down_after":3,"up_after":2})",
       "missing field `enabled` at line 1 column 81"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(PingSettings::from_json(c.text)), c.error) << c.text;
}

TEST(Settings, PingIsWrittenCompactInFieldOrder) {
  // Interval and timeout differ here, so writing one in place of the other would be caught.
  EXPECT_EQ((PingSettings{true, 1000, 2000, 3, 2}).to_json(),
            R"({"enabled":true,"interval_ms":1000,"timeout_ms":2000,"down_after":3,"up_after":2})");
  // The same limits as in the reading test, so zeros and maxima are covered in both directions.
  EXPECT_EQ((PingSettings{false, 0, 4294967295u, 0, 255}).to_json(),
            R"({"enabled":false,"interval_ms":0,"timeout_ms":4294967295,"down_after":0,"up_after":255})");
}

TEST(Settings, SnmpDefaultsRoundTripInFieldOrder) {
  const SnmpSettings d = SnmpSettings::defaults();
  // Each default is pinned on its own before the text is compared, so a changed default is
  // reported by field and not only as a difference in a long string.
  EXPECT_FALSE(d.enabled);
  EXPECT_EQ(d.version, SnmpVersion::V2c);
  EXPECT_EQ(d.community, "public");
  EXPECT_EQ(d.port, 161);
  EXPECT_EQ(d.interval_s, 900u);
  EXPECT_EQ(d.timeout_ms, 2000u);
  EXPECT_EQ(d.retries, 2);
  const std::string text = d.to_json();
  EXPECT_EQ(text,
            R"({"enabled":false,"version":"v2c","community":"public","port":161,"interval_s":900,"timeout_ms":2000,"retries":2})");
  auto back = SnmpSettings::from_json(text);
  ASSERT_TRUE(back) << back.error().message();
  // Compares whole structs, which covers the version too: it travels as the text "v2c" and has to
  // come back as the enumerator.
  EXPECT_EQ(*back, d);
}

TEST(Settings, SnmpVersionTextsAndCommunityEscapes) {
  EXPECT_EQ(to_string(SnmpVersion::V1), "v1");
  EXPECT_EQ(to_string(SnmpVersion::V2c), "v2c");
  // The community mixes the kinds of character a writer must tell apart: a quote, a backslash, a
  // newline, a control character and a two-byte UTF-8 letter. The numbers are all zero, which is
  // accepted for the port as well.
  SnmpSettings s{true, SnmpVersion::V1, "c\"o\\m\nm\x01\xc3\xa9", 0, 0, 0, 0};
  const std::string text = s.to_json();
  EXPECT_EQ(text,
            "{\"enabled\":true,\"version\":\"v1\",\"community\":\"c\\\"o\\\\m\\nm\\u0001\xc3\xa9\","
            "\"port\":0,\"interval_s\":0,\"timeout_ms\":0,\"retries\":0}");
  auto back = SnmpSettings::from_json(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
  // Array elements are taken in field order. 1, 2 and 3 differ so that a swap of interval_s,
  // timeout_ms and retries would show; 65535 is the largest port, and an empty community is
  // accepted.
  auto array = SnmpSettings::from_json(R"([true,"v1","",65535,1,2,3])");
  ASSERT_TRUE(array) << array.error().message();
  EXPECT_EQ(*array, (SnmpSettings{true, SnmpVersion::V1, "", 65535, 1, 2, 3}));
}

TEST(Settings, SnmpRefusals) {
  // This prefix is 27 characters long, so a version value starts at column 28. "V2C" with its
  // quotes takes five characters and is therefore refused at column 32.
  const std::string head = R"({"enabled":false,"version":)";
  // Fields are judged as they are met: port 70000 is refused although later fields are absent as
  // well. In the array of eight, the first seven are taken and the eighth is reported as trailing
  // characters at column 24.
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {head + R"("V2C"})", "unknown variant `V2C`, expected `v1` or `v2c` at line 1 column 32"},
      {head + R"("v3"})", "unknown variant `v3`, expected `v1` or `v2c` at line 1 column 31"},
      {head + R"(2})", "invalid type: integer `2`, expected a string at line 1 column 28"},
      {head + R"("v2c","community":"","port":70000})",
       "invalid value: integer `70000`, expected u16 at line 1 column 60"},
      {head + R"("v2c","community":null})",
       "invalid type: null, expected a string at line 1 column 49"},
      {head + R"("v2c","community":"","port":1,"interval_s":1,"timeout_ms":1,"retries":300})",
       "invalid value: integer `300`, expected u8 at line 1 column 100"},
      {head + R"("v2c","community":"","port":161,"interval_s":900,"timeout_ms":2000})",
       "missing field `retries` at line 1 column 94"},
      {"[false,\"v1\"]",
       "invalid length 2, expected struct SnmpSettings with 7 elements at line 1 column 12"},
      {R"([false,"v1","",1,2,3,4,5])", "trailing characters at line 1 column 24"},
      {"[]", "invalid length 0, expected struct SnmpSettings with 7 elements at line 1 column 2"},
      {"true", "invalid type: boolean `true`, expected struct SnmpSettings at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(SnmpSettings::from_json(c.text)), c.error) << c.text;
}

TEST(Settings, TagsKeepOrderDuplicatesAndEscapes) {
  // A tag list is not a set: the repeated "core" and the empty tag must both survive, each in its
  // place.
  const std::vector<std::string> tags = {"core", "", "core", "say \"hi\"\nthere"};
  const std::string text = store::tags_to_json(tags);
  EXPECT_EQ(text, R"(["core","","core","say \"hi\"\nthere"])");
  auto back = store::tags_from_json(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, tags);
  EXPECT_EQ(store::tags_to_json({}), "[]");
  // White space around and inside the brackets is accepted, and an empty list is a good result,
  // not an error.
  auto empty = store::tags_from_json(" [ ] ");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(Settings, TagsRefusals) {
  // A map in place of the list is refused at column 0, before its brace is taken, and an inner
  // list at column 5, before its bracket. Scalars are read to their end first, so null gives
  // column 4.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"{}", "invalid type: map, expected a sequence at line 1 column 0"},
      {"\"core\"", "invalid type: string \"core\", expected a sequence at line 1 column 6"},
      {"null", "invalid type: null, expected a sequence at line 1 column 4"},
      {"[\"a\",1]", "invalid type: integer `1`, expected a string at line 1 column 6"},
      {"[\"a\",null]", "invalid type: null, expected a string at line 1 column 9"},
      {"[\"a\",[\"b\"]]", "invalid type: sequence, expected a string at line 1 column 5"},
      {"[\"a\"] [\"b\"]", "trailing characters at line 1 column 7"},
      {"[\"a\",]", "trailing comma at line 1 column 6"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    auto r = store::tags_from_json(c.text);
    // A text that is wrongly accepted yields "no error", which matches no row, so it fails with a
    // readable message instead of reading an error that is not there.
    EXPECT_EQ(r ? "no error" : r.error().message(), c.error) << c.text;
  }
}
