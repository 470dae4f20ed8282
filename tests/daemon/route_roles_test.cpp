// The route table against the role table, through the daemon's own guard:
// every route of the router has its row below, each row's route admits
// exactly the callers the row names, and every change that the role table
// opens to viewers is a route that viewers then reach.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "daemon_server.h"
#include "frame/router.h"
#include "guard/role_table.h"
#include "server/routes.h"

namespace {

using pelmo_test::DaemonServer;

// Who may call a route: anyone without signing in, every signed-in role, or
// administrators only.
enum class Who { Open, Any, Admin };

// The pattern must be spelled exactly as the router has it, placeholder names included, because
// EveryRouteHasItsRow compares the texts.
struct Row {
  const char* method;
  const char* pattern;
  Who who;
};

// A route added to or removed from the router needs the same change here. HEAD gets no rows of its
// own, as it is tried along with each GET. A row that changes something and is marked Any, such as
// PUT /api/me/password, must also be open to viewers in the role table.
constexpr Row kRoutes[] = {
    {"GET", "/", Who::Open},
    {"GET", "/app.js", Who::Open},
    {"GET", "/logic.js", Who::Open},
    {"GET", "/ux.js", Who::Open},
    {"GET", "/admin.js", Who::Open},
    {"GET", "/style.css", Who::Open},
    {"GET", "/api/status", Who::Any},
    {"GET", "/api/devices", Who::Any},
    {"POST", "/api/devices", Who::Admin},
    {"GET", "/api/devices/{id}", Who::Any},
    {"PUT", "/api/devices/{id}", Who::Admin},
    {"DELETE", "/api/devices/{id}", Who::Admin},
    {"GET", "/api/devices/{id}/series", Who::Any},
    {"GET", "/api/devices/{id}/snmp", Who::Any},
    {"POST", "/api/devices/{id}/poll", Who::Admin},
    {"PUT", "/api/devices/{id}/paused", Who::Admin},
    {"GET", "/api/events", Who::Any},
    {"POST", "/api/events/ack", Who::Admin},
    {"POST", "/api/events/{id}/ack", Who::Admin},
    {"POST", "/api/events/{id}/unack", Who::Admin},
    {"GET", "/api/maps", Who::Any},
    {"POST", "/api/maps", Who::Admin},
    {"GET", "/api/maps/{id}", Who::Any},
    {"PUT", "/api/maps/{id}", Who::Admin},
    {"DELETE", "/api/maps/{id}", Who::Admin},
    {"POST", "/api/maps/{id}/items", Who::Admin},
    {"PUT", "/api/maps/{id}/items/{item_id}/position", Who::Admin},
    {"DELETE", "/api/maps/{id}/items/{item_id}", Who::Admin},
    {"PUT", "/api/maps/{id}/items/{item_id}", Who::Admin},
    {"POST", "/api/maps/{id}/links", Who::Admin},
    {"DELETE", "/api/maps/{id}/links/{link_id}", Who::Admin},
    {"PUT", "/api/maps/{id}/links/{link_id}", Who::Admin},
    {"PUT", "/api/maps/{id}/paused", Who::Admin},
    {"GET", "/api/map-items", Who::Any},
    {"GET", "/api/links", Who::Any},
    {"POST", "/api/reload", Who::Admin},
    {"GET", "/api/ui-settings", Who::Any},
    {"PUT", "/api/ui-settings", Who::Admin},
    {"GET", "/api/stream", Who::Any},
    {"POST", "/api/auth/login", Who::Open},
    {"POST", "/api/auth/logout", Who::Any},
    {"GET", "/api/auth/me", Who::Any},
    {"PUT", "/api/me/password", Who::Any},
    {"GET", "/api/me/tokens", Who::Any},
    {"POST", "/api/me/tokens", Who::Any},
    {"DELETE", "/api/me/tokens/{id}", Who::Any},
    {"GET", "/api/admin/users", Who::Admin},
    {"POST", "/api/admin/users", Who::Admin},
    {"PUT", "/api/admin/users/{id}", Who::Admin},
    {"DELETE", "/api/admin/users/{id}", Who::Admin},
    {"DELETE", "/api/admin/users/{id}/sessions", Who::Admin},
    {"GET", "/api/admin/tokens", Who::Admin},
    {"POST", "/api/admin/tokens", Who::Admin},
    {"DELETE", "/api/admin/tokens/{id}", Who::Admin},
    {"GET", "/api/admin/audit", Who::Admin},
    {"GET", "/api/admin/server", Who::Admin},
    {"GET", "/api/admin/credentials", Who::Admin},
    {"PUT", "/api/admin/credentials", Who::Admin},
    {"GET", "/api/admin/credentials/effective", Who::Admin},
    {"DELETE", "/api/admin/credentials/{id}", Who::Admin},
    {"POST", "/api/admin/credentials/{id}/reveal", Who::Admin},
    {"POST", "/api/launch", Who::Any},
    {"GET", "/api/launch/options", Who::Any},
    {"POST", "/api/launch/redeem", Who::Any},
};

// A path that `pattern` matches: each "{name}" of the router or "*" of the
// role table becomes a number.
std::string path_of(std::string_view pattern) {
  // For example, "/api/maps/{id}/items/{item_id}" becomes "/api/maps/7/items/7". A slash is added
  // between segments but not before the first, so the leading slash depends on split_path
  // returning an empty first segment.
  const auto segments = pelmod::api::split_path(pattern);
  std::string out;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out += '/';
    std::string_view segment = segments[i];
    // Only a whole segment counts as a placeholder; braces or a star inside a longer segment are
    // copied as they are.
    bool wildcard = segment == "*" || (segment.starts_with('{') && segment.ends_with('}'));
    out += wildcard ? std::string_view("7") : segment;
  }
  return out;
}

std::string bearer(std::string_view token) { return "Bearer " + std::string(token); }

// The tests ask the service object directly, without a connection. GoogleTest builds a new fixture
// for each test, so each one has its own daemon, accounts and tokens.
class RouteRoles : public ::testing::Test {
 protected:
  // Whether the guard lets `method` on `path` through to a handler, for the
  // caller with `authorization` (none without): false for a refusal, a 404 or a 405.
  bool reaches_handler(std::string_view method, std::string_view path, const std::string& authorization = {}) {
    pelmod::api::Request request;
    request.method = std::string(method);
    request.path = std::string(path);
    // With no authorization the header is left out altogether, which is how a caller who has not
    // signed in looks.
    if (!authorization.empty()) request.headers.push_back({"authorization", authorization});
    // The handler is found but not called. That is why the DELETE and logout rows can be tried
    // with the same two tokens without removing anything or ending a session.
    return std::holds_alternative<const pelmod::api::Handler*>(service_->admit(request));
  }

  // Members are initialized in the order of their declaration, and the router and both tokens are
  // made from the daemon, so it has to stay first.
  DaemonServer daemon_{{.accounts = true}};
  std::shared_ptr<const pelmod::api::Service> service_ = pelmod::server::router(daemon_.state());
  const std::string viewer_ = bearer(pelmo_test::token_for(daemon_, "vic", "viewer"));
  const std::string admin_ = bearer(pelmo_test::token_for(daemon_, "ann", "admin"));
};

// Both lists become sets of method and pattern and are compared in both directions, so a failure
// tells which side lacks the entry. The check is needed because the next test walks the rows alone
// and would not notice a route without one.
TEST_F(RouteRoles, EveryRouteHasItsRow) {
  std::set<std::pair<std::string, std::string>> routed;
  for (const auto& entry : service_->routes().entries()) {
    routed.emplace(std::string(entry.method), std::string(entry.pattern));
  }
  std::set<std::pair<std::string, std::string>> rows;
  for (const Row& row : kRoutes) rows.emplace(row.method, row.pattern);
  for (const auto& [method, pattern] : routed) {
    EXPECT_TRUE(rows.contains({method, pattern})) << "a route without a row: " << method << " " << pattern;
  }
  for (const auto& [method, pattern] : rows) {
    EXPECT_TRUE(routed.contains({method, pattern})) << "a row without a route: " << method << " " << pattern;
  }
}

// Each row is tried without a token, as a viewer and as an administrator. For GET
// "/api/devices/{id}", marked Any, both GET and HEAD on /api/devices/7 must give false, true and
// true.
TEST_F(RouteRoles, EachRouteAdmitsTheCallersOfItsRow) {
  for (const Row& row : kRoutes) {
    const std::string path = path_of(row.pattern);
    std::vector<std::string_view> methods = {row.method};
    // HEAD must follow the roles of its GET, or it could answer callers whom the GET refuses.
    if (methods.front() == "GET") methods.push_back("HEAD");
    for (std::string_view method : methods) {
      SCOPED_TRACE(std::string(method) + " " + path);
      EXPECT_EQ(reaches_handler(method, path), row.who == Who::Open);
      EXPECT_EQ(reaches_handler(method, path, viewer_), row.who != Who::Admin);
      // Administrators are admitted everywhere, so a false here can also mean that the path built
      // from the pattern matched no route.
      EXPECT_TRUE(reaches_handler(method, path, admin_));
    }
  }
}

TEST_F(RouteRoles, EveryChangeOpenToViewersIsARoute) {
  // With an empty list the loop below would pass without checking anything.
  ASSERT_FALSE(pelmod::access::viewer_writes().empty());
  for (const auto& write : pelmod::access::viewer_writes()) {
    const std::string path = path_of(write.pattern);
    // An entry that matches no route, or matches one under another method, fails here too, because
    // reaches_handler returns false for a 404 or a 405 as it does for a refusal.
    EXPECT_TRUE(reaches_handler(write.method, path, viewer_)) << write.method << " " << path;
  }
}

}  // namespace
