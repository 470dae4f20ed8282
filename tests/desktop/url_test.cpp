/*
 * Runs parse_url over tables of addresses, then checks the separate parts of a parsed address. An
 * accepted address is compared through origin() and a refused one through its exact error text, so
 * rewording an error in the parser breaks these tests. The result holds either a value or an
 * error, and each test asserts which before reading on.
 */
#include "common/url.h"

#include <gtest/gtest.h>

#include <string>

namespace pelmo_desktop {
namespace {

struct OriginCase {
  const char* address;
  const char* origin;
};

TEST(Url, OriginsAsBrowsersFormThem) {
  // A default port is dropped, so 443 vanishes under https while 8443 stays. In 0x7f.1 the hex
  // part is 127 and the last part fills the remaining three bytes; 2130706433 is 127 * 16777216 +
  // 1, the same address.
  const OriginCase cases[] = {
      {"http://127.0.0.1:4178/", "http://127.0.0.1:4178"},
      {"HTTP://Router.LAN/x?y#z", "http://router.lan"},
      {"https://10.0.0.5:443/", "https://10.0.0.5"},
      {"https://10.0.0.5:8443", "https://10.0.0.5:8443"},
      {"http://[FE80::0:1]:81/a", "http://[fe80::1]:81"},
      {"http://0x7f.1/", "http://127.0.0.1"},
      {"http://2130706433/", "http://127.0.0.1"},
      {"  http://host/\n", "http://host"},
      {"http:\\\\host\\path", "http://host"},
      {"pelmo://shell.invalid/index.html", "pelmo://shell.invalid"},
      {"http://user:pw@host:8080/", "http://host:8080"},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.address);
    ASSERT_TRUE(url.has_value()) << c.address << ": " << url.error();
    EXPECT_EQ(url->origin(), c.origin) << c.address;
  }
}

struct FailureCase {
  const char* address;
  const char* error;
};

TEST(Url, RefusesWhatBrowsersRefuse) {
  const FailureCase cases[] = {
      {"", "relative URL without a base"},
      {"127.0.0.1:4178", "relative URL without a base"},
      {"/index.html", "relative URL without a base"},
      {"http://", "empty host"},
      {"http://host:65536/", "invalid port number"},
      {"http://host:8x/", "invalid port number"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://[1::2::3]/", "invalid IPv6 address"},
      {"http://256.0.0.1/", "invalid IPv4 address"},
      {"http://1.2.3.4.5/", "invalid IPv4 address"},
      {"http://ho st/", "invalid domain character"},
      {"http://h\xc3\xa9st/", "invalid international domain name"},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.address);
    ASSERT_FALSE(url.has_value()) << c.address;
    EXPECT_EQ(url.error(), c.error) << c.address;
  }
}

TEST(Url, KeepsPathQueryAndFragment) {
  auto url = parse_url("https://h:8443/a/b?token=x#top");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->host, "h");
  EXPECT_EQ(url->port, 8443);
  EXPECT_EQ(url->path, "/a/b");
  EXPECT_EQ(url->query, "token=x");
  EXPECT_EQ(url->fragment, "top");
  EXPECT_EQ(url->text(), "https://h:8443/a/b?token=x#top");

  auto bare = parse_url("http://h");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->path, "/");
  // An absent query is distinct from an empty one, so text() adds no question mark.
  EXPECT_FALSE(bare->query.has_value());
  EXPECT_EQ(bare->text(), "http://h/");
}

TEST(Url, AddressesWithoutHost) {
  for (const char* address : {"about:blank", "data:text/html,x", "file:///tmp/a"}) {
    auto url = parse_url(address);
    ASSERT_TRUE(url) << address;
    EXPECT_FALSE(url->has_host()) << address;
    EXPECT_EQ(url->origin(), "") << address;
  }
}

}  // namespace
}  // namespace pelmo_desktop
