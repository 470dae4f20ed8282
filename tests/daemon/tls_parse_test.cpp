/*
 * Pins down the text form of certificate fingerprints and the parsing of https addresses, with no
 * files and no network. The fingerprint tests go in a circle: fingerprint_text renders a digest,
 * and parse_fingerprint must bring the same digest back from that text and from variants built out
 * of it. The address test is a table in which std::nullopt means that the input must be refused.
 */
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "tls/address.h"
#include "tls/fingerprint.h"

using namespace pelmod::tls;

namespace {

// The 32 values all differ, so a byte lost, repeated or swapped shows in a comparison; the last,
// 31 * 8 + 2 = 250, still fits in a byte.
Fingerprint counting_bytes() {
  Fingerprint f{};
  for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<std::uint8_t>(i * 8 + 2);  // 0x02 ... 0xFA
  return f;
}

}  // namespace

TEST(Fingerprint, TextIsUpperCasePairsJoinedByColons) {
  std::vector<std::uint8_t> der = {0x30, 0x03, 0x02, 0x01, 0x00};
  std::string text = fingerprint_text(der);
  // 32 bytes give 64 digits and 31 colons. The five DER bytes are digested first, or the text
  // would be shorter.
  ASSERT_EQ(text.size(), 95u);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (i % 3 == 2) {
      EXPECT_EQ(c, ':') << i;
    } else {
      EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << i;
    }
  }
  Fingerprint edge{};
  edge[0] = 0x0A;
  edge[31] = 0xFF;
  // A Fingerprint is printed as it stands, not digested again. Byte 31 starts at 31 * 3 = 93, so
  // the tail from 90 shows bytes 30 and 31.
  std::string t = fingerprint_text(edge);
  EXPECT_EQ(t.substr(0, 6), "0A:00:");
  EXPECT_EQ(t.substr(90), "00:FF");
  EXPECT_EQ(parse_fingerprint(text), fingerprint_of(der));
}

TEST(Fingerprint, ParsesTheFormsUsersType) {
  const Fingerprint want = counting_bytes();
  const std::string upper = fingerprint_text(want);
  std::string lower = upper;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string bare, grouped;
  for (char c : upper) {
    if (c != ':') bare += c;
  }
  for (std::size_t i = 0; i < bare.size(); ++i) {
    if (i % 8 == 0 && i > 0) grouped += ' ';
    grouped += bare[i];
  }
  // Separators may even split the two digits of a byte: this text starts ":0  :20A", and the
  // parser must still pair 0 with 2.
  const std::string scattered = fmt::format(":{}  :{}:", bare.substr(0, 1), bare.substr(1));
  const std::string accepted[] = {upper, lower, bare, grouped, "  " + upper + " ::", scattered};
  for (const std::string& s : accepted) EXPECT_EQ(parse_fingerprint(s), want) << s;

  // Spaces and colons are skipped, but a tab, a line break or a hyphen is refused, and what
  // remains must be exactly 64 hex digits.
  const std::string refused[] = {
      bare.substr(1),             // 63 digits
      bare + "0",                 // 65 digits
      bare.substr(0, 10) + "-" + bare.substr(10),
      bare.substr(0, 10) + "\t" + bare.substr(10),
      bare.substr(0, 10) + "\n" + bare.substr(10),
      bare.substr(0, 63) + "g",
      "",
      "::::",
  };
  for (const std::string& s : refused) EXPECT_FALSE(parse_fingerprint(s)) << s;
}

TEST(HttpsAddress, Table) {
  struct Case {
    const char* input;
    std::optional<HttpsAddress> want;
  };
  // A missing port means 443, yet a colon with no digits after it is refused. Without brackets the
  // last colon splits host from port, so fe80::1 gives host "fe80:" and port 1. One plus sign and
  // leading zeros pass, as long as the value lies in 0 to 65535. A slash ends the address but a
  // question mark does not, which makes "8443?x=1" a bad port.
  const Case cases[] = {
      {"https://server", HttpsAddress{"server", 443}},
      {" https://server:8443/ ", HttpsAddress{"server", 8443}},
      {"\u00A0https://server:8443/\u2003", HttpsAddress{"server", 8443}},  // Unicode white space
      {"https://server:8443/path/x", HttpsAddress{"server", 8443}},
      {"https://server///", HttpsAddress{"server", 443}},
      {"https://[::1]:9443", HttpsAddress{"::1", 9443}},
      {"https://[::1]x", HttpsAddress{"::1", 443}},
      {"https://[::1]/x", HttpsAddress{"::1", 443}},
      {"https://[::1", std::nullopt},
      {"https://[::1]:", std::nullopt},
      {"https://server:", std::nullopt},
      {"https://server:+8443", HttpsAddress{"server", 8443}},
      {"https://server:+", std::nullopt},
      {"https://server:++1", std::nullopt},
      {"https://server:-1", std::nullopt},
      {"https://server:65535", HttpsAddress{"server", 65535}},
      {"https://server:0", HttpsAddress{"server", 0}},
      {"https://server:00000000000443", HttpsAddress{"server", 443}},
      {"https://server:65536", std::nullopt},
      {"https://server:99999999999999999999", std::nullopt},
      {"https://server:8443?x=1", std::nullopt},
      {"http://server", std::nullopt},
      {"HTTPS://server", std::nullopt},
      {"", std::nullopt},
      {"https://", std::nullopt},
      {"https:///", std::nullopt},
      {"https://fe80::1", HttpsAddress{"fe80:", 1}},
      {"https://:8443", HttpsAddress{"", 8443}},
      {"https://user@server:8443", HttpsAddress{"user@server", 8443}},
      {"https://se\xffrver", std::nullopt},  // not UTF-8
  };
  for (const Case& c : cases) EXPECT_EQ(parse_https_address(c.input), c.want) << c.input;
}
