// The caller's own account against the real daemon, with accounts and
// without: who it is, signing out, and changing its password.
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

// Each test starts its own daemon, calls it as a session, an API token or nobody, and then looks
// at what the call left behind: session rows, audit rows and which credentials still work. The
// fixture supplies a daemon with accounts and one administrator, ann, so locks and sessions do not
// carry over between tests. Password changes are judged by their effects, by signing in with the
// old or new password and by asking `/api/auth/me` with the credentials issued earlier.
constexpr std::string_view kOwnPassword = "correct horse battery";
constexpr std::string_view kNewPassword = "a brand new passphrase";

// Always sends both members, with the JSON library doing the escaping. Bodies that lack `current`
// or `new` are written out by hand in the tests that need them.
std::string change(std::string_view current, std::string_view next) {
  return json{{"current", current}, {"new", next}}.dump();
}

TEST(OwnAccountWithoutAccounts, TheCallerIsTheLocalAdministrator) {
  pelmo_test::DaemonServer daemon;
  auto me = call(daemon, "GET", "/api/auth/me");
  ASSERT_EQ(me.status, 200);
  // Compared as text, so the order of the members and the lack of spaces are part of the check.
  EXPECT_EQ(me.body,
            R"({"user":{"id":null,"username":"local","role":"admin"},"via":"local","has_password":false,)"
            R"("auth_required":false,"vault_open":true})");
  EXPECT_EQ(call(daemon, "POST", "/api/auth/logout").status, 204);

  // `current` may be left out: the body is accepted as well formed and the refusal is about
  // accounts, 400 and not 422.
  auto password = call(daemon, "PUT", "/api/me/password", {}, R"({"new":"a long enough password"})");
  EXPECT_EQ(password.status, 400);
  EXPECT_EQ(password.body, R"({"error":"This engine has no accounts."})");
  // The body is read before accounts are considered, so a missing `new` gives 422 even on an
  // engine that would refuse any change.
  auto unread = call(daemon, "PUT", "/api/me/password", {}, R"({"current":"x"})");
  EXPECT_EQ(unread.status, 422);
  EXPECT_NE(unread.body.find("missing field `new`"), std::string::npos);
  // Covers the whole test: neither the sign-out nor the two refused password requests wrote an
  // audit row.
  EXPECT_TRUE(audit_rows(daemon).empty());
}

// gtest builds a new fixture for each test, so every test has a fresh daemon in which ann is the
// first account added.
class OwnAccount : public ::testing::Test {
 protected:
  OwnAccount() : daemon_({.accounts = true}) {
    ann_ = pelmo_test::add_account(daemon_, "ann", "admin", std::string(kOwnPassword));
  }

  // Counts the rows of all accounts, expired ones included, so zero means that no session is left
  // for anyone.
  std::int64_t sessions() { return pelmo_test::query_count(daemon_, "SELECT COUNT(*) FROM sessions"); }

  pelmo_test::DaemonServer daemon_;
  std::uint32_t ann_ = 0;
};

TEST_F(OwnAccount, MeSaysHowTheCallerCameIn) {
  const std::string session = pelmo_test::sign_in(daemon_, "ann", kOwnPassword);
  auto me = json::parse(call(daemon_, "GET", "/api/auth/me", session).body);
  // Both sides are parsed first, so here the order of members does not matter. The doubled braces
  // are fmt's escapes for single ones; only the id is filled in.
  EXPECT_EQ(me, json::parse(fmt::format(R"({{"user":{{"id":{},"username":"ann","role":"admin"}},"via":"session",)"
                                        R"("has_password":true,"auth_required":true,"vault_open":false}})",
                                        ann_)));

  // The bot account is made with a token and no password, which is why `has_password` starts out
  // false.
  const std::string token = pelmo_test::token_for(daemon_, "bot", "viewer");
  auto bot = json::parse(call(daemon_, "GET", "/api/auth/me", token).body);
  EXPECT_EQ(bot["via"], "token");
  EXPECT_EQ(bot["has_password"], false);
  EXPECT_EQ(bot["user"]["role"], "viewer");

  // An account with API tokens only sets its first password without a current one.
  EXPECT_EQ(call(daemon_, "PUT", "/api/me/password", token, R"({"current":"anything at all","new":"bots can type too"})")
                .status,
            204);
  // Asked with the same token, so this also shows that setting a first password leaves the token
  // working.
  EXPECT_EQ(json::parse(call(daemon_, "GET", "/api/auth/me", token).body)["has_password"], true);
  EXPECT_EQ(call(daemon_, "POST", "/api/auth/login", {}, pelmo_test::login_body("bot", "bots can type too")).status,
            200);
}

TEST_F(OwnAccount, SignOutEndsOnlyASession) {
  const std::string token = pelmo_test::token_for(daemon_, "bot", "viewer");
  // A token caller gets the same 204 as a session, but nothing ends: the token still answers in
  // the next call.
  EXPECT_EQ(call(daemon_, "POST", "/api/auth/logout", token).status, 204);
  EXPECT_EQ(call(daemon_, "GET", "/api/auth/me", token).status, 200);
  // Checked before ann signs out, so the single row found later can only come from her session.
  EXPECT_TRUE(audit_rows(daemon_, "auth.logout").empty());

  const std::string session = pelmo_test::sign_in(daemon_, "ann", kOwnPassword);
  auto out = call(daemon_, "POST", "/api/auth/logout", session);
  EXPECT_EQ(out.status, 204);
  EXPECT_EQ(out.body, "");
  EXPECT_EQ(call(daemon_, "GET", "/api/auth/me", session).status, 401);
  auto rows = audit_rows(daemon_, "auth.logout");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].actor, "ann");
  EXPECT_EQ(rows[0].actor_id, ann_);
  EXPECT_EQ(rows[0].target, "");
  EXPECT_EQ(rows[0].detail, "");
  EXPECT_EQ(rows[0].ip, "127.0.0.1");
}

TEST_F(OwnAccount, ANewPasswordEndsEveryOtherSessionAtOnce) {
  const std::string used = pelmo_test::sign_in(daemon_, "ann", kOwnPassword);
  const std::string other = pelmo_test::sign_in(daemon_, "ann", kOwnPassword);
  const std::string third = pelmo_test::sign_in(daemon_, "ann", kOwnPassword);
  // A fourth row for ann that expired long ago. It is written straight to the table because no
  // sign-in could produce it, and its hash is plain text so that it can be found again.
  daemon_.state().store->lock().value()->prepare(
      fmt::format("INSERT INTO sessions (user_id, token_hash, created_at, expires_at, last_seen_at, client) VALUES "
                  "({}, 'expired', 1, 2, 1, '')",
                  ann_))->execute();

  auto a = call(daemon_, "PUT", "/api/me/password", used, change(kOwnPassword, kNewPassword));
  EXPECT_EQ(a.status, 204) << a.body;
  // The session that asked for the change is the one that survives; the other two are refused from
  // the very next request.
  EXPECT_EQ(call(daemon_, "GET", "/api/auth/me", used).status, 200);
  EXPECT_EQ(call(daemon_, "GET", "/api/auth/me", other).status, 401);
  EXPECT_EQ(call(daemon_, "GET", "/api/auth/me", third).status, 401);
  // The change ends the live sessions only; the expired row is not swept up with them.
  EXPECT_EQ(pelmo_test::query_count(daemon_, "SELECT COUNT(*) FROM sessions WHERE token_hash = 'expired'"), 1);
  auto rows = audit_rows(daemon_, "auth.password_changed");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].target, "user ann");
  EXPECT_EQ(rows[0].detail, "own password; other sessions ended");

  EXPECT_EQ(call(daemon_, "POST", "/api/auth/login", {}, pelmo_test::login_body("ann", kOwnPassword)).status, 401);
  EXPECT_EQ(call(daemon_, "POST", "/api/auth/login", {}, pelmo_test::login_body("ann", kNewPassword)).status, 200);
  // The same password again is a change like any other.
  EXPECT_EQ(call(daemon_, "PUT", "/api/me/password", used, change(kNewPassword, kNewPassword)).status, 204);
}

TEST_F(OwnAccount, AnApiTokenCallerEndsEverySessionAndKeepsItsTokens) {
  const std::string session = pelmo_test::sign_in(daemon_, "ann", kOwnPassword);
  const std::string second = pelmo_test::sign_in(daemon_, "ann", kOwnPassword);
  auto made = call(daemon_, "POST", "/api/me/tokens", session, R"({"name":"script"})");
  ASSERT_EQ(made.status, 201);
  const std::string api_token = json::parse(made.body)["token"];

  EXPECT_EQ(call(daemon_, "PUT", "/api/me/password", api_token, change(kOwnPassword, kNewPassword)).status, 204);
  // The caller came in with a token, so there is no session of its own to spare and both of ann's
  // go. With a session caller, one would remain.
  EXPECT_EQ(sessions(), 0);
  EXPECT_EQ(call(daemon_, "GET", "/api/auth/me", session).status, 401);
  EXPECT_EQ(call(daemon_, "GET", "/api/auth/me", second).status, 401);
  EXPECT_EQ(call(daemon_, "GET", "/api/auth/me", api_token).status, 200);
  // The detail names the token that made the change, using the id returned when it was created.
  EXPECT_EQ(audit_rows(daemon_, "auth.password_changed").back().detail,
            fmt::format("own password; other sessions ended (API token #{})",
                        json::parse(made.body)["info"]["id"].get<std::int64_t>()));
}

TEST_F(OwnAccount, AChangeThatCannotEndTheOtherSessionsKeepsTheOldPassword) {
  const std::string used = pelmo_test::sign_in(daemon_, "ann", kOwnPassword);
  const std::string other = pelmo_test::sign_in(daemon_, "ann", kOwnPassword);
  // Makes any DELETE on sessions abort, so the change fails at the step that ends the other
  // sessions and not at the password itself.
  daemon_.state().store->lock().value()->execute_batch(
      "CREATE TRIGGER keep_sessions BEFORE DELETE ON sessions BEGIN SELECT RAISE(ABORT, 'sessions are kept'); END;");
  auto a = call(daemon_, "PUT", "/api/me/password", used, change(kOwnPassword, kNewPassword));
  EXPECT_EQ(a.status, 500);
  EXPECT_NE(a.body.find("sessions are kept"), std::string::npos) << a.body;
  EXPECT_EQ(call(daemon_, "GET", "/api/auth/me", other).status, 200);
  // The new password must not be kept when the sessions could not be ended: both take effect or
  // neither does. Otherwise the caller would see a 500 and yet find the old password gone.
  EXPECT_EQ(call(daemon_, "POST", "/api/auth/login", {}, pelmo_test::login_body("ann", kNewPassword)).status, 401);
  EXPECT_EQ(call(daemon_, "POST", "/api/auth/login", {}, pelmo_test::login_body("ann", kOwnPassword)).status, 200);
  // A change that was undone leaves no record of having happened.
  EXPECT_TRUE(audit_rows(daemon_, "auth.password_changed").empty());
}

TEST_F(OwnAccount, ANewPasswordThatBreaksTheRulesCostsNoGuess) {
  const std::string session = pelmo_test::sign_in(daemon_, "ann", kOwnPassword);
  struct Case {
    std::string next;
    std::string error;
  };
  // One character outside each limit: 9 against a minimum of 10, and 257 against a maximum of 256.
  const Case cases[] = {
      {"nine char", "A password is at least 10 characters."},
      {std::string(257, 'p'), "A password is at most 256 characters."},
  };
  for (const auto& c : cases) {
    // The current password is wrong too, but the rule answers first.
    auto a = call(daemon_, "PUT", "/api/me/password", session, change("not the password", c.next));
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, (json{{"error", c.error}}.dump()));
  }
  // The filter matches the start of an action's name; the same text finds the
  // `auth.password_change_failed` rows in the next test. An empty result therefore rules out a
  // recorded failure as well as a change.
  EXPECT_TRUE(audit_rows(daemon_, "auth.password_change").empty());
}

TEST_F(OwnAccount, WrongCurrentPasswordsCountAsFailedSignInsAndLockTheRouteToo) {
  const std::string session = pelmo_test::sign_in(daemon_, "ann", kOwnPassword);
  // Five failures are what it takes to lock a name. Each is answered 403 and not 401, since the
  // session itself is still good.
  for (int i = 0; i < 5; ++i) {
    auto a = call(daemon_, "PUT", "/api/me/password", session, change("not the password", kNewPassword));
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.body, R"({"error":"The current password is wrong."})");
  }
  auto rows = audit_rows(daemon_, "auth.password_change_failed");
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].actor, "ann");
  EXPECT_EQ(rows[0].target, "user ann");
  EXPECT_EQ(rows[0].detail, "wrong current password");

  // The name is locked for sign-in, and a sixth guess through this route is refused before it is checked.
  auto login = call(daemon_, "POST", "/api/auth/login", {}, pelmo_test::login_body("ann", kOwnPassword));
  // The right password is refused too, because the lock is looked at before the password.
  EXPECT_EQ(login.status, 429);
  // This guess carries the correct current password, so only the lock can be what stops it.
  auto guess = call(daemon_, "PUT", "/api/me/password", session, change(kOwnPassword, kNewPassword));
  EXPECT_EQ(guess.status, 429);
  // The wait is rounded up to whole minutes: 899 s left reads as 15 minutes, and so does anything
  // above 840 s. The text holds as long as the failures are less than a minute old.
  EXPECT_EQ(guess.body, R"({"error":"Too many failed sign-ins. Try again in 15 minutes."})");
  // Still the five from the loop: the refused guess added no failure and changed no password.
  EXPECT_EQ(audit_rows(daemon_, "auth.password_change").size(), 5u);
  // The lock stops password guesses, not a session that is already open.
  EXPECT_EQ(call(daemon_, "GET", "/api/auth/me", session).status, 200);
}

}  // namespace
