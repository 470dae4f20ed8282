/*
 * The text helpers are checked with small tables of input and expected output: trimming, UTF-8
 * checks and counts, lower case and the spelling out of control characters. Strings are treated as
 * UTF-8 bytes, and several cases feed malformed bytes to show whether a helper refuses, replaces
 * or copies them.
 */
#include <gtest/gtest.h>

#include "base/text.h"

using namespace pelmo_core::text;

TEST(Text, TrimRemovesEveryWhiteSpaceCharacter) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\u0085\u00a0x\u1680\u2000\u200a", "x"},
      {"\u2028\u2029\u202f\u205f\u3000name\u3000", "name"},
      {"\u200bx", "\u200bx"},  // zero-width space is not White_Space
      {"   ", ""},
      {"", ""},
      {"é ", "é"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
}

TEST(Text, Utf8ChecksAndCounts) {
  EXPECT_TRUE(is_utf8("plain"));
  EXPECT_TRUE(is_utf8("\xf0\x9f\x98\x80 é"));
  // In order: an overlong form, a surrogate, a value above U+10FFFF, a cut sequence, a stray
  // continuation byte and a byte UTF-8 never uses.
  const char* bad[] = {"\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\x80", "\xff"};
  for (const char* b : bad) EXPECT_FALSE(is_utf8(b)) << b;
  // The letters and the emoji take 1, 2 and 4 bytes, so seven bytes count as three characters.
  EXPECT_EQ(count_code_points("h\xc3\xa9\xf0\x9f\x98\x80"), 3u);
  // The cut falls after a whole character: two characters are three bytes here.
  EXPECT_EQ(first_code_points("h\xc3\xa9llo", 2), "h\xc3\xa9");
  EXPECT_EQ(first_code_points("ab", 5), "ab");
  // The malformed byte becomes U+FFFD, the replacement character, which is three bytes long.
  EXPECT_EQ(to_utf8_lossy("a\xffz"), "a\xef\xbf\xbdz");
}

TEST(Text, LowerCaseCoversUnicodeLetters) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"ALICE", "alice"},
      {"Ärger", "ärger"},
      {"ДИМА", "дима"},
      {"\u0130", "i\u0307"},  // the one letter whose full mapping is two characters
      {"\u212a", "k"},        // Kelvin sign
      {"a1._-@", "a1._-@"},
      {"x\xffY", "x\xffy"},  // malformed bytes pass through
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower(c.in), c.out) << c.in;
}

TEST(Text, ControlCharactersAreSpelledOut) {
  struct Case {
    // These are strings and not C pointers because one case holds a zero byte, at which a C string
    // would end.
    std::string in;
    std::string out;
  } cases[] = {
      {"plain text, \xc3\xa9 and \\", "plain text, \xc3\xa9 and \\"},
      {"a\nb\r\tc", "a\\nb\\r\\tc"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"\x1b[31mred\x1b[0m\x7f", "\\x1b[31mred\\x1b[0m\\x7f"},
      {"\xc2\x9b" "2J \xc2\x85 \xc2\xa0", "\\u009b2J \\u0085 \xc2\xa0"},  // C1 controls; no-break space stays
      {"cut \xc2", "cut \xc2"},  // a lone lead byte at the end is copied
  };
  for (const auto& c : cases) EXPECT_EQ(escape_controls(c.in), c.out) << c.in;
}
