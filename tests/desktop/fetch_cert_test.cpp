// The certificate fetch of the connect page, against real TLS daemons.
#include "client/fetch_cert.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "daemon_server.h"
#include "desktop_env.h"
#include "fake_http_server.h"
#include "state/app_state.h"
#include "tls/material.h"

namespace pelmo_desktop {
namespace {

using pelmo_desktop_test::run_on_shell;
using pelmo_test::DaemonServer;

// The fetch as the page reads it: the fingerprint, or the failure's text.
std::expected<std::string, std::string> fetch(std::string api) {
  auto fetched = run_on_shell(fetch_cert(std::move(api)));
  if (!fetched) return std::unexpected(fetched.error().to_string());
  return std::move(*fetched);
}

TEST(FetchCert, GivesTheFingerprintOfWhateverCertificateTheServerPresents) {
  pelmo_desktop_test::DesktopHome home;
  DaemonServer one(DaemonServer::Options{.tls = true, .accounts = true});
  DaemonServer two(DaemonServer::Options{.tls = true, .accounts = true});
  const std::string address = fmt::format("https://127.0.0.1:{}", one.https()->port);
  auto first = fetch(address);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, one.state().tls->fingerprint);
  EXPECT_EQ(first->size(), 95u);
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

}  // namespace
}  // namespace pelmo_desktop
