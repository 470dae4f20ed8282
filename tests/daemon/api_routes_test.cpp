// The daemon's own route table behind its guard, over real connections: what
// meets the guard, what the router answers after it, and the audit rows of
// refusals, in both modes.
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/tokens.h"
#include "daemon_server.h"
#include "http_client.h"
#include "store/tokens.h"
#include "store/users_sessions.h"

namespace {

using pelmo_test::DaemonServer;
using pelmo_test::HeaderList;
using pelmo_test::HttpAnswer;
using pelmo_test::HttpRequest;

HttpAnswer call(DaemonServer& daemon, std::string method, std::string target, HeaderList headers = {},
                std::optional<std::string> host = {}) {
  auto answer = pelmo_test::fetch(daemon.http(), HttpRequest{method, target, std::move(headers), {}, host, true});
  EXPECT_TRUE(answer) << method << " " << target;
  return answer.value_or(HttpAnswer{});
}

TEST(DaemonRoutes, LoopbackOnly) {
  DaemonServer daemon;
  EXPECT_EQ(call(daemon, "GET", "/api/status").status, 200);
  EXPECT_EQ(call(daemon, "GET", "/api/status/").status, 404);
  EXPECT_EQ(call(daemon, "GET", "/API/status").status, 404);
  EXPECT_EQ(call(daemon, "GET", "/api").status, 404);
  EXPECT_EQ(call(daemon, "GET", "/api/status", {}, "localhost:4178").status, 200);
  EXPECT_EQ(call(daemon, "GET", "/api/status", {}, "example.com").status, 403);
  EXPECT_EQ(call(daemon, "GET", "/api/status", {{"Origin", "http://example.com"}}).status, 403);
  // Outside the API a foreign Host or Origin meets no guard.
  EXPECT_EQ(call(daemon, "GET", "/nothing", {{"Origin", "http://example.com"}}, "example.com").status, 404);

  // The local administrator may read the audit log; no refusal was recorded.
  HttpAnswer audit = call(daemon, "GET", "/api/admin/audit");
  EXPECT_EQ(audit.status, 200);
  EXPECT_EQ(audit.body, "[]");
}

TEST(DaemonRoutes, WithAccounts) {
  DaemonServer daemon({.accounts = true});
  const HeaderList admin = {{"Authorization", "Bearer " + token_for(daemon, "ann", "admin")}};
  const HeaderList viewer = {{"Authorization", "Bearer " + token_for(daemon, "vic", "viewer")}};

  EXPECT_EQ(call(daemon, "GET", "/api/nothing").status, 401);
  EXPECT_EQ(call(daemon, "GET", "/api/nothing", admin).status, 404);
  EXPECT_EQ(call(daemon, "GET", "/api/status/", admin).status, 404);
  HttpAnswer wrong = call(daemon, "DELETE", "/api/status", admin);
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(*wrong.header("allow"), "GET,HEAD");
  EXPECT_EQ(call(daemon, "GET", "/api/status", viewer).status, 200);

  // A viewer is refused by the role table, and the refusal is on record for the administrator.
  EXPECT_EQ(call(daemon, "DELETE", "/api/status?token=x", viewer).status, 403);
  EXPECT_EQ(call(daemon, "GET", "/api/admin/audit", viewer).status, 403);
  HttpAnswer audit = call(daemon, "GET", "/api/admin/audit?action=access.", admin);
  ASSERT_EQ(audit.status, 200);
  auto rows = nlohmann::json::parse(audit.body);
  ASSERT_EQ(rows.size(), 2U);
  EXPECT_EQ(rows[0]["target"], "GET /api/admin/audit");
  EXPECT_EQ(rows[1]["target"], "DELETE /api/status");
  EXPECT_EQ(rows[1]["actor"], "vic");
  EXPECT_EQ(rows[1]["ip"], "127.0.0.1");
  EXPECT_TRUE(rows[1]["detail"].get<std::string>().starts_with("role viewer (API token #"));
}

}  // namespace
