/*
 * Checks two small helpers by table: which texts pass as a bare host, and which words describe an
 * account's access. A host carries no port, brackets or zone, and access words match only in their
 * exact case.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tools/account_words.h"
#include "tools/host_check.h"

namespace pelmo_desktop::tools {
namespace {

TEST(LaunchSupport, HostsThatMayBeHandedOn) {
  // The length limit is tried on both sides: 253 characters pass, 254 do not. IPv6 passes only in
  // its plain form.
  const std::pair<std::string, bool> cases[] = {
      {"10.0.0.1", true},
      {"fe80::1", true},
      {"::ffff:10.0.0.1", true},
      {"router-1.lan", true},
      {"999.1.1.1", true},  // not an address, but a name by the name rule
      {"a..b.", true},
      {std::string(253, 'a'), true},
      {std::string(254, 'a'), false},
      {"[fe80::1]", false},
      {"[fe80::1]:8080", false},
      {"fe80::1%eth0", false},
      {"10.0.0.1:8080", false},
      {"", false},
      {"-router", false},
      {".router", false},
      {"my router", false},
      {"my_router", false},
      {"r\xc3\xb6uter", false},
      {"router\n", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_host(text), valid) << text;
}

// Unknown, empty and absent access share one answer, so a new access word would read as "no saved
// account" until it is added.
TEST(LaunchSupport, AccessWords) {
  EXPECT_EQ(account_words(std::string("read")), "the read-only account");
  EXPECT_EQ(account_words(std::string("full")), "the full account");
  EXPECT_EQ(account_words(std::string("Read")), "no saved account");
  EXPECT_EQ(account_words(std::string("")), "no saved account");
  EXPECT_EQ(account_words(std::nullopt), "no saved account");
}

}  // namespace
}  // namespace pelmo_desktop::tools
