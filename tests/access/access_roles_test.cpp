// Roles, the role table, the fixed principals and the access state.
#include <gtest/gtest.h>

#include "guard/role_table.h"
#include "state/access_state.h"
#include "auth/principal.h"

using namespace pelmod;
using auth::Role;
using pelmo_core::net::IpAddr;
using pelmo_core::net::parse_ip;

namespace {

// Checks the rules that decide what a caller may do, by calling them directly with no daemon or
// request in between. The role table is given a method and a path and answers yes or no; the
// viewer's answers are listed row by row in this struct, while the administrator's are yes
// throughout. The other tests pin down how role names are read, what the fixed principals carry,
// when two ways of coming in count as the same, and what a new access state holds.
struct Case {
  const char* method;
  const char* path;
  bool allowed;
};

}  // namespace


TEST(RoleTable, ViewerCases) {
  // Reading is open unless the path is under `/api/admin`; changing is closed unless the route is
  // listed. Matching is exact in case and in segments. Slashes at the end are ignored, so
  // `/api/me/tokens/17//` counts as `/api/me/tokens/17`, but `/api/me/tokens//` is left without an
  // id and is refused. A doubled slash inside a path is not folded, so `/api//launch` matches no
  // listed route.
  const Case cases[] = {
      // Nothing under /api/admin, whatever the method.
      {"GET", "/api/admin/users", false},
      {"GET", "/api/admin", false},
      {"GET", "/api/admin/", false},
      {"HEAD", "/api/admin/audit", false},
      {"DELETE", "/api/admin/tokens/3", false},
      {"POST", "/api/admin/credentials/1/reveal", false},
      // Paths that only look like it are left to the router.
      {"GET", "/api/administration", true},
      {"GET", "/api/Admin/users", true},
      {"GET", "/api//admin/users", true},
      {"GET", "/api/admin2", true},
      // Reading is open.
      {"GET", "/api/devices", true},
      {"HEAD", "/api/maps/1", true},
      {"GET", "/", true},
      // Changes: only the six own-account and launch routes.
      {"POST", "/api/auth/logout", true},
      {"PUT", "/api/me/password", true},
      {"POST", "/api/me/tokens", true},
      {"DELETE", "/api/me/tokens/17", true},
      {"DELETE", "/api/me/tokens/17/", true},
      {"DELETE", "/api/me/tokens/17//", true},
      {"DELETE", "/api/me/tokens", false},
      {"DELETE", "/api/me/tokens/", false},
      {"DELETE", "/api/me/tokens//", false},
      {"DELETE", "/api/me/tokens/17/x", false},
      {"DELETE", "/api/me//tokens/17", false},
      {"POST", "/api/launch", true},
      {"POST", "/api/launch/", true},
      {"POST", "/api/launch///", true},
      {"POST", "/api/launch/redeem", true},
      {"POST", "/api/Launch", false},
      {"post", "/api/launch", false},
      {"POST", "/api//launch", false},
      {"POST", "api/launch", false},
      {"PUT", "/api/launch", false},
      {"POST", "/api/me/password", false},
      {"POST", "/api/devices", false},
      {"PUT", "/api/devices/1", false},
      {"DELETE", "/api/devices/1", false},
      {"OPTIONS", "/api/devices", false},
      {"PATCH", "/api/me/password", false},
      {"OPTIONS", "/api/launch", false},
      {"get", "/api/devices", false},
  };
  // EXPECT and not ASSERT, so one wrong row does not hide the others; the method and path printed
  // tell which row failed.
  for (const auto& c : cases) {
    EXPECT_EQ(access::role_allows(Role::Viewer, c.method, c.path), c.allowed)
        << c.method << " " << c.path;
  }
}

TEST(RoleTable, AdminMayCallAnything) {
  // Includes a made-up method and empty texts: for an administrator the answer depends on neither
  // method nor path.
  const char* methods[] = {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "BREW", ""};
  const char* paths[] = {"/api/admin", "/api/admin/users/1", "/api/launch", "/anything", ""};
  for (const char* m : methods) {
    for (const char* p : paths) EXPECT_TRUE(access::role_allows(Role::Admin, m, p)) << m << " " << p;
  }
}

TEST(Roles, NamesAreExact) {
  EXPECT_EQ(auth::role_from_name("admin"), Role::Admin);
  EXPECT_EQ(auth::role_from_name("viewer"), Role::Viewer);
  // Nothing is trimmed or lower-cased, and an unknown name gives no role at all instead of falling
  // back to viewer.
  for (const char* other : {"Viewer", "ADMIN", " admin", "admin ", "", "root", "viewer\n"}) {
    EXPECT_EQ(auth::role_from_name(other), std::nullopt) << other;
  }
  EXPECT_EQ(auth::role_name(Role::Admin), "admin");
  EXPECT_EQ(auth::role_name(Role::Viewer), "viewer");
  // The numeric values are pinned as well, so reordering the enum fails here.
  EXPECT_EQ(static_cast<int>(Role::Admin), 0);
  EXPECT_EQ(static_cast<int>(Role::Viewer), 1);
}

TEST(Principal, FixedPrincipalsAreAdministratorsWithoutAccount) {
  IpAddr v6 = *parse_ip("::1");
  auth::Principal local = auth::Principal::local(v6);
  EXPECT_EQ(local.via.json_name(), "local");
  EXPECT_EQ(local.username, "local");
  // No account stands behind this principal, so code that handles an administrator cannot count on
  // an id being there.
  EXPECT_EQ(local.user_id, std::nullopt);
  EXPECT_EQ(local.role, Role::Admin);
  EXPECT_EQ(local.ip, v6);

  pelmo_core::net::SocketAddr peer{*parse_ip("127.0.0.5"), 50123};
  // The flag alone decides: with false there is no principal at all, not one with a lower role.
  EXPECT_EQ(auth::Principal::host(false, peer), std::nullopt);
  auto host = auth::Principal::host(true, peer);
  ASSERT_TRUE(host);
  EXPECT_EQ(host->via.json_name(), "host");
  EXPECT_EQ(host->username, "host");
  EXPECT_EQ(host->user_id, std::nullopt);
  EXPECT_EQ(host->role, Role::Admin);
  EXPECT_EQ(host->ip, peer.ip);  // the port is dropped
}

TEST(Principal, ViaNamesAndIdentity) {
  EXPECT_EQ((auth::Via{auth::Via::Session{4}}).json_name(), "session");
  EXPECT_EQ((auth::Via{auth::Via::Token{4}}).json_name(), "token");
  // A launch ticket recognises its caller by the variant and its id together.
  EXPECT_EQ(auth::Via{auth::Via::Session{4}}, auth::Via{auth::Via::Session{4}});
  // The id takes part in the comparison, so two sessions are two different callers.
  EXPECT_NE(auth::Via{auth::Via::Session{4}}, auth::Via{auth::Via::Session{5}});
  // The same number in another variant is someone else, as session ids and token ids may coincide.
  EXPECT_NE(auth::Via{auth::Via::Session{4}}, auth::Via{auth::Via::Token{4}});
  // Neither of these carries an id, so the variant alone has to tell them apart.
  EXPECT_NE(auth::Via{auth::Via::Local{}}, auth::Via{auth::Via::Host{}});
}

TEST(AccessState, StartsWithTheGivenFieldsAndEmptyTables) {
  // Only the first byte is 7; the remaining 31 are zero.
  auto key = std::array<std::uint8_t, 32>{7};
  // The vault and the reason for lacking one are separate arguments. Here there is a vault and no
  // problem; the second state below has it the other way round.
  auto state = access::AccessState::create(true, vault::Vault::from_key(key, "test key"), std::nullopt,
                                           std::string(64, 'a'));
  EXPECT_TRUE(state->accounts_required);
  ASSERT_TRUE(state->vault);
  EXPECT_EQ(state->vault->source(), "test key");
  EXPECT_EQ(state->vault_problem, std::nullopt);
  EXPECT_EQ(state->host_key, std::string(64, 'a'));
  // Each table sits behind its own lock, which is taken anew for every question.
  EXPECT_EQ(state->limiter.lock().value()->address_keys(), 0u);
  EXPECT_EQ(state->touched.lock().value()->size(), 0u);
  EXPECT_TRUE(state->tickets.lock().value()->empty());

  // A missing vault does not keep the state from being created; the reason is stored for later
  // use.
  auto closed = access::AccessState::create(false, std::nullopt, "no key", std::string(64, 'b'));
  EXPECT_FALSE(closed->accounts_required);
  EXPECT_FALSE(closed->vault);
  EXPECT_EQ(closed->vault_problem, "no key");
}
