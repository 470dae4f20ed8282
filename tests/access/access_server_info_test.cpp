// Server information against the real daemon, in its three shapes: the
// desktop's local engine, a daemon with accounts, and one with HTTPS.
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "accounts.h"
#include "daemon_server.h"
#include "tls/material.h"

namespace {

using nlohmann::json;
using pelmo_test::call;

// Starts the daemon in three ways, asks for `/api/admin/server` and compares the JSON with the
// daemon's own state, so addresses, key ids and fingerprints that vary between runs need not be
// known beforehand. Where accounts are on, the request needs an administrator's token. The two
// tests whose result depends on where the vault key comes from are skipped when
// `CREDENTIALS_DIRECTORY` is set.
constexpr std::string_view kNoKey =
    "The vault has no key. On the server, deploy/install.sh creates /etc/pelmo/vault.key and the unit passes it in.";

TEST(ServerInfo, TheLocalEngine) {
  if (std::getenv("CREDENTIALS_DIRECTORY") != nullptr) GTEST_SKIP() << "CREDENTIALS_DIRECTORY is set";
  pelmo_test::DaemonServer daemon;
  auto a = call(daemon, "GET", "/api/admin/server");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(*a.header("content-type"), "application/json");
  const auto& vault = *daemon.state().access->vault;
  // Compared as one text, so the order of the members counts. The vault source is the path of the
  // key file in this daemon's own data directory.
  EXPECT_EQ(a.body, fmt::format(R"({{"version":"0.3.0","bind":"{}","tls_bind":null,"tls_fingerprint":null,)"
                                R"("auth_required":false,"vault_open":true,"vault_key_id":"{}","vault_source":"{}",)"
                                R"("vault_problem":null,"configured_in":"the command line of `pelmo run`"}})",
                                to_string(daemon.state().bind), vault.key_id_text(),
                                (daemon.data_dir() / "vault.key").string()));
  EXPECT_EQ(vault.key_id_text().size(), 8u);
}

TEST(ServerInfo, AccountsWithoutAVaultKey) {
  if (std::getenv("CREDENTIALS_DIRECTORY") != nullptr) GTEST_SKIP() << "CREDENTIALS_DIRECTORY is set";
  pelmo_test::DaemonServer daemon({.accounts = true});
  const std::string admin = pelmo_test::token_for(daemon, "ann", "admin");
  auto body = json::parse(call(daemon, "GET", "/api/admin/server", admin).body);
  EXPECT_EQ(body["auth_required"], true);
  EXPECT_EQ(body["vault_open"], false);
  EXPECT_TRUE(body["vault_key_id"].is_null());
  EXPECT_TRUE(body["vault_source"].is_null());
  // Without a key the daemon still runs and answers; this text takes the place of the key id and
  // source.
  EXPECT_EQ(body["vault_problem"], kNoKey);
  EXPECT_EQ(body["configured_in"], "the command line of `pelmo run`");

  const std::string viewer = pelmo_test::token_for(daemon, "vic", "viewer");
  // A viewer is known but not permitted, hence 403; a call without credentials is not known at
  // all, hence 401.
  EXPECT_EQ(call(daemon, "GET", "/api/admin/server", viewer).status, 403);
  EXPECT_EQ(call(daemon, "GET", "/api/admin/server").status, 401);
}

TEST(ServerInfo, HttpsNamesItsAddressAndFingerprint) {
  // Only HTTPS is asked for, yet accounts turn out to be required too, so the request needs a
  // token.
  pelmo_test::DaemonServer daemon({.tls = true});
  const std::string admin = pelmo_test::token_for(daemon, "ann", "admin");
  auto body = json::parse(call(daemon, "GET", "/api/admin/server", admin).body);
  // The plain address is still reported beside the HTTPS one.
  EXPECT_EQ(body["bind"], to_string(daemon.state().bind));
  EXPECT_EQ(body["tls_bind"], to_string(*daemon.state().tls_bind));
  EXPECT_EQ(body["tls_fingerprint"], daemon.state().tls->fingerprint);
  EXPECT_EQ(body["tls_fingerprint"].get<std::string>().size(), 95u);
  EXPECT_EQ(body["auth_required"], true);
}

}  // namespace
