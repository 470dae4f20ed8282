/*
 * Checks that IP addresses and address-with-port pairs go from text to value and back in one
 * canonical form, and that text outside the accepted forms yields an empty result. Tables of
 * literals drive most of the checks, and a failing row prints its own text.
 */
#include <gtest/gtest.h>

#include "base/ip.h"

using namespace pelmo_core::net;

TEST(Ip, ParsesStrictly) {
  const char* good[] = {"0.0.0.0", "192.168.1.1", "255.255.255.255", "::", "::1", "1::", "fe80::1",
                        "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7::", "::ffff:10.0.0.1", "64:ff9b::192.0.2.33",
                        "1:2:3:4:5:6:1.2.3.4", "ABCD::ef"};
  for (const char* g : good) EXPECT_TRUE(parse_ip(g).has_value()) << g;
  const char* bad[] = {"", " 10.0.0.1", "10.0.0.1 ", "010.0.0.1", "1.2.3", "1.2.3.4.5", "256.0.0.1",
                       "1.2.3.04", "[::1]", "::1%eth0", "1.2.3.4:80", "1:2:3:4:5:6:7:8:9", "1::2::3",
                       "12345::", "::1.2.3", "1:2:3:4:5:6:7:1.2.3.4", "::ffff:1.2.3.256", ":1", "1:"};
  for (const char* b : bad) EXPECT_FALSE(parse_ip(b).has_value()) << b;
}

TEST(Ip, CanonicalText) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"10.0.0.1", "10.0.0.1"},
      {"0:0:0:0:0:0:0:0", "::"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},            // the longest run
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},      // the first of equal runs
      {"::ffff:c000:0280", "::ffff:192.0.2.128"},
      {"::1.2.3.4", "::102:304"},  // IPv4-compatible: hexadecimal, unlike inet_ntop
      {"0001:0db8::", "1:db8::"},
  };
  for (const auto& c : cases) {
    auto ip = parse_ip(c.in);
    ASSERT_TRUE(ip) << c.in;
    EXPECT_EQ(to_string(*ip), c.out) << c.in;
    // Parsing the canonical text must give the same address again, so shortening loses nothing.
    EXPECT_EQ(parse_ip(to_string(*ip)), ip) << c.in;
  }
}

TEST(Ip, SocketAddresses) {
  auto a = parse_socket_addr("127.0.0.1:4178");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->port, 4178);
  EXPECT_EQ(to_string(*a), "127.0.0.1:4178");
  auto b = parse_socket_addr("[::1]:443");
  ASSERT_TRUE(b);
  EXPECT_EQ(to_string(*b), "[::1]:443");
  // 65536 is one more than a 16-bit port can hold.
  const char* bad[] = {"127.0.0.1", "::1:443", "[127.0.0.1]:80", "1.2.3.4:65536", "1.2.3.4:", "[::1]443"};
  for (const char* s : bad) EXPECT_FALSE(parse_socket_addr(s)) << s;
  // The storage starts uninitialised; to_sockaddr fills it and returns the length that
  // from_sockaddr is given.
  sockaddr_storage ss;
  socklen_t len = to_sockaddr(*b, ss);
  EXPECT_EQ(from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len), b);
  EXPECT_TRUE(parse_ip("::ffff:127.0.0.1")->unmapped().is_loopback());
}
