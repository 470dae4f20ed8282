// The daemon fixture as a program of its own: it serves the API over HTTP,
// and over HTTPS with a TLS address, and says where in its log.
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/tokens.h"
#include "child_process.h"
#include "free_port.h"
#include "loopback.h"
#include "http_client.h"
#include "raw_client.h"
#include "store/open.h"
#include "store/tokens.h"
#include "store/users_sessions.h"
#include "temp_dir.h"

namespace {

using pelmo_core::net::SocketAddr;
using pelmo_test::loopback;
using pelmo_test::ChildProcess;
using pelmo_test::testd_path;

std::optional<pelmo_test::HttpAnswer> status(const SocketAddr& to, bool tls, const std::string& token = {}) {
  pelmo_test::HttpRequest request{"GET", "/api/status", {}, {}, {}, true};
  if (!token.empty()) request.headers.emplace_back("Authorization", "Bearer " + token);
  return pelmo_test::fetch(to, request, tls);
}

TEST(Fixture, ServesHttpOnLoopback) {
  pelmo_test::TempDir dir;
  const SocketAddr http = loopback(pelmo_test::free_port());
  ChildProcess daemon({testd_path(), "--data", (dir / "Pelmo").string(), "--bind", to_string(http)}, dir / "log");
  ASSERT_TRUE(daemon.started());
  ASSERT_TRUE(daemon.wait_for_output(fmt::format("API on http://{}", to_string(http)))) << daemon.output();
  auto answer = status(http, false);
  ASSERT_TRUE(answer) << daemon.output();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(nlohmann::json::parse(answer->body)["version"], "0.3.0");
  EXPECT_EQ(daemon.output().find("API on https://"), std::string::npos);
}

TEST(Fixture, ServesHttpsBesideHttpWithAccounts) {
  pelmo_test::TempDir dir;
  // An account and its API token, stored before the daemon starts.
  std::string token = *pelmod::auth::new_api_token();
  {
    std::filesystem::create_directories(dir / "Pelmo");
    auto db = pelmo_core::store::open(dir / "Pelmo" / "pelmo.sqlite");
    ASSERT_TRUE(db);
    auto user = pelmo_core::store::auth::insert_user(*db, "ann", "admin", std::nullopt);
    ASSERT_TRUE(user);
    ASSERT_TRUE(pelmo_core::store::auth::insert_api_token(*db, user->id, "t", pelmod::auth::token_digest(token),
                                                          pelmod::auth::token_prefix(token), "test"));
  }
  const SocketAddr http = loopback(pelmo_test::free_port());
  const SocketAddr https = loopback(pelmo_test::free_port());
  ChildProcess daemon({testd_path(), "--data", (dir / "Pelmo").string(), "--bind", to_string(http), "--tls-bind",
                       to_string(https)},
                      dir / "log");
  ASSERT_TRUE(daemon.wait_for_output(fmt::format("API on https://{}", to_string(https)))) << daemon.output();
  EXPECT_NE(daemon.output().find(fmt::format("API on http://{}", to_string(http))), std::string::npos);

  for (bool tls : {false, true}) {
    const SocketAddr& to = tls ? https : http;
    auto refused = status(to, tls);
    ASSERT_TRUE(refused) << tls;
    EXPECT_EQ(refused->status, 401);
    auto answer = status(to, tls, token);
    ASSERT_TRUE(answer) << tls;
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(nlohmann::json::parse(answer->body)["version"], "0.3.0");
  }
  EXPECT_EQ(daemon.stop(), 0);
}

}  // namespace
