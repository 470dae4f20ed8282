/*
 * Checks the text the writer produces on each of several paths: single numbers through format_f64
 * and format_f32, strings through append_string, streamed records through Writer, and built Value
 * trees through to_string and to_json. Expected texts are spelled out in full, so a change of
 * layout, escaping or number form shows at once. One test sends formatted doubles back through
 * parse to show that no precision is lost.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "json/numbers.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"

using namespace pelmo_core::json;

// Zero and sizes from 1e-5 up to, but not including, 1e16 are written plainly, others with an
// exponent: 9999999999999998.0 is plain, 1e16 is not. Whole numbers keep a .0 in plain form. JSON
// has no NaN or infinity, so these become null.
TEST(JsonWriter, DoublesTakeTheShortestFormOfTheirRange) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {12.5, "12.5"},
      {-2.5, "-2.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e16"},
      {123456789012345680.0, "1.2345678901234568e17"},
      {1e-5, "0.00001"},
      {1.25e-5, "0.0000125"},
      {9e-6, "9e-6"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {-1.5e-7, "-1.5e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {33.33333206176758, "33.33333206176758"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_f64(c.value), c.text) << c.text;
}

// The digits need only single out the value among floats: 33.333332f is 33.33333206176758 as a
// double, but eight digits do here. The plain form runs from 1e-6 up to, but not including, 1e13,
// unlike the range for doubles.
TEST(JsonWriter, FloatsTakeTheShortestFormOfTheirOwnWidth) {
  struct Case {
    float value;
    const char* text;
  } cases[] = {
      {1.0f, "1.0"},
      {0.1f, "0.1"},
      {33.333332f, "33.333332"},
      {-0.0f, "-0.0"},
      {9999999e6f, "9999999000000.0"},
      {1e13f, "1e13"},
      {1.5e13f, "1.5e13"},
      {1e-6f, "0.000001"},
      {9e-7f, "9e-7"},
      {1.5e-7f, "1.5e-7"},
      {std::numeric_limits<float>::max(), "3.4028235e38"},
      {std::nanf(""), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_f32(c.value), c.text) << c.text;
}

TEST(JsonWriter, WrittenFloatsReadBackExactly) {
  const double values[] = {0.1 + 0.2, 1.0 / 3.0, 2.0 / 3.0 * 1e-300, 123456.789e200,
                           4.35, 5e-324, 1e23};
  for (double d : values) {
    auto back = parse(format_f64(d));
    ASSERT_TRUE(back) << format_f64(d);
    // Exact equality is meant: 0.1 + 0.2 needs all 17 digits of 0.30000000000000004 to come back
    // as the same double.
    EXPECT_EQ(*back->as_f64(), d) << format_f64(d);
  }
}

// Quotes, backslashes and bytes below 0x20 are escaped; 0x7f, slashes and valid UTF-8 pass as they
// are. A broken sequence becomes one U+FFFD (ef bf bd), also for the cut-off pair e2 82, and the
// byte that broke it is kept, as the bracket after c3 shows.
TEST(JsonWriter, StringsEscapeQuotesBackslashesAndControls) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\0\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"\x7f/\xc3\xa9\xe2\x82\xac", "\"\x7f/\xc3\xa9\xe2\x82\xac\""},
      {"bad\xff" "byte", "\"bad\xef\xbf\xbd" "byte\""},
      {"", "\"\""},
      // Escapes on both sides of valid and of broken multibyte text.
      {"\t\xc3\xa9\"\xe2\x82\xac\n", "\"\\t\xc3\xa9\\\"\xe2\x82\xac\\n\""},
      {"a\"b\xc3(\n", "\"a\\\"b\xef\xbf\xbd(\\n\""},
      {"\xc3\xa9ok\xe2\x82", "\"\xc3\xa9ok\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    std::string out;
    append_string(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
    // Appended after text already there, which stays as it was.
    std::string after = "[1,";
    append_string(after, c.in);
    EXPECT_EQ(after, std::string("[1,") + c.out) << c.in;
  }
}

// The writer places commas and colons itself: the caller gives a key, then one value or container,
// and closes containers in reverse order. An absent optional or a NaN is written as null, so its
// key stays in the record.
TEST(JsonWriter, StreamsRecordsKeyByKey) {
  std::string out;
  Writer w(out);
  w.begin_object();
  w.key("id").u64(7);
  w.key("name").string("core-1");
  w.key("parent_id").opt_u64(std::nullopt);
  w.key("sort_order").i64(-5);
  w.key("loss_pct").f32(0.0f);
  w.key("last_rtt_ms").f64(12.0);
  w.key("bad").f64(std::nan(""));
  w.key("tags").begin_array().string("a").string("b").end_array();
  w.key("none").begin_array().end_array();
  w.key("status").begin_object().key("up").boolean(true).end_object();
  // The text is copied in without quotes or escapes, so it has to be valid JSON already.
  w.key("raw").raw("{\"x\":1}");
  w.end_object();
  EXPECT_EQ(out,
            "{\"id\":7,\"name\":\"core-1\",\"parent_id\":null,\"sort_order\":-5,"
            "\"loss_pct\":0.0,\"last_rtt_ms\":12.0,\"bad\":null,\"tags\":[\"a\",\"b\"],"
            "\"none\":[],\"status\":{\"up\":true},\"raw\":{\"x\":1}}");
}

TEST(JsonWriter, PrettyLayoutIndentsByTwoSpaces) {
  Value v = Value::object({{"api", "https://10.0.0.1:4178"},
                           {"recent", Value::array({"a", "b"})},
                           {"pins", Value::object({{"https://a", "AB:CD"}, {"https://b", "EF"}})},
                           {"empty", Value::object({})},
                           {"none", Value::array({})},
                           {"token", nullptr}});
  EXPECT_EQ(to_string(v, Layout::Pretty),
            "{\n"
            "  \"api\": \"https://10.0.0.1:4178\",\n"
            "  \"recent\": [\n"
            "    \"a\",\n"
            "    \"b\"\n"
            "  ],\n"
            "  \"pins\": {\n"
            "    \"https://a\": \"AB:CD\",\n"
            "    \"https://b\": \"EF\"\n"
            "  },\n"
            "  \"empty\": {},\n"
            "  \"none\": [],\n"
            "  \"token\": null\n"
            "}");
  // Empty containers stay on one line here just as they do inside the object above.
  EXPECT_EQ(to_string(Value::array({}), Layout::Pretty), "[]");
  EXPECT_EQ(to_string(Value(5), Layout::Pretty), "5");
}

// Z (0x5a) comes before id and state, and the key starting with 0xc3 comes after the ASCII ones,
// with no regard to letter case or locale.
TEST(JsonWriter, SortedKeysOrderByBytesAtEveryLevel) {
  Value v = Value::object({{"type", "status"},
                           {"devices", Value::array({Value::object({{"state", "up"},
                                                                    {"id", 3},
                                                                    {"Z", 1},
                                                                    {"\xc3\xa9", 2}})})},
                           {"full", true}});
  EXPECT_EQ(to_string(v, Layout::Compact, KeyOrder::Sorted),
            "{\"devices\":[{\"Z\":1,\"id\":3,\"state\":\"up\",\"\xc3\xa9\":2}],\"full\":true,"
            "\"type\":\"status\"}");
  // Sorting affects the written text only: v itself keeps type first.
  EXPECT_EQ(v.to_json().substr(0, 8), "{\"type\":");
}

TEST(JsonWriter, BuiltValuesNormaliseNumbers) {
  EXPECT_EQ(Value(-3).to_json(), "-3");
  // A non-negative int becomes U64, the kind the reader gives such a number, so built and parsed
  // values agree.
  EXPECT_EQ(Value(3).as_number()->kind, Number::Kind::U64);
  EXPECT_EQ(Value(std::numeric_limits<std::uint64_t>::max()).to_json(), "18446744073709551615");
  // Once widened, the value is no longer known to be a float, so the double's digits are written
  // and not 0.1.
  EXPECT_EQ(Value(static_cast<double>(0.1f)).to_json(), "0.10000000149011612");
  EXPECT_EQ(Value(std::nan("")).to_json(), "null");
}
