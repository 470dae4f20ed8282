// Administration of accounts against the real daemon: listing, creating,
// changing, deleting and signing out accounts, the last enabled administrator
// kept, and what each action leaves in the audit log.
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "accounts.h"
#include "daemon_server.h"

namespace {

using nlohmann::json;
using pelmo_test::audit_rows;
using pelmo_test::call;

// The constructor gives ann this password, and a later test signs her in a second time with it, so
// both uses must stay the same value.
constexpr std::string_view kUsersPassword = "correct horse battery";
// Compared with whole response bodies, so the wording and the compact JSON form both count. Where
// a test checks the body without the status, this text is what tells the refusal from other
// answers.
constexpr std::string_view kLastAdmin = R"({"error":"This is the last enabled administrator. Make another one first."})";

// GoogleTest builds a fresh fixture for each test, so a test starts with its own daemon that has
// accounts switched on and with ann as its one account, an administrator. Requests go out with
// ann's credential, and their effects are then read back from the answer, from the tables by
// query_count and from the audit log by audit_rows. Exact counts in the tests rest on this start:
// one account, one session, and no "user." audit row, because add_account leaves none.
class Users : public ::testing::Test {
 protected:
  // The order is fixed: the daemon must run before ann can be added, and ann must exist before she
  // can sign in.
  Users() : daemon_({.accounts = true}) {
    ann_ = pelmo_test::add_account(daemon_, "ann", "admin", std::string(kUsersPassword));
    admin_ = pelmo_test::sign_in(daemon_, "ann", kUsersPassword);
  }

  // Returns the answer unchecked, so that tests can use it for refusals as well as for successful
  // changes.
  pelmo_test::HttpAnswer put(std::uint32_t id, std::string_view body) {
    return call(daemon_, "PUT", fmt::format("/api/admin/users/{}", id), admin_, body);
  }
  // Returns the new account's id, or 0 after a failure. It uses EXPECT because GoogleTest's ASSERT
  // macros work only in functions returning void, so the test goes on after a failed creation.
  std::uint32_t create(std::string_view body) {
    auto a = call(daemon_, "POST", "/api/admin/users", admin_, body);
    EXPECT_EQ(a.status, 201) << a.body;
    // The body is parsed only after a 201: an error body has no id, and reading a number from the
    // missing key would throw and hide the failure reported above.
    return a.status == 201 ? json::parse(a.body)["id"].get<std::uint32_t>() : 0;
  }
  // Counts the rows themselves without looking at the expiry, so a session that has run out but is
  // still stored counts too.
  std::int64_t sessions_of(std::uint32_t id) {
    return pelmo_test::query_count(daemon_, fmt::format("SELECT COUNT(*) FROM sessions WHERE user_id = {}", id));
  }

  pelmo_test::DaemonServer daemon_;
  std::uint32_t ann_ = 0;
  // The credential of ann's first session. The same parameter of call also takes viewers' sessions
  // and API tokens, and an empty value sends a request without an account.
  std::string admin_;
};

TEST_F(Users, AccountsAreCreatedAndListedByName) {
  // The blanks around the name are cut off before it is stored, so the answer and the audit log
  // both say "bob".
  auto a = call(daemon_, "POST", "/api/admin/users", admin_, R"({"username":"  bob  ","role":"viewer"})");
  ASSERT_EQ(a.status, 201) << a.body;
  auto bob = json::parse(a.body);
  // The body is compared as text, which also fixes the order of the keys. The id and the creation
  // time differ from run to run, so they are taken from the answer itself. Doubled braces are
  // fmt's way of writing a single one.
  EXPECT_EQ(a.body, fmt::format(R"({{"id":{},"username":"bob","role":"viewer","has_password":false,"disabled":false,)"
                                R"("created_at":{},"last_login_at":null}})",
                                bob["id"].get<std::uint32_t>(), bob["created_at"].get<std::int64_t>()));
  // The capital letter matters at the end of the test, where signing in as "alice" must reach this
  // account.
  create(R"({"username":"Alice","role":"admin","password":"a long enough password"})");
  // A null password counts as none, as the audit detail for carol below shows.
  create(R"({"username":"carol","role":"viewer","password":null})");
  create(R"({"username":"dan","role":"viewer","password":""})");

  auto list = json::parse(call(daemon_, "GET", "/api/admin/users", admin_).body);
  std::vector<std::string> names;
  for (const auto& u : list) names.push_back(u["username"]);
  // The accounts were made in the order ann, bob, Alice, carol, dan, and the list follows the
  // names instead. Index 0 is therefore Alice, who was given a password.
  EXPECT_EQ(names, (std::vector<std::string>{"Alice", "ann", "bob", "carol", "dan"}));
  EXPECT_EQ(list[0]["has_password"], true);

  auto created = audit_rows(daemon_, "user.created");
  // The rows come oldest first: bob, Alice, carol, dan. Ann is not among them because the fixture
  // added her without going through the API.
  ASSERT_EQ(created.size(), 4u);
  EXPECT_EQ(created[0].target, "user bob");
  EXPECT_EQ(created[0].detail, "role viewer, no password yet");
  EXPECT_EQ(created[1].target, "user Alice");
  EXPECT_EQ(created[1].detail, "role admin, with a password");
  EXPECT_EQ(created[2].detail, "role viewer, no password yet");
  // The actor is the administrator who sent the request, recorded by name and by id, while the
  // target is the account acted on.
  EXPECT_EQ(created[0].actor, "ann");
  EXPECT_EQ(created[0].actor_id, ann_);

  // The new password signs in.
  EXPECT_EQ(call(daemon_, "POST", "/api/auth/login", {}, pelmo_test::login_body("alice", "a long enough password")).status,
            200);
}

TEST_F(Users, CreationsThatBreakARule) {
  // The lower-case name makes the first two cases clash by letter case alone.
  create(R"({"username":"alice","role":"viewer"})");
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // Some bodies break two rules at once to fix the order of the checks. "a b" with role "nobody"
  // reports the name, so the name comes before the role; "Admin" with a short password reports the
  // role, so the role comes before the password. Blanks are cut from a name first: three blanks
  // become length 0 and give the length message, and " Alice " clashes like "Alice". Blanks around
  // a role are not cut. The 65 letters are one more than the limit.
  const Case cases[] = {
      {R"({"username":"Alice","role":"viewer"})", 409, "There is already an account called Alice."},
      {R"({"username":" Alice ","role":"viewer","password":"a long enough password"})", 409,
       "There is already an account called Alice."},
      {R"({"username":"a b","role":"nobody"})", 400, "A user name uses letters, digits, and . _ - @ only."},
      {R"({"username":"   ","role":"viewer"})", 400, "A user name is 1 to 64 characters."},
      {json{{"username", std::string(65, 'a')}, {"role", "viewer"}}.dump(), 400, "A user name is 1 to 64 characters."},
      {R"({"username":"zoë","role":"viewer"})", 400, "A user name uses letters, digits, and . _ - @ only."},
      {R"({"username":"eve","role":"Admin","password":"short"})", 400, "The role is admin or viewer."},
      {R"({"username":"eve","role":" admin"})", 400, "The role is admin or viewer."},
      {R"({"username":"eve","role":"admin","password":"short"})", 400, "A password is at least 10 characters."},
  };
  for (const auto& c : cases) {
    auto a = call(daemon_, "POST", "/api/admin/users", admin_, c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.body, (json{{"error", c.error}}.dump())) << c.body;
  }
  // A body without a required field is answered 422, unlike the 400 for a field that is there but
  // holds a value the rules refuse.
  EXPECT_EQ(call(daemon_, "POST", "/api/admin/users", admin_, R"({"username":"eve"})").status, 422);
  // A refused creation leaves neither an audit row nor an account: one creation is recorded,
  // alice's, and the list holds ann and alice.
  EXPECT_EQ(audit_rows(daemon_, "user.created").size(), 1u);
  EXPECT_EQ(json::parse(call(daemon_, "GET", "/api/admin/users", admin_).body).size(), 2u);
}

TEST_F(Users, TheLastEnabledAdministratorStays) {
  // Demoting and disabling would each leave no enabled administrator, so they are tried
  // separately.
  for (std::string_view change : {R"({"role":"viewer"})", R"({"disabled":true})"}) {
    auto a = put(ann_, change);
    EXPECT_EQ(a.status, 409) << change;
    EXPECT_EQ(a.body, kLastAdmin);
  }
  // Deletion is the third way to lose the last administrator and gets the same refusal.
  EXPECT_EQ(call(daemon_, "DELETE", fmt::format("/api/admin/users/{}", ann_), admin_).body, kLastAdmin);
  // Naming both fields with the values ann already has is accepted: the guard looks at what the
  // change would do, not at which fields are sent.
  EXPECT_EQ(put(ann_, R"({"role":"admin","disabled":false})").status, 200);

  // With a second administrator one may demote the other, and then not itself.
  const std::uint32_t bea = create(R"({"username":"bea","role":"admin"})");
  // Two enabled administrators before, one after, so this passes. The same demotion of ann on the
  // next line would leave none.
  EXPECT_EQ(put(bea, R"({"role":"viewer"})").status, 200);
  EXPECT_EQ(put(ann_, R"({"role":"viewer"})").body, kLastAdmin);

  // A disabled administrator is never protected.
  const std::uint32_t cy = create(R"({"username":"cy","role":"admin"})");
  EXPECT_EQ(put(cy, R"({"disabled":true})").status, 200);
  // With cy disabled, ann is again the last enabled administrator: a disabled one does not stand
  // in for her.
  EXPECT_EQ(put(ann_, R"({"disabled":true})").body, kLastAdmin);
  EXPECT_EQ(call(daemon_, "DELETE", fmt::format("/api/admin/users/{}", cy), admin_).status, 204);
  // After the refusals and the permitted changes, exactly one enabled administrator is left, which
  // is ann.
  EXPECT_EQ(pelmo_test::query_count(daemon_, "SELECT COUNT(*) FROM users WHERE role = 'admin' AND disabled = 0"), 1);
  EXPECT_TRUE(audit_rows(daemon_, "user.deleted").back().detail == "role admin; sessions ended, tokens revoked");
}

TEST_F(Users, OneChangeAppliesItsPartsInOrderAndEndsTheSessions) {
  // Bea can be demoted and disabled later because ann remains an enabled administrator.
  const std::uint32_t bea = create(R"({"username":"bea","role":"admin","password":"bea's own password"})");
  pelmo_test::sign_in(daemon_, "bea", "bea's own password");
  // The second sign-in adds a session and does not replace the first, so there are two rows for
  // the change below to end.
  pelmo_test::sign_in(daemon_, "bea", "bea's own password");
  ASSERT_EQ(sessions_of(bea), 2);

  // One body with three changes. The audit rows below show the order they are applied in: role,
  // disabled, password.
  auto a = put(bea, R"({"role":"viewer","disabled":true,"password":"an entirely new one"})");
  ASSERT_EQ(a.status, 200) << a.body;
  auto after = json::parse(a.body);
  EXPECT_EQ(after["role"], "viewer");
  EXPECT_EQ(after["disabled"], true);
  EXPECT_EQ(sessions_of(bea), 0);
  // The argument matches the start of the action name, so "user." brings the creation and the
  // three changes together in the order they were recorded.
  auto rows = audit_rows(daemon_, "user.");
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[1].action, "user.role_changed");
  EXPECT_EQ(rows[1].detail, "admin to viewer");
  EXPECT_EQ(rows[2].action, "user.disabled");
  EXPECT_EQ(rows[2].detail, "sessions ended; tokens stop working while disabled");
  EXPECT_EQ(rows[3].action, "user.password_set");
  // Zero and not two, because disabling came first and had already ended both sessions. Applying
  // the password first would move the count to this row.
  EXPECT_EQ(rows[3].detail, "by an administrator; 0 sessions ended");
  EXPECT_EQ(rows[3].target, "user bea");

  // Nothing to change: the account as it is, and no record.
  for (std::string_view same : {"{}", R"({"role":"viewer"})", R"({"disabled":true})", R"({"password":""})"}) {
    auto b = put(bea, same);
    EXPECT_EQ(b.status, 200) << same;
    // The whole account is compared with the answer to the earlier change. An empty password in a
    // change means that the password stays as it is.
    EXPECT_EQ(json::parse(b.body), after) << same;
  }
  EXPECT_EQ(audit_rows(daemon_, "user.").size(), 4u);

  EXPECT_EQ(put(bea, R"({"disabled":false})").status, 200);
  EXPECT_EQ(audit_rows(daemon_, "user.").back().action, "user.enabled");
  EXPECT_EQ(audit_rows(daemon_, "user.").back().detail, "");
}

TEST_F(Users, ChangesThatBreakARule) {
  struct Case {
    std::uint32_t id;
    std::string body;
    int status;
    std::string error;
  };
  // The two cases for the missing account 999 fix the order of the checks: a short password is
  // refused before the account is looked up, while a bad role is noticed only after the lookup has
  // succeeded.
  const Case cases[] = {
      {999, R"({"role":"nobody"})", 404, "no user 999"},
      {999, R"({"password":"short"})", 400, "A password is at least 10 characters."},
      {ann_, R"({"role":"Admin"})", 400, "The role is admin or viewer."},
  };
  for (const auto& c : cases) {
    auto a = put(c.id, c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.body, (json{{"error", c.error}}.dump())) << c.body;
  }
  // A string where a boolean belongs is a body of the wrong shape, hence 422 and not 400.
  EXPECT_EQ(put(ann_, R"({"disabled":"yes"})").status, 422);
  // An id must fit 32 unsigned bits. 4294967296 is one above the largest, 4294967295, and must be
  // refused, not wrapped round to 0; -1 must not turn into a large id either.
  for (std::string_view path : {"/api/admin/users/abc", "/api/admin/users/4294967296", "/api/admin/users/-1"}) {
    EXPECT_EQ(call(daemon_, "DELETE", path, admin_).status, 400) << path;
  }
  EXPECT_TRUE(audit_rows(daemon_, "user.").empty());
}

TEST_F(Users, ANewPasswordEndsTheAccountsSessionsUnlessItIsTheCallersOwn) {
  const std::uint32_t vic = create(R"({"username":"vic","role":"viewer","password":"vic's password"})");
  const std::string session = pelmo_test::sign_in(daemon_, "vic", "vic's password");
  EXPECT_EQ(put(vic, R"({"password":"vic's new password"})").status, 200);
  // The session that was valid before the change is refused at its next request.
  EXPECT_EQ(call(daemon_, "GET", "/api/auth/me", session).status, 401);
  EXPECT_EQ(audit_rows(daemon_, "user.password_set").back().detail, "by an administrator; 1 sessions ended");

  // Ann now has two sessions. Both outlive her own password change, so the exception depends on
  // whose account it is and covers more than the session that sends the request.
  const std::string second = pelmo_test::sign_in(daemon_, "ann", kUsersPassword);
  EXPECT_EQ(put(ann_, R"({"password":"ann's newer password"})").status, 200);
  EXPECT_EQ(call(daemon_, "GET", "/api/auth/me", admin_).status, 200);
  EXPECT_EQ(call(daemon_, "GET", "/api/auth/me", second).status, 200);
  EXPECT_EQ(audit_rows(daemon_, "user.password_set").back().detail, "by an administrator; 0 sessions ended");
  // Keeping the sessions does not mean that nothing happened: the new password is already in
  // force.
  EXPECT_EQ(call(daemon_, "POST", "/api/auth/login", {}, pelmo_test::login_body("ann", "ann's newer password")).status,
            200);
}

TEST_F(Users, ADisabledAccountIsRefusedOnItsNextRequestAndComesBackEnabled) {
  const std::uint32_t vic = create(R"({"username":"vic","role":"viewer","password":"vic's password"})");
  const std::string session = pelmo_test::sign_in(daemon_, "vic", "vic's password");
  // The token is made with vic's own session, so it belongs to vic and not to ann.
  auto made = call(daemon_, "POST", "/api/me/tokens", session, "{}");
  ASSERT_EQ(made.status, 201);
  const std::string token = json::parse(made.body)["token"];
  EXPECT_EQ(call(daemon_, "GET", "/api/auth/me", token).status, 200);

  EXPECT_EQ(put(vic, R"({"disabled":true})").status, 200);
  // Session and token are both refused at once, but for different reasons: the session has been
  // ended for good, while the token is merely suspended. The checks after enabling tell the two
  // apart.
  EXPECT_EQ(call(daemon_, "GET", "/api/auth/me", session).status, 401);
  EXPECT_EQ(call(daemon_, "GET", "/api/auth/me", token).status, 401);
  EXPECT_EQ(call(daemon_, "POST", "/api/auth/login", {}, pelmo_test::login_body("vic", "vic's password")).status, 401);
  // The password was right, so the login answer is a 401 and the actual reason is found in the
  // audit log.
  EXPECT_EQ(audit_rows(daemon_, "auth.login_failed").back().detail, "account disabled");

  EXPECT_EQ(put(vic, R"({"disabled":false})").status, 200);
  EXPECT_EQ(call(daemon_, "GET", "/api/auth/me", token).status, 200);
  // Enabling brings the token back but not the session, so vic has to sign in again.
  EXPECT_EQ(call(daemon_, "GET", "/api/auth/me", session).status, 401);
}

TEST_F(Users, DeletingEndsSessionsAndRevokesTokensTogether) {
  const std::uint32_t vic = create(R"({"username":"vic","role":"viewer","password":"vic's password"})");
  const std::string session = pelmo_test::sign_in(daemon_, "vic", "vic's password");
  auto made = call(daemon_, "POST", "/api/me/tokens", session, "{}");
  const std::string token = json::parse(made.body)["token"];

  EXPECT_EQ(call(daemon_, "DELETE", fmt::format("/api/admin/users/{}", vic), admin_).status, 204);
  EXPECT_EQ(call(daemon_, "GET", "/api/auth/me", token).status, 401);
  EXPECT_EQ(call(daemon_, "GET", "/api/auth/me", session).status, 401);
  // The token's row outlives the account and is marked as revoked, while the list of tokens on the
  // next line no longer shows it.
  EXPECT_EQ(pelmo_test::query_count(daemon_, "SELECT COUNT(*) FROM api_tokens WHERE revoked_at IS NOT NULL"), 1);
  EXPECT_EQ(call(daemon_, "GET", "/api/admin/tokens", admin_).body, "[]");
  auto deleted = audit_rows(daemon_, "user.deleted");
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0].target, "user vic");
  EXPECT_EQ(deleted[0].detail, "role viewer; sessions ended, tokens revoked");
  // The id is gone after the first deletion, so repeating it is a 404 and not a second success.
  auto again = call(daemon_, "DELETE", fmt::format("/api/admin/users/{}", vic), admin_);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, fmt::format(R"({{"error":"no user {}"}})", vic));
}

TEST_F(Users, EndingSessionsCountsEveryRowOfTheAccount) {
  const std::uint32_t vic = create(R"({"username":"vic","role":"viewer","password":"vic's password"})");
  auto end = [&] { return call(daemon_, "DELETE", fmt::format("/api/admin/users/{}/sessions", vic), admin_); };
  // Ending sessions when there are none still succeeds and is still recorded, with a count of 0.
  EXPECT_EQ(end().status, 204);
  EXPECT_EQ(audit_rows(daemon_, "user.signed_out").back().detail, "0 sessions ended");
  const std::string session = pelmo_test::sign_in(daemon_, "vic", "vic's password");
  // Writes a session row whose expiry is long past straight into the table, since signing in gives
  // a live one. The guard from lock() is a temporary that ends with this statement, so the store
  // is not held during the next request.
  daemon_.state().store->lock().value()->prepare(
      fmt::format("INSERT INTO sessions (user_id, token_hash, created_at, expires_at, last_seen_at, client) VALUES "
                  "({}, 'expired', 1, 2, 1, '')",
                  vic))->execute();
  EXPECT_EQ(end().status, 204);
  // One live session and one expired row make two: the count is of rows removed, not of sessions
  // still usable.
  EXPECT_EQ(audit_rows(daemon_, "user.signed_out").back().detail, "2 sessions ended");
  EXPECT_EQ(call(daemon_, "GET", "/api/auth/me", session).status, 401);
  EXPECT_EQ(call(daemon_, "DELETE", "/api/admin/users/999/sessions", admin_).status, 404);
  // Administrators may end their own sessions, the current one included.
  EXPECT_EQ(call(daemon_, "DELETE", fmt::format("/api/admin/users/{}/sessions", ann_), admin_).status, 204);
  // The fixture's credential no longer works from here on, so this must stay at the end of the
  // test.
  EXPECT_EQ(call(daemon_, "GET", "/api/auth/me", admin_).status, 401);
}

TEST_F(Users, AChangeThatFailsPartWayLeavesTheAccountAsItWas) {
  const std::uint32_t vic = create(R"({"username":"vic","role":"viewer","password":"vic's password"})");
  const std::string session = pelmo_test::sign_in(daemon_, "vic", "vic's password");
  auto made = call(daemon_, "POST", "/api/me/tokens", session, "{}");
  const std::string token = json::parse(made.body)["token"];
  // The triggers make SQLite fail the deletion of session rows and of user rows, which stops a
  // request after some of its steps have run.
  daemon_.state().store->lock().value()->execute_batch(
      "CREATE TRIGGER keep_sessions BEFORE DELETE ON sessions BEGIN SELECT RAISE(ABORT, 'sessions are kept'); END;"
      "CREATE TRIGGER keep_users BEFORE DELETE ON users BEGIN SELECT RAISE(ABORT, 'users are kept'); END;");

  // The role is written before disabling tries to end the sessions, so the failure comes with one
  // part already applied. The role read back below shows whether that part was undone.
  auto changed = put(vic, R"({"role":"admin","disabled":true,"password":"vic's new password"})");
  EXPECT_EQ(changed.status, 500);
  // The 500 answer carries the trigger's text, which shows that the request failed at the intended
  // step and not earlier.
  EXPECT_NE(changed.body.find("sessions are kept"), std::string::npos) << changed.body;
  // A deletion that fails at its last step keeps the sessions and tokens its first steps ended.
  daemon_.state().store->lock().value()->execute_batch("DROP TRIGGER keep_sessions;");
  auto deleted = call(daemon_, "DELETE", fmt::format("/api/admin/users/{}", vic), admin_);
  EXPECT_EQ(deleted.status, 500);
  EXPECT_NE(deleted.body.find("users are kept"), std::string::npos) << deleted.body;

  auto list = json::parse(call(daemon_, "GET", "/api/admin/users", admin_).body);
  // Index 1 is vic, since the list is by name and holds ann and vic.
  EXPECT_EQ(list[1]["role"], "viewer");
  EXPECT_EQ(list[1]["disabled"], false);
  // Must come before the sign-in below, which would add a second session.
  EXPECT_EQ(sessions_of(vic), 1);
  EXPECT_EQ(pelmo_test::query_count(daemon_, "SELECT COUNT(*) FROM api_tokens WHERE revoked_at IS NULL"), 1);
  EXPECT_EQ(call(daemon_, "GET", "/api/auth/me", token).status, 200);
  // The old password still signs in, so the password change was undone or never reached.
  EXPECT_EQ(call(daemon_, "POST", "/api/auth/login", {}, pelmo_test::login_body("vic", "vic's password")).status, 200);
  EXPECT_EQ(audit_rows(daemon_, "user.").size(), 1u);  // its creation only
}

TEST_F(Users, ViewersReachNoneOfIt) {
  create(R"({"username":"vic","role":"viewer","password":"vic's password"})");
  const std::string viewer = pelmo_test::sign_in(daemon_, "vic", "vic's password");
  EXPECT_EQ(call(daemon_, "GET", "/api/admin/users", viewer).status, 403);
  EXPECT_EQ(call(daemon_, "POST", "/api/admin/users", viewer, R"({"username":"x","role":"admin"})").status, 403);
  EXPECT_EQ(call(daemon_, "GET", "/api/admin/server", viewer).status, 403);
  // One row for each of the three refused requests above, reading and writing alike.
  EXPECT_EQ(audit_rows(daemon_, "access.denied").size(), 3u);
}

// A daemon started without the accounts option takes requests with no credential as coming from
// the local administrator, who can still create and change accounts.
TEST(UsersWithoutAccounts, TheLocalAdministratorManagesAccounts) {
  pelmo_test::DaemonServer daemon;
  auto a = call(daemon, "POST", "/api/admin/users", {}, R"({"username":"ann","role":"admin","password":"ann's password"})");
  ASSERT_EQ(a.status, 201) << a.body;
  const auto ann = json::parse(a.body)["id"].get<std::uint32_t>();
  EXPECT_EQ(call(daemon, "PUT", fmt::format("/api/admin/users/{}", ann), {}, R"({"password":"ann's new password"})").status,
            200);
  auto rows = audit_rows(daemon, "user.");
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) {
    EXPECT_EQ(row.actor, "local");
    // No account stands behind the local administrator, so there is a name but no id.
    EXPECT_EQ(row.actor_id, std::nullopt);
    EXPECT_TRUE(row.detail.ends_with("(local engine)")) << row.detail;
  }
  // The usual detail with the suffix added. The count is 0 because ann has never signed in.
  EXPECT_EQ(rows[1].detail, "by an administrator; 0 sessions ended (local engine)");
}

}  // namespace
