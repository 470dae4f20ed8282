// The certificate fetch of the connect page, against real TLS daemons.
#include "client/fetch_cert.h"

#include <gtest/gtest.h>

#include <memory>

#include <fmt/format.h>

#include "api_server.h"
#include "daemon_server.h"
#include "desktop_env.h"
#include "fake_http_server.h"
#include "frame/router.h"
#include "frame/service.h"
#include "state/app_state.h"
#include "temp_dir.h"
#include "tls/material.h"

namespace pelmo_desktop {
namespace {

using pelmo_desktop_test::run_on_shell;
using pelmo_test::DaemonServer;

// The fetch as the page reads it: the fingerprint, or the failure's text.
std::expected<std::string, std::string> fetch(std::string api) {
  // Runs the coroutine to its end and turns an error into its full text, causes included, so that
  // the tests can compare whole results with ==.
  auto fetched = run_on_shell(fetch_cert(std::move(api)));
  if (!fetched) return std::unexpected(fetched.error().to_string());
  return std::move(*fetched);
}

TEST(FetchCert, GivesTheFingerprintOfWhateverCertificateTheServerPresents) {
  pelmo_desktop_test::DesktopHome home;
  DaemonServer one(DaemonServer::Options{.tls = true, .accounts = true});
  // A second server with its own certificate rules out a fetch that returns a fixed or remembered
  // fingerprint.
  DaemonServer two(DaemonServer::Options{.tls = true, .accounts = true});
  const std::string address = fmt::format("https://127.0.0.1:{}", one.https()->port);
  auto first = fetch(address);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, one.state().tls->fingerprint);
  EXPECT_EQ(first->size(), 95u);
  // Spaces around the address and a slash after it must not change the result; further down a
  // longer path is ignored in the same way.
  EXPECT_EQ(fetch(" " + address + "/ "), first);
  auto other = fetch(fmt::format("https://127.0.0.1:{}/some/path", two.https()->port));
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(*other, two.state().tls->fingerprint);
  EXPECT_NE(*other, *first);
}

TEST(FetchCert, AddressesThatAreNotHttpsAreRefusedAsGiven) {
  pelmo_desktop_test::DesktopHome home;
  for (const char* api : {"http://127.0.0.1:1", "HTTPS://127.0.0.1", " https://host:abc ", "https://"}) {
    EXPECT_EQ(fetch(api), std::unexpected(fmt::format("{} is not an https:// address", api))) << api;
  }
}

TEST(FetchCert, AServerThatCannotBeReachedGivesTheFetchsErrorWithItsCause) {
  pelmo_desktop_test::DesktopHome home;
  const std::uint16_t closed = pelmo_desktop_test::closed_port();
  auto refused = fetch(fmt::format("https://127.0.0.1:{}", closed));
  EXPECT_EQ(refused, std::unexpected(fmt::format("connect to 127.0.0.1:{}: Connection refused", closed)));
}

// A server stopped the moment a fetch of its certificate has ended: the stop
// comes while the serve loop takes the fetch's handshaken connection over.
TEST(FetchCert, AServerStoppedRightAfterAFetchEndsWell) {
  pelmo_desktop_test::DesktopHome home;
  pelmo_test::TempDir dir;
  auto material = pelmod::tls::load_or_create_certificate(dir.path(), {"127.0.0.1"}, false);
  ASSERT_TRUE(material) << material.error().to_string();
  // One certificate is loaded and shared by all the rounds, so a round costs only a server start,
  // a fetch and a stop.
  auto shared = std::make_shared<const pelmod::tls::TlsMaterial>(std::move(*material));
  // Port 0 lets the system pick a free port, so each round has to ask its server for the real one.
  const auto loopback = *pelmo_core::net::parse_socket_addr("127.0.0.1:0");
  // Whether the stop meets the handover depends on timing, hence the many rounds.
  for (int round = 0; round < 500; ++round) {
    auto server = std::make_unique<pelmo_test::ApiServer>(pelmod::server::ServeSetup{
        loopback, loopback, shared,
        std::make_shared<const pelmod::api::Service>(pelmod::api::Router{}, pelmod::api::Service::Layer{})});
    ASSERT_TRUE(server->serving()) << server->failure().value_or("");
    // The address is read before the server is moved into the coroutine, after which `server` is
    // null.
    const std::string api = fmt::format("https://127.0.0.1:{}", server->https()->port);
    auto fetched = run_on_shell([](std::unique_ptr<pelmo_test::ApiServer> stopped,
                                   std::string address) -> boost::asio::awaitable<TextOutcome> {
      auto got = co_await fetch_cert(address);
      // Destroys the server inside the coroutine, directly after the fetch. Doing it once
      // run_on_shell has returned would leave the serve loop time to finish the handover, and the
      // overlap would be missed.
      stopped.reset();
      co_return got;
    }(std::move(server), api));
    ASSERT_TRUE(fetched) << "round " << round << ": " << fetched.error().to_string();
  }
}

}  // namespace
}  // namespace pelmo_desktop
