// The connect command against the real daemon: what it saves in desktop.json,
// the page address it answers and grants, and what it leaves alone on failure.
#include "client/connect.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "accounts.h"
#include "daemon_server.h"
#include "desktop_env.h"
#include "http_client.h"
#include "log_capture.h"
#include "client/remote.h"
#include "state/app_state.h"
#include "tls/material.h"

namespace pelmo_desktop {
namespace {

using pelmo_desktop_test::DesktopHome;
using pelmo_desktop_test::read_text;
using pelmo_desktop_test::run_on_shell;
using pelmo_test::DaemonServer;

// The address has no slash at its end; tests that check how one is removed add it themselves.
std::string http_address(DaemonServer& daemon) { return fmt::format("http://127.0.0.1:{}", daemon.http().port); }

// Runs the connect command to its end and keeps each page address it grants. The list grows over
// the calls made through one object, so an empty list after several failures shows that none of
// them granted a page.
struct Connect {
  std::vector<std::string> granted;

  // Without a user name there is no sign-in and the token is used as given; with one, the password
  // is sent to the server to obtain a session token.
  std::expected<std::string, std::string> operator()(std::string api, std::string token,
                                                     std::optional<std::string> user = std::nullopt,
                                                     std::string password = {},
                                                     std::optional<std::string> pin = std::nullopt) {
    GrantServerPage grant = [this](std::string_view page) { granted.emplace_back(page); };
    return run_on_shell(connect(grant, std::move(api), std::move(token), std::move(user),
                                pelmo_core::SecretText(std::move(password)), std::move(pin)));
  }
};

TEST(Connect, WithATokenNothingIsCheckedAndTheServerIsSavedAndGranted) {
  DesktopHome home;
  Connect connect;
  pelmo_test::LogCapture log("pelmo_desktop", spdlog::level::info);
  // A server nobody runs: without a user name nothing is sent.
  EXPECT_EQ(connect("http://10.0.0.5:4178//", "pk_a1"), "http://10.0.0.5:4178/?token=pk_a1");
  // The grant receives the same address that is returned, token included, while the log line below
  // has only the server's address.
  EXPECT_EQ(connect.granted, std::vector<std::string>{"http://10.0.0.5:4178/?token=pk_a1"});
  EXPECT_EQ(log.messages(spdlog::level::info), std::vector<std::string>{"connected to http://10.0.0.5:4178"});
  // In order: the address, the token, the user, the recent servers and the pins. Both trailing
  // slashes are gone from the address and from the recent entry.
  EXPECT_EQ(Remote::load(), (Remote{"http://10.0.0.5:4178", "pk_a1", "", {"http://10.0.0.5:4178"}, {}}));
  // An address without a scheme is saved as typed; a pin for http is not kept.
  EXPECT_EQ(connect("nas:4178", "t", std::nullopt, {}, std::string(64, 'a')), "nas:4178/?token=t");
  EXPECT_EQ(Remote::load().pins.size(), 0u);
  // An empty token is saved empty and leaves the query out.
  EXPECT_EQ(connect("http://10.0.0.5:4178", ""), "http://10.0.0.5:4178/");
  EXPECT_EQ(Remote::load().token, "");
}

TEST(Connect, TheDispatchersBodySavesAndAnswersThePageAddress) {
  DesktopHome home;
  std::vector<std::string> granted;
  GrantServerPage grant = [&](std::string_view page) { granted.emplace_back(page); };
  // Only the address and the token are set, so this takes the same path as a connect with a token
  // and sends nothing.
  ServerArgs args{"http://10.0.0.5:4178", "pk_a1", std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(run_on_shell(connect_command(grant, std::move(args))), "http://10.0.0.5:4178/?token=pk_a1");
  EXPECT_EQ(granted, std::vector<std::string>{"http://10.0.0.5:4178/?token=pk_a1"});
  EXPECT_EQ(Remote::load().api, "http://10.0.0.5:4178");
}

TEST(Connect, RecentServersMoveToTheFrontOnceAndKeepSix) {
  DesktopHome home;
  Connect connect;
  // The last address differs from the first only in case and counts as the same server. The old
  // entry leaves the end of the list and the new spelling goes to the front: f, e, d, c, b, a
  // becomes A, f, e, d, c, b.
  for (const char* a : {"http://a", "http://b", "http://c", "http://d", "http://e", "http://f", "http://A"}) {
    ASSERT_TRUE(connect(a, "t"));
  }
  EXPECT_EQ(Remote::load().recent,
            (std::vector<std::string>{"http://A", "http://f", "http://e", "http://d", "http://c", "http://b"}));
  // The slash is removed before the comparison, so this finds the existing d in fourth place and
  // moves it to the front instead of adding a second entry.
  ASSERT_TRUE(connect("http://d/", "t"));
  EXPECT_EQ(Remote::load().recent,
            (std::vector<std::string>{"http://d", "http://A", "http://f", "http://e", "http://c", "http://b"}));
}

TEST(Connect, ASignInSavesTheSessionAndTheUserWhichALaterTokenKeeps) {
  DesktopHome home;
  DaemonServer daemon(DaemonServer::Options{.accounts = true});
  pelmo_test::add_account(daemon, "ana", "admin", std::string("a good password"));
  Connect connect;
  pelmo_test::LogCapture log("pelmo_desktop", spdlog::level::info);
  // The spaces around the name are trimmed, and the token passed in gives way to the one the
  // sign-in returns.
  auto page = connect(http_address(daemon) + "/", "ignored", std::string(" ana "), "a good password");
  ASSERT_TRUE(page) << page.error();
  const Remote saved = Remote::load();
  EXPECT_TRUE(saved.token.starts_with("ps_")) << saved.token;
  EXPECT_EQ(*page, http_address(daemon) + "/?token=" + saved.token);
  EXPECT_EQ(saved.user, "ana");
  // The token that load() returns must not appear as plain text in the settings file.
  EXPECT_EQ(read_text(home.settings_file())->find(saved.token), std::string::npos);
  // The session works, and is not signed out.
  EXPECT_EQ(pelmo_test::call(daemon, "GET", "/api/auth/me", saved.token).status, 200);
  // Loopback: the password did not cross a network, so no warning.
  EXPECT_TRUE(log.messages(spdlog::level::warn).empty());

  // No user name is given this time: the token is replaced, but the user saved by the sign-in
  // stays.
  ASSERT_TRUE(connect(http_address(daemon), "pk_other"));
  EXPECT_EQ(Remote::load().user, "ana");
  EXPECT_EQ(Remote::load().token, "pk_other");
}

TEST(Connect, AFailedSignInOrAMissingPinSavesNothing) {
  DesktopHome home;
  DaemonServer daemon(DaemonServer::Options{.accounts = true});
  pelmo_test::add_account(daemon, "ana", "admin", std::string("a good password"));
  Connect connect;
  auto wrong = connect(http_address(daemon), "", std::string("ana"), "wrong");
  ASSERT_FALSE(wrong);
  // The home starts without a settings file, so its absence shows that the failed attempt wrote
  // nothing at all.
  EXPECT_FALSE(std::filesystem::exists(home.settings_file()));
  // An https address without a pin is refused with the same message whether or not a user name is
  // given.
  EXPECT_EQ(connect("https://10.0.0.5:8443", "t", std::string("ana"), "pw"),
            std::unexpected(std::string("Trust the server's certificate first.")));
  EXPECT_EQ(connect("https://10.0.0.5:8443", "t"), std::unexpected(std::string("Trust the server's certificate first.")));
  EXPECT_FALSE(std::filesystem::exists(home.settings_file()));
  EXPECT_TRUE(connect.granted.empty());

  // A daemon started with the default options has no accounts, so a sign-in gets an explanation of
  // its own rather than a wrong-password error.
  DaemonServer plain;
  EXPECT_EQ(connect(http_address(plain), "", std::string("ana"), "pw"),
            std::unexpected(std::string("This engine has no accounts: it answers only on this computer.")));
  EXPECT_FALSE(std::filesystem::exists(home.settings_file()));
}

TEST(Connect, AnHttpsServerIsSavedWithItsPinBeforeItsPageAddressIsBuilt) {
  DesktopHome home;
  Connect connect;
  // The pin does not parse: saved all the same, then the page address fails.
  EXPECT_EQ(connect("https://10.0.0.5:8443///", "t", std::nullopt, {}, std::string("not a pin")),
            std::unexpected(std::string("the trusted fingerprint is not valid")));
  // The pin is stored under the address with its slashes removed, the same text as in the api
  // field, so a later lookup by that address finds it.
  EXPECT_EQ(Remote::load(),
            (Remote{"https://10.0.0.5:8443", "t", "", {"https://10.0.0.5:8443"}, {{"https://10.0.0.5:8443", "not a pin"}}}));
  // The grant needs a finished page address, so a failure while building one leaves nothing
  // granted even though the server is already saved.
  EXPECT_TRUE(connect.granted.empty());
}

TEST(Connect, AnHttpsDaemonIsShownThroughTheTunnelThatCarriedTheSignIn) {
  DesktopHome home;
  DaemonServer daemon(DaemonServer::Options{.tls = true, .accounts = true});
  pelmo_test::add_account(daemon, "ana", "viewer", std::string("a good password"));
  const std::string address = fmt::format("https://127.0.0.1:{}", daemon.https()->port);
  // The fingerprint of the certificate this daemon really serves, which is what lets the pinned
  // connection through.
  const std::string pin = daemon.state().tls->fingerprint;
  Connect connect;
  auto page = connect(address + "/", "", std::string("ana"), "a good password", pin);
  ASSERT_TRUE(page) << page.error();
  const Remote saved = Remote::load();
  EXPECT_EQ(saved.pins, (std::map<std::string, std::string>{{address, pin}}));
  // The page is reached over plain http on this computer, at the tunnel's local end, and not at
  // the daemon's https address.
  ASSERT_TRUE(page->starts_with("http://127.0.0.1:")) << *page;
  const std::string port_text = page->substr(17, page->find('/', 17) - 17);
  EXPECT_EQ(*page, fmt::format("http://127.0.0.1:{}/?token={}", port_text, saved.token));
  auto to = *pelmo_core::net::parse_socket_addr("127.0.0.1:" + port_text);
  // Sent as plain http to the tunnel's port: a 200 shows that the request reached the daemon
  // behind TLS and that the session token is good there.
  auto me = pelmo_test::fetch(to, pelmo_test::HttpRequest{"GET", "/api/auth/me", {{"Authorization", "Bearer " + saved.token}}, {}, {}, true});
  ASSERT_TRUE(me);
  EXPECT_EQ(me->status, 200);
  // A second connect with the same pin keeps the tunnel and its port.
  auto again = connect(address, saved.token, std::nullopt, {}, pin);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *page);
  // The page is granted on each successful connect, even when its address is the same as before.
  EXPECT_EQ(connect.granted.size(), 2u);
}

}  // namespace
}  // namespace pelmo_desktop
