// Token texts, digests, display prefixes, labels and the password and user-name rules.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include "auth/digest.h"
#include "auth/rules.h"
#include "auth/tokens.h"

using namespace pelmod::auth;

TEST(Hex, LowerCaseDigitsInOrder) {
  const std::uint8_t bytes[] = {0x00, 0xAB, 0x7F};
  // The zero byte gives two digits, so the text is twice as long as the input in every case.
  EXPECT_EQ(hex_lower(bytes), "00ab7f");
  EXPECT_EQ(hex_lower({}), "");
}

TEST(Tokens, NewTokensHaveTheirShape) {
  auto a = new_session_token();
  auto b = new_session_token();
  auto t = new_api_token();
  ASSERT_TRUE(a && b && t);
  EXPECT_NE(*a, *b);
  for (const std::string* tok : {&*a, &*b, &*t}) {
    // A three-character prefix and 64 hex digits make 67.
    EXPECT_EQ(tok->size(), 67u);
    EXPECT_TRUE(is_token_shaped(*tok)) << *tok;
    // The search starts after the prefix. It is stricter than is_token_shaped, which also accepts
    // upper-case digits: new tokens are lower case throughout.
    EXPECT_EQ(tok->find_first_not_of("0123456789abcdef", 3), std::string::npos) << *tok;
  }
  EXPECT_TRUE(a->starts_with("ps_"));
  EXPECT_TRUE(t->starts_with("pt_"));
}

TEST(Tokens, DigestIsSha256OfTheTextAsPresented) {
  // SHA-256 of "abc" and of the empty text.
  EXPECT_EQ(token_digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The empty text has a digest like any other, so a caller has to rule it out by shape and not by
  // its digest.
  EXPECT_EQ(token_digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  std::string token = "pt_" + std::string(64, 'a');
  std::string upper = "pt_" + std::string(64, 'A');
  EXPECT_EQ(token_digest(token).size(), 64u);
  // Neither case nor a trailing space is normalised before hashing, so a stored digest matches the
  // exact token text alone.
  EXPECT_NE(token_digest(token), token_digest(upper));
  EXPECT_NE(token_digest(token), token_digest(token + " "));
}

TEST(Tokens, DisplayPrefixes) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"pt_0123456789" + std::string(54, 'a'), "pt_012345\u2026"},
      {"ps_0123456789" + std::string(54, 'a'), "ps_012\u2026"},
      {"abcdef0123" + std::string(54, '0'), "abcdef\u2026"},
      {"pt", "pt\u2026"},
      {"pt_", "pt_\u2026"},
      {"pt_12", "pt_12\u2026"},
      {"", "\u2026"},
      {"h\u00e9llo w\u00f6rld", "h\u00e9llo \u2026"},  // characters, not bytes
  };
  // API tokens with pt_ keep nine characters, the prefix and six digits. The other texts keep six
  // in total, so ps_ leaves room for just three digits. Shorter texts are kept whole, and the
  // ellipsis is added regardless.
  for (const auto& c : cases) EXPECT_EQ(token_prefix(c.in), c.out) << c.in;
  // Nine ASCII characters, then the ellipsis, which takes three bytes in UTF-8.
  EXPECT_EQ(token_prefix("pt_0123456789" + std::string(54, 'a')).size(), 9u + 3u);
}

TEST(Tokens, ShapeTest) {
  // Holds digits in both cases, so the accepted rows show that upper-case hex passes. A prefix
  // must be lower case, as PT_ is refused.
  std::string hex64 = "0123456789abcdef0123456789abcdef0123456789ABCDEF0123456789abcdef";
  struct Case {
    std::string in;
    bool shaped;
  } cases[] = {
      {"pt_" + hex64, true},
      {"ps_" + hex64, true},
      {hex64, true},
      {fmt::format("pt_{}", std::string(64, 'F')), true},
      {"PT_" + hex64, false},
      {fmt::format("ps_{}", hex64.substr(1)), false},
      {"pt_" + hex64 + "0", false},
      {hex64.substr(0, 63) + "g", false},
      {fmt::format("pt_pt_{}", hex64.substr(3)), false},
      {"px_" + hex64, false},
      {fmt::format(" {}", hex64.substr(1)), false},
      {"", false},
      {"pt_", false},
  };
  // Some refused texts have a valid length and fail on content: 63 digits and a g, a space and 63
  // digits, and a doubled prefix with 61 digits, which is 67 characters like a real token.
  for (const auto& c : cases) EXPECT_EQ(is_token_shaped(c.in), c.shaped) << c.in;
}

TEST(Labels, TruncateChars) {
  struct Case {
    std::string in;
    std::size_t n;
    std::string out;
  } cases[] = {
      {std::string(40, 'x'), 32, std::string(32, 'x')},
      {"  phone  ", 32, "phone"},
      {"we\tb\aapp", 32, "webapp"},
      {"   " + std::string(40, 'y'), 32, std::string(29, 'y')},
      {"\x01\x02\x7f" + std::string(33, 'z'), 32, std::string(32, 'z')},  // dropped ones do not count
      {"\u00e9\u00e9\u00e9", 2, "\u00e9\u00e9"},
      {"a\u0085b", 32, "ab"},  // U+0085 is a control character
      {"\u00a0name\u3000", 32, "name"},
      {"", 32, ""},
      {"abc", 0, ""},
  };
  // The order of steps shows in the rows: control characters go first, then the text is cut to n
  // characters, and trimming comes last. Three spaces and 40 y are cut to 3 + 29 and trimmed to
  // 29, where trimming first would have left 32.
  for (const auto& c : cases) EXPECT_EQ(truncate_chars(c.in, c.n), c.out) << c.in;
}

TEST(Rules, Passwords) {
  const std::string too_short = "A password is at least 10 characters.";
  const std::string too_long = "A password is at most 256 characters.";
  struct Case {
    std::string in;
    std::optional<std::string> message;
  } cases[] = {
      {std::string(9, 'p'), too_short},
      {std::string(10, 'p'), std::nullopt},
      {std::string(256, 'p'), std::nullopt},
      {std::string(257, 'p'), too_long},
      {"\u00fc\u00fc\u00fc\u00fc\u00fc\u00fc\u00fc\u00fc\u00fc\u00fc", std::nullopt},  // 10 characters, 20 bytes
      {"\u00fc\u00fc\u00fc\u00fc\u00fc\u00fc\u00fc\u00fc\u00fc", too_short},  // 9 characters, 18 bytes
      {std::string(10, ' '), std::nullopt},
      {"", too_short},
  };
  // An empty optional means the password is accepted. Both limits are inclusive and count
  // characters, and ten spaces pass because nothing is trimmed.
  for (const auto& c : cases) EXPECT_EQ(check_password_rules(c.in), c.message) << c.in;
}

TEST(Rules, UserNames) {
  const std::string length = "A user name is 1 to 64 characters.";
  const std::string chars = "A user name uses letters, digits, and . _ - @ only.";
  struct Case {
    std::string in;
    std::optional<std::string> message;
  } cases[] = {
      {"  alice  ", std::nullopt},
      {"a.b_c-d@e", std::nullopt},
      {"", length},
      {"   ", length},
      {std::string(64, 'n'), std::nullopt},
      {std::string(65, 'n'), length},
      {"al ice", chars},
      {"al\u00e9", chars},
      {"bob!", chars},
      {std::string(40, 'n') + "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", length},  // 66 bytes
  };
  // Outer spaces are dropped before the checks, so "   " fails on length. Length is tested before
  // the alphabet and counts bytes: 40 + 13 * 2 = 66 gives the length message although the name has
  // just 53 characters and also holds letters that are not allowed.
  for (const auto& c : cases) EXPECT_EQ(check_user_name(c.in), c.message) << c.in;
}
