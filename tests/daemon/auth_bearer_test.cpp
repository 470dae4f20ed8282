// Bearer resolution on a real store: which table a token is looked up in,
// sliding session expiry, the once-a-minute write-back, disabled accounts and
// stored roles, and the re-check of a running caller.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "guard/still_valid.h"
#include "access_world.h"
#include "guard/bearer.h"
#include "auth/tokens.h"

namespace {

using pelmo_core::store::Time;
using pelmod::auth::BearerClock;
using pelmod::auth::Principal;
using pelmod::auth::Via;
using std::chrono::seconds;

constexpr Time kDay = 86400;
constexpr Time kSignIn = 1'700'000'000;  // when the test's sessions were made

// An address from the range set aside for documentation, handed to every lookup made through the
// fixture and expected back in the principal's ip.
const pelmo_core::net::IpAddr kClient = pelmo_core::net::IpAddr::v4(192, 0, 2, 7);

// GoogleTest builds a new fixture for each test, so no rows or recorded write-backs carry over
// from one test to the next. The two accounts differ in role, which lets a test tell by name or
// role whose credential was matched.
class BearerResolution : public ::testing::Test {
 protected:
  BearerResolution() : world_(true) {
    admin_ = world_.add_user("ann", "admin");
    viewer_ = world_.add_user("vic", "viewer");
  }

  // Resolution at Unix time `unix_now`, `mono_s` seconds into the test's monotonic time.
  std::optional<Principal> resolve(std::string_view token, Time unix_now, std::int64_t mono_s) {
    // The two clocks are passed separately because they decide different things: Unix time sets
    // expiry and the values written to the store, while monotonic time sets how long ago the last
    // write-back was. Tests move one without the other.
    auto got = pelmod::auth::resolve_bearer(world_.store(), world_.access(), token, kClient,
                                            BearerClock{unix_now, base_ + seconds(mono_s)});
    // A failed lookup and a lookup that admits nobody are different results. The failure is
    // reported here, so EXPECT_FALSE(resolve(...)) in a test stands for a refusal and cannot pass
    // quietly on a store error.
    EXPECT_TRUE(got) << (got ? "" : got.error().message);
    return got ? *got : std::nullopt;
  }

  // Finds the row by digest, since the table holds token_hash and not the token's text. The result
  // is dereferenced, so the session must exist and the column must hold a value.
  std::int64_t session_column(std::string_view column, std::string_view token) {
    return *world_.integer(fmt::format("SELECT {} FROM sessions WHERE token_hash = '{}'", column,
                                       pelmod::auth::token_digest(token)));
  }
  // Stays optional, unlike session_column, because a token that was never used has no last_used_at
  // and the tests check for that.
  std::optional<std::int64_t> token_last_used(std::string_view token) {
    return world_.integer(
        fmt::format("SELECT last_used_at FROM api_tokens WHERE token_hash = '{}'", pelmod::auth::token_digest(token)));
  }

  pelmo_test::AccessWorld world_;
  std::uint32_t admin_ = 0;
  std::uint32_t viewer_ = 0;
  // Read once per test, so that two resolve calls with mono_s 0 and 60 are exactly 60 seconds
  // apart however long the test itself takes.
  std::chrono::steady_clock::time_point base_ = std::chrono::steady_clock::now();
};

TEST_F(BearerResolution, SessionAndTokenGiveTheirAccount) {
  std::string session = world_.add_session(viewer_, kSignIn, kSignIn + kDay);
  auto by_session = resolve(session, kSignIn + 10, 0);
  ASSERT_TRUE(by_session);
  EXPECT_EQ(by_session->username, "vic");
  EXPECT_EQ(by_session->user_id, viewer_);
  EXPECT_EQ(by_session->role, pelmod::auth::Role::Viewer);
  EXPECT_EQ(by_session->ip, kClient);
  EXPECT_TRUE(std::holds_alternative<Via::Session>(by_session->via.kind));

  std::string token = world_.add_api_token(admin_);
  auto by_token = resolve(token, kSignIn, 0);
  ASSERT_TRUE(by_token);
  EXPECT_EQ(by_token->username, "ann");
  EXPECT_EQ(by_token->role, pelmod::auth::Role::Admin);
  const auto* via = std::get_if<Via::Token>(&by_token->via.kind);
  ASSERT_NE(via, nullptr);
  // The query needs no WHERE clause because the token added above is the table's one row.
  EXPECT_EQ(via->id, world_.integer("SELECT id FROM api_tokens"));
}

TEST_F(BearerResolution, EachPrefixSearchesOneTableOnly) {
  // 64 hex digits make all three texts below token-shaped, so a refusal comes from the table that
  // was searched and not from the shape test.
  const std::string hex(64, 'a');
  // Rows whose digests belong to tokens of the other kind: none may admit.
  world_.exec(fmt::format(
      "INSERT INTO api_tokens (user_id, name, token_hash, prefix, created_at, created_by) VALUES ({}, 'x', '{}', 'x', 0, 'x');",
      admin_, pelmod::auth::token_digest("ps_" + hex)));
  // expires_at is a day past the time of the lookup, so this row is not turned away for having
  // expired.
  world_.exec(fmt::format(
      "INSERT INTO sessions (user_id, token_hash, created_at, expires_at, last_seen_at, client) VALUES ({}, '{}', 0, {}, 0, '');",
      admin_, pelmod::auth::token_digest("pt_" + hex), kSignIn + kDay));
  world_.exec(fmt::format(
      "INSERT INTO sessions (user_id, token_hash, created_at, expires_at, last_seen_at, client) VALUES ({}, '{}', 0, {}, 0, '');",
      admin_, pelmod::auth::token_digest(hex), kSignIn + kDay));
  EXPECT_FALSE(resolve("ps_" + hex, kSignIn, 0));
  EXPECT_FALSE(resolve("pt_" + hex, kSignIn, 0));
  EXPECT_FALSE(resolve(hex, kSignIn, 0));

  // A bare 64-digit token is an API token.
  const std::string bare(64, 'b');
  // A different digit gives a digest that matches none of the rows planted above, so this row
  // alone can admit the bare token.
  world_.exec(fmt::format(
      "INSERT INTO api_tokens (user_id, name, token_hash, prefix, created_at, created_by) VALUES ({}, 'x', '{}', 'x', 0, 'x');",
      admin_, pelmod::auth::token_digest(bare)));
  EXPECT_TRUE(resolve(bare, kSignIn, 0));
}

TEST_F(BearerResolution, ShapesThatAdmitNobody) {
  std::string token = world_.add_api_token(admin_);
  // Keeps the lower-case prefix and raises just the digits. The result is still token-shaped, as
  // upper-case hex is accepted there, but its digest differs from the stored one, so it is the
  // lookup that refuses it.
  std::string upper = token.substr(0, 3);
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char c : token.substr(3)) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A full token is 67 characters, so token + "0" is one too long and substr(0, 66) one too short.
  const std::string cases[] = {
      "", "pt_", token + "0", token.substr(0, 66), "Bearer " + token, upper, "px_" + token.substr(3),
  };
  for (const auto& t : cases) EXPECT_FALSE(resolve(t, kSignIn, 0)) << t;

  // Texts that are not token-shaped never reach the store, even a poisoned one.
  world_.poison_store();
  // Calls resolve_bearer directly because the fixture's resolve would count the store error
  // expected further down as a test failure.
  auto malformed = pelmod::auth::resolve_bearer(world_.store(), world_.access(), "nonsense", kClient);
  ASSERT_TRUE(malformed);
  EXPECT_FALSE(*malformed);
  // A well-shaped token does reach the store, and the poisoned lock comes back as an error with
  // status 500, not as an empty result that would read as a bad token.
  auto shaped = pelmod::auth::resolve_bearer(world_.store(), world_.access(), token, kClient);
  ASSERT_FALSE(shaped);
  EXPECT_EQ(shaped.error().status, 500);
  EXPECT_EQ(shaped.error().message, "database lock poisoned");
}

TEST_F(BearerResolution, SessionsSlideByADayUpToAWeek) {
  std::string token = world_.add_session(admin_, kSignIn, kSignIn + kDay);
  // One use every half day; the monotonic clock moves on enough for each to be written back.
  for (int half_days = 1; half_days <= 13; ++half_days) {
    // Half days are whole numbers of seconds (43200), so the division loses nothing. Each use
    // comes half a day before the expiry set by the previous one, which keeps the session alive
    // through the loop.
    Time now = kSignIn + half_days * kDay / 2;
    ASSERT_TRUE(resolve(token, now, half_days * 3600)) << half_days;
    EXPECT_EQ(session_column("last_seen_at", token), now);
    // At half_days 11 the expiry is 5.5 + 1 = 6.5 days after sign-in. At 12 it reaches 7 days, and
    // at 13 the sum of 7.5 is cut back to 7.
    EXPECT_EQ(session_column("expires_at", token), std::min(kSignIn + 7 * kDay, now + kDay)) << half_days;
  }
  // Seven days after sign-in it has ended, however recently it was used.
  EXPECT_FALSE(resolve(token, kSignIn + 7 * kDay, 14 * 3600));
}

TEST_F(BearerResolution, ASessionEndsWhenItsExpiryIsReached) {
  std::string token = world_.add_session(admin_, kSignIn, kSignIn + kDay);
  // The last valid second is one before expires_at. This use also renews the session: kSignIn +
  // kDay - 1 plus another day is the kSignIn + 2 * kDay - 1 expected below.
  EXPECT_TRUE(resolve(token, kSignIn + kDay - 1, 0));
  EXPECT_EQ(session_column("expires_at", token), kSignIn + 2 * kDay - 1);
  // A second session is needed because the first was just extended and would no longer end at
  // kSignIn + kDay.
  std::string old = world_.add_session(admin_, kSignIn, kSignIn + kDay);
  EXPECT_FALSE(resolve(old, kSignIn + kDay, 120));
}

TEST_F(BearerResolution, UsesAreWrittenBackAtMostOnceAMinute) {
  std::string session = world_.add_session(admin_, kSignIn, kSignIn + kDay);
  std::string token = world_.add_api_token(admin_);
  // No use has been recorded yet, so the column is null and the optional is empty.
  EXPECT_FALSE(token_last_used(token));

  // The first use of a credential is written at once, as there is no earlier write-back to wait
  // for.
  ASSERT_TRUE(resolve(session, kSignIn + 100, 0));
  ASSERT_TRUE(resolve(token, kSignIn + 100, 0));
  EXPECT_EQ(session_column("last_seen_at", session), kSignIn + 100);
  EXPECT_EQ(token_last_used(token), kSignIn + 100);

  // 10 and 59 seconds later nothing is written, whatever the wall clock says.
  for (int later : {10, 59}) {
    // Unix time jumps 4900 seconds while the monotonic clock moves 10 or 59. The caller is still
    // admitted but the columns keep kSignIn + 100, so the interval is measured on the monotonic
    // clock.
    ASSERT_TRUE(resolve(session, kSignIn + 5000, later));
    ASSERT_TRUE(resolve(token, kSignIn + 5000, later));
    EXPECT_EQ(session_column("last_seen_at", session), kSignIn + 100);
    EXPECT_EQ(token_last_used(token), kSignIn + 100);
  }
  // A minute after the recorded write-back it is due again.
  ASSERT_TRUE(resolve(session, kSignIn + 160, 60));
  ASSERT_TRUE(resolve(token, kSignIn + 160, 60));
  EXPECT_EQ(session_column("last_seen_at", session), kSignIn + 160);
  // The write-back moves the expiry together with last_seen_at. Between write-backs the stored
  // expiry can lag behind the latest use by up to a minute.
  EXPECT_EQ(session_column("expires_at", session), kSignIn + 160 + kDay);
  EXPECT_EQ(token_last_used(token), kSignIn + 160);
}

TEST_F(BearerResolution, DisabledAccountsAdmitNobodyUntilEnabled) {
  std::string session = world_.add_session(viewer_, kSignIn, kSignIn + kDay);
  std::string token = world_.add_api_token(viewer_);
  world_.exec(fmt::format("UPDATE users SET disabled = 1 WHERE id = {};", viewer_));
  EXPECT_FALSE(resolve(session, kSignIn + 100, 0));
  EXPECT_FALSE(resolve(token, kSignIn + 100, 0));
  EXPECT_EQ(session_column("last_seen_at", session), kSignIn);  // nothing written for a refusal
  EXPECT_FALSE(token_last_used(token));

  world_.exec(fmt::format("UPDATE users SET disabled = 0 WHERE id = {};", viewer_));
  // The same two credentials work again without being reissued, so disabling an account leaves its
  // session and token rows in place.
  EXPECT_TRUE(resolve(session, kSignIn + 200, 0));
  EXPECT_TRUE(resolve(token, kSignIn + 200, 0));
}

TEST_F(BearerResolution, StoredRolesMustBeExact) {
  // Wrong case, empty, and a trailing space: the stored role is compared exactly, without folding
  // or trimming.
  for (std::string_view role : {"Admin", "", "viewer "}) {
    // The three lengths 5, 0 and 7 give the distinct names odd5, odd0 and odd7.
    std::uint32_t user = world_.add_user(fmt::format("odd{}", role.size()), role);
    std::string token = world_.add_api_token(user);
    EXPECT_FALSE(resolve(token, kSignIn + 100, 0)) << role;
    // This differs from a disabled account, where the refusal comes before the write and leaves
    // last_used_at null.
    EXPECT_EQ(token_last_used(token), kSignIn + 100) << "the use is written back first";
  }
}

TEST_F(BearerResolution, RecheckOfARunningCaller) {
  std::string session = world_.add_session(admin_, kSignIn, kSignIn + kDay);
  std::string token = world_.add_api_token(viewer_);
  // Resolving at kSignIn writes last_seen_at = kSignIn and an expiry one day later, which the
  // checks below build on.
  auto by_session = resolve(session, kSignIn, 0);
  auto by_token = resolve(token, kSignIn, 0);
  ASSERT_TRUE(by_session && by_token);
  auto& store = world_.store();
  EXPECT_TRUE(pelmod::access::principal_still_valid(store, *by_session, kSignIn + 10));
  // Two days on, the session is past its expiry of one day, so a principal that was valid when
  // resolved is refused.
  EXPECT_FALSE(pelmod::access::principal_still_valid(store, *by_session, kSignIn + 2 * kDay));
  EXPECT_TRUE(pelmod::access::principal_still_valid(store, *by_token, kSignIn + 10));

  world_.exec(fmt::format("UPDATE users SET disabled = 1 WHERE id = {};", viewer_));
  // The account's state is read again from the store, so a principal resolved before the change
  // does not keep its rights.
  EXPECT_FALSE(pelmod::access::principal_still_valid(store, *by_token, kSignIn + 10));
  // The account is enabled again in the same step, which leaves the revocation as the one reason
  // for the next refusal.
  world_.exec(fmt::format("UPDATE users SET disabled = 0 WHERE id = {}; UPDATE api_tokens SET revoked_at = 5;", viewer_));
  EXPECT_FALSE(pelmod::access::principal_still_valid(store, *by_token, kSignIn + 10));
  // The re-check writes nothing.
  EXPECT_EQ(session_column("last_seen_at", session), kSignIn);

  Principal local = Principal::local(pelmo_core::net::IpAddr::v4(127, 0, 0, 1));
  auto host = Principal::host(true, pelmo_core::net::SocketAddr{pelmo_core::net::IpAddr::v4(127, 0, 0, 1), 5});
  // Poisoned last because the checks above need a readable store. The local and host principals
  // still pass, so they do not depend on it, while a session that cannot be looked up counts as no
  // longer valid.
  world_.poison_store();
  EXPECT_TRUE(pelmod::access::principal_still_valid(store, local));
  EXPECT_TRUE(pelmod::access::principal_still_valid(store, *host));
  EXPECT_FALSE(pelmod::access::principal_still_valid(store, *by_session, kSignIn + 10));
}

}  // namespace
