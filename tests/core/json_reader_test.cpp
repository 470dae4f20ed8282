/*
 * Feeds literal JSON texts to the reader and compares what comes back: the exact message with its
 * line and column, the error's category, or the value tree. parse reads a whole text into a Value
 * and refuses anything left after it, whereas Reader::skip_value walks over a value without
 * building one and has a table of its own, with partly different answers. Some checks write the
 * parsed value out again with to_json, so they depend on the writer too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "error_text.h"
#include "json/reader.h"
#include "json/writer.h"

using namespace pelmo_core::json;
using pelmo_test::error_of;

TEST(JsonReader, MalformedTextGivesTheMessageAndWhereReadingStopped) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"True", "expected value at line 1 column 1"},
      {"'x'", "expected value at line 1 column 1"},
      {"// c\n1", "expected value at line 1 column 1"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[,1]", "expected value at line 1 column 2"},
      {"[1]]", "trailing characters at line 1 column 4"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"{\"a\":1}x", "trailing characters at line 1 column 8"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"a\\", "EOF while parsing a string at line 1 column 3"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"[\"a\nb\"]",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"+1", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"1e99999999999", "number out of range at line 1 column 12"},
      {"[1,\n2,\n]", "trailing comma at line 3 column 1"},
      {"{\"a\":\r\n  tru", "EOF while parsing a value at line 2 column 5"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(parse(c.text)), c.error) << c.text;
}

// Text that ends too early is Eof, so a caller can tell an unfinished value from a wrong one. A
// number too large for a double counts as Syntax, although its spelling obeys the grammar.
TEST(JsonReader, ErrorsAreSortedIntoSyntaxEndOfInputAndData) {
  EXPECT_EQ(parse("[1").error().category, Category::Eof);
  EXPECT_EQ(parse("\"ab").error().category, Category::Eof);
  EXPECT_EQ(parse("[1 2]").error().category, Category::Syntax);
  EXPECT_EQ(parse("1e400").error().category, Category::Syntax);
  EXPECT_EQ(parse("{} x").error().category, Category::Syntax);
}

// An object is a list of members in the order of the text, so both entries named b survive and are
// written out again.
TEST(JsonReader, ValuesKeepTheirKindsOrderAndDuplicates) {
  auto v = parse(" {\"b\":[1,-2,2.5,\"x\",true,null],\"a\":{},\"b\":[]} ");
  ASSERT_TRUE(v) << v.error().to_string();
  const Object& members = *v->as_object();
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].key, "b");
  EXPECT_EQ(members[1].key, "a");
  EXPECT_EQ(members[2].key, "b");
  const Value& first = members[0].value;
  EXPECT_EQ(first[0].as_u64(), 1u);
  EXPECT_EQ(first[1].as_i64(), -2);
  // A negative number has no unsigned form, so the accessor gives nothing instead of a wrapped
  // value.
  EXPECT_EQ(first[1].as_u64(), std::nullopt);
  EXPECT_EQ(first[2].as_f64(), 2.5);
  EXPECT_EQ(*first[3].as_string(), "x");
  EXPECT_EQ(first[4].as_bool(), true);
  EXPECT_TRUE(first[5].is_null());
  // The array has six elements; an index past its end gives null, not an error.
  EXPECT_TRUE(first[9].is_null());
  // A lookup sees the last of repeated keys, as a map would.
  EXPECT_TRUE((*v)["b"].as_array()->empty());
  // A lookup in null gives null again, so a chain needs no check at each step.
  EXPECT_TRUE((*v)["missing"]["deeper"].is_null());
  EXPECT_EQ(v->to_json(), "{\"b\":[1,-2,2.5,\"x\",true,null],\"a\":{},\"b\":[]}");
}

// Digits without fraction or exponent are U64 up to 2^64 - 1 or, when negative, I64 down to -2^63;
// one step beyond either limit they become a rounded double. -0 is a double because no integer can
// hold its sign. A zero mantissa stays zero even with an exponent that is out of range for 1.
TEST(JsonReader, IntegersStayIntegersWhileTheyFit) {
  struct Case {
    const char* text;
    Number::Kind kind;
    const char* written;
  } cases[] = {
      {"0", Number::Kind::U64, "0"},
      {"18446744073709551615", Number::Kind::U64, "18446744073709551615"},
      {"18446744073709551616", Number::Kind::F64, "1.8446744073709552e19"},
      {"-9223372036854775808", Number::Kind::I64, "-9223372036854775808"},
      {"-9223372036854775809", Number::Kind::F64, "-9.223372036854776e18"},
      {"-0", Number::Kind::F64, "-0.0"},
      {"0.0", Number::Kind::F64, "0.0"},
      {"1E2", Number::Kind::F64, "100.0"},
      {"1e-400", Number::Kind::F64, "0.0"},
      {"-1e-400", Number::Kind::F64, "-0.0"},
      {"0e99999999999", Number::Kind::F64, "0.0"},
      {"1e-99999999999", Number::Kind::F64, "0.0"},
      {"123456789012345678901234567890", Number::Kind::F64, "1.2345678901234568e29"},
      {"2.4703282292062328e-324", Number::Kind::F64, "5e-324"},
      {"1.7976931348623157e308", Number::Kind::F64, "1.7976931348623157e308"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error().to_string();
    ASSERT_NE(v->as_number(), nullptr) << c.text;
    EXPECT_EQ(v->as_number()->kind, c.kind) << c.text;
    EXPECT_EQ(v->to_json(), c.written) << c.text;
  }
  // -0.0 == 0.0 is true, so the sign bit has to be looked at to see that the minus was kept.
  EXPECT_TRUE(std::signbit(*parse("-0")->as_f64()));
}

TEST(JsonReader, StringsResolveEveryEscape) {
  auto v = parse(R"("\"\\\/\b\f\n\r\t\u0041\u00e9\u20ac\ud83d\ude00")");
  ASSERT_TRUE(v) << v.error().to_string();
  EXPECT_EQ(*v->as_string(), "\"\\/\b\f\n\r\tA\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
  // The expected string is built with its length, because a plain literal would end at the zero
  // byte.
  EXPECT_EQ(*parse("\"\\u0000\"")->as_string(), std::string(1, '\0'));
  EXPECT_EQ(*parse("\"\x7f\xc3\xa9\"")->as_string(), "\x7f\xc3\xa9");
}

// The 127th open bracket is accepted and the 128th is refused as soon as it is read, hence column
// 128.
TEST(JsonReader, NestingIsLimited) {
  std::string deep(127, '[');
  deep += std::string(127, ']');
  EXPECT_TRUE(parse(deep));
  std::string too_deep(128, '[');
  too_deep += std::string(128, ']');
  EXPECT_EQ(error_of(parse(too_deep)), "recursion limit exceeded at line 1 column 128");
}

// Skipping follows the grammar but converts nothing, so 1e400 and a lone surrogate pass here while
// parse refuses them. It has no message for a trailing comma: after the comma in [1,] it wants a
// value and finds the bracket. A lone minus is an invalid number here, where parse reports the end
// of the text.
TEST(JsonReader, SkippingChecksWellFormednessOnly) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"{\"a\":[1,{\"b\":[true,null,\"x\",-0.5e3]}]}", "no error"},
      {"[1,]", "expected value at line 1 column 4"},
      {"{\"a\":1,}", "key must be a string at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 2}", "expected `,` or `}` at line 1 column 8"},
      {"[[", "EOF while parsing a list at line 1 column 2"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"-", "invalid number at line 1 column 1"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e400", "no error"},
      {"\"\\ud800\"", "no error"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      // A skipped string's faults are placed where a read string's are.
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
  };
  for (const auto& c : cases) {
    Reader r(c.text);
    auto skipped = r.skip_value();
    EXPECT_EQ(skipped ? std::string("no error") : skipped.error().to_string(), c.error) << c.text;
  }
  // Skipping costs no stack, however deep the value.
  std::string deep(100000, '[');
  // These 100000 levels are far past the 127 that parse accepts, so that limit does not hold for
  // skipping.
  deep += std::string(100000, ']');
  Reader r(deep);
  EXPECT_TRUE(r.skip_value());
  EXPECT_TRUE(r.end());
}
