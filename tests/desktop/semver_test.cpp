/*
 * Checks version parsing, writing back and ordering against the semantic versioning standard.
 * Texts go through a small helper that parses them and reports a failure with the text and the
 * reason. Accepted forms must come back unchanged from text(), refused ones must give no value,
 * and ordering is checked through both is_newer and compare.
 */
#include "common/semver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelmo_desktop {
namespace {

SemVer v(const char* text) {
  auto parsed = parse_semver(text);
  EXPECT_TRUE(parsed) << text << ": " << (parsed ? "" : parsed.error());
  // A failed parse is already reported above; the default version lets the test go on without
  // reading an empty result.
  return parsed ? *parsed : SemVer{};
}

TEST(SemVer, ReadsTheStandardFormsAndWritesThemBack) {
  for (const char* text : {"0.3.0", "10.20.30", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-0.3.7", "1.0.0-x.7.z.92",
                           "1.0.0+20130313144700", "1.0.0-beta+exp.sha.5114f85", "1.0.0+0001", "1.0.0-x-y-z.--"})
    EXPECT_EQ(v(text).text(), text);
  const SemVer parsed = v("1.2.3-rc.1+linux");
  EXPECT_EQ(parsed.major, 1u);
  EXPECT_EQ(parsed.minor, 2u);
  EXPECT_EQ(parsed.patch, 3u);
  EXPECT_EQ(parsed.pre_release, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(parsed.build, (std::vector<std::string>{"linux"}));
}

TEST(SemVer, RefusesWhatTheStandardDoesNotAllow) {
  // A leading zero is refused in "1.2.3-01", though build "0001" is accepted above. The last
  // number is 2^64, one more than 64 bits hold.
  for (const char* text : {"", "1", "1.2", "1.2.3.4", "v1.2.3", " 1.2.3", "1.2.3 ", "01.2.3", "1.02.3", "1.2.03",
                           "1.2.3-", "1.2.3-01", "1.2.3-a..b", "1.2.3+", "1.2.3+a_b", "1.2.3-é", "-1.2.3", "1.2.x",
                           "18446744073709551616.0.0"})
    EXPECT_FALSE(parse_semver(text)) << text;
}

TEST(SemVer, OrdersByPrecedence) {
  // Each is newer than the one before it (the standard's own example, and numbers past one digit).
  const std::vector<const char*> ascending = {"0.2.9",         "0.3.0-alpha",  "0.3.0-alpha.1", "0.3.0-alpha.beta",
                                              "0.3.0-beta",    "0.3.0-beta.2", "0.3.0-beta.11", "0.3.0-rc.1",
                                              "0.3.0",         "0.3.1",        "0.10.0",        "1.0.0"};
  // Each pair is checked both ways. Numbers compare by value, so beta.2 comes before beta.11, and
  // below words, so alpha.1 precedes alpha.beta.
  for (std::size_t i = 1; i < ascending.size(); ++i) {
    EXPECT_TRUE(is_newer(v(ascending[i]), v(ascending[i - 1]))) << ascending[i] << " > " << ascending[i - 1];
    EXPECT_FALSE(is_newer(v(ascending[i - 1]), v(ascending[i]))) << ascending[i - 1] << " < " << ascending[i];
  }
  EXPECT_FALSE(is_newer(v("0.3.0"), v("0.3.0")));
  EXPECT_EQ(compare(v("0.3.0+build.7"), v("0.3.0")), std::strong_ordering::equal);
  EXPECT_FALSE(is_newer(v("0.3.0+build.7"), v("0.3.0")));
}

}  // namespace
}  // namespace pelmo_desktop
