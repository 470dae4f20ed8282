// Server addresses, page addresses and the check of where the main window may go.
#include "client/server_address.h"

#include <gtest/gtest.h>

#include "desktop_env.h"
#include "fake_http_server.h"

namespace pelmo_desktop {
namespace {

using pelmo_desktop_test::run_on_shell;

// It has the length of 32 hex pairs joined by colons, 64 + 31 = 95, but no colons. No test here
// gets as far as checking it: it goes with a plain http address or sits under a key that the
// lookup misses.
const std::string kPin(95, 'A');

std::expected<std::string, std::string> base_of(std::string address, std::optional<std::string> pin) {
  return run_on_shell(server_base(std::move(address), std::move(pin)));
}

TEST(ServerAddress, TheShownNameIsTheTextAfterTheScheme) {
  pelmo_desktop_test::DesktopHome home;
  EXPECT_EQ(shown_host("http://10.0.0.5:4178/x"), "10.0.0.5:4178/x");
  EXPECT_EQ(shown_host("https://[fd00::1]:8443"), "[fd00::1]:8443");
  // The name ends at a second "://", so what follows it is dropped. Text with no scheme is
  // returned whole.
  EXPECT_EQ(shown_host("http://a://b"), "a");
  EXPECT_EQ(shown_host("nas:4178"), "nas:4178");
  EXPECT_EQ(without_trailing_slashes("https://a///"), "https://a");
  // Only the unbroken run of slashes at the end goes; the blank stops it, and the slash before the
  // blank stays.
  EXPECT_EQ(without_trailing_slashes(" a/ /"), " a/ ");
}

TEST(ServerAddress, TheBaseOfAnAddressThatNeedsNoServer) {
  pelmo_desktop_test::DesktopHome home;
  // Only the prefix is checked for plain http, so an address with no host passes. A pin given with
  // an http address is ignored.
  EXPECT_EQ(base_of("http://", std::nullopt), "http://");
  EXPECT_EQ(base_of("http://10.0.0.5:4178", kPin), "http://10.0.0.5:4178");
  const auto scheme = std::unexpected(std::string("The address must start with http:// or https://"));
  EXPECT_EQ(base_of("HTTP://10.0.0.5", std::nullopt), scheme);
  EXPECT_EQ(base_of("http:/", std::nullopt), scheme);
  EXPECT_EQ(base_of("ftp://10.0.0.5", std::nullopt), scheme);
  EXPECT_EQ(base_of("10.0.0.5:4178", std::nullopt), scheme);
  // No pin fails before anything is contacted, even for a port nothing answers on.
  const std::string closed = "https://127.0.0.1:" + std::to_string(pelmo_desktop_test::closed_port());
  EXPECT_EQ(base_of(closed, std::nullopt), std::unexpected(std::string("Trust the server's certificate first.")));
  EXPECT_EQ(base_of("https://", std::string("")), std::unexpected(std::string("not an https address")));
  // A pin that is no fingerprint is looked at only once the certificate came.
  auto unreachable = base_of(closed, std::string("not a pin"));
  // The result must be known to be a failure before error() is read.
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().starts_with("connect to 127.0.0.1:")) << unreachable.error();
}

TEST(ServerAddress, PageAddressesWithoutATunnel) {
  pelmo_desktop_test::DesktopHome home;
  // An empty token adds no query. However many slashes end the address, exactly one stands before
  // "?token=".
  EXPECT_EQ(page_url(Remote{"http://10.0.0.5:4178/", "", "", {}, {}}), "http://10.0.0.5:4178/");
  EXPECT_EQ(page_url(Remote{"http://10.0.0.5:4178///", "ps_a1", "", {}, {}}), "http://10.0.0.5:4178/?token=ps_a1");
  EXPECT_EQ(page_url(Remote{"nas:4178", "t", "", {}, {}}), "nas:4178/?token=t");
  // The pin is looked up under the address without its trailing "/", and none
  // means no server is contacted.
  Remote https{"https://10.0.0.5:8443//", "t", "", {}, {{"https://10.0.0.5:8443/", kPin}}};
  EXPECT_EQ(page_url(https),
            std::unexpected(std::string("This https server has no trusted certificate yet: use Server > Change server.")));
  // Now the key matches the trimmed address, so the lookup succeeds and the failure comes from
  // reading the fingerprint.
  https.pins = {{"https://10.0.0.5:8443", "no pin"}};
  EXPECT_EQ(page_url(https), std::unexpected(std::string("the trusted fingerprint is not valid")));
}

TEST(ServerAddress, TheMainWindowGoesOnlyToWebPagesAndTheAppsOwn) {
  pelmo_desktop_test::DesktopHome home;
  for (const char* ok : {"http://10.0.0.5:4178/?token=x", "https://nas/", "pelmo://shell.invalid/index.html",
                         "HTTP://127.0.0.1:41800/"}) {
    EXPECT_TRUE(check_main_address(ok)) << ok;
  }
  EXPECT_EQ(check_main_address("file:///etc/passwd"),
            std::unexpected(std::string("The window shows only http, https and the app's own pages, not file: addresses.")));
  EXPECT_EQ(check_main_address("javascript:alert(1)"),
            std::unexpected(
                std::string("The window shows only http, https and the app's own pages, not javascript: addresses.")));
  // Without "//" the text before the colon can be taken for a scheme. The address carries a token,
  // so the refusal must not quote it: error texts can end up on screen or in a log.
  auto relative = check_main_address("nas:4178/?token=secret");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().find("secret"), std::string::npos) << relative.error();
  EXPECT_FALSE(check_main_address("10.0.0.5/?token=secret"));
}

TEST(ServerAddress, OnlyPlainHttpToAnotherComputerSendsAPasswordInTheClear) {
  pelmo_desktop_test::DesktopHome home;
  for (const char* yes : {"http://10.0.0.5:4178", "http://nas.lan", "http://[fd00::1]:4178", "http://128.0.0.1"}) {
    EXPECT_TRUE(password_crosses_network(yes)) << yes;
  }
  for (const char* no : {"https://10.0.0.5", "http://127.0.0.1:4178", "http://127.1.2.3", "http://localhost:4178",
                         "http://[::1]:4178"}) {
    EXPECT_FALSE(password_crosses_network(no)) << no;
  }
}

}  // namespace
}  // namespace pelmo_desktop
