/*
 * User accounts and login sessions are tested here, along with what deleting a user does to that
 * user's sessions and API tokens. Each test fills its own database through the auth functions and
 * reads it back the same way, or with plain SQL where those functions would hide a row. Functions
 * that change a row report how many they touched or whether one was there, so an unknown id is an
 * ordinary answer and not an error. Session checks take the current time as an argument, which
 * lets the tests use small made-up times.
 */
#include <gtest/gtest.h>

#include "base/unix_time.h"
#include "store/tokens.h"
#include "store/users_sessions.h"
#include "store_db.h"

namespace store = pelmo_core::store;
namespace auth = pelmo_core::store::auth;
using pelmo_test::ok;
using pelmo_test::StoreDb;

namespace {

std::vector<std::string> names_of(const std::vector<store::User>& users) {
  std::vector<std::string> names;
  for (const auto& u : users) names.push_back(u.username);
  return names;
}

}  // namespace

// Both storing and looking up trim the name, and the unique constraint ignores ASCII case as well.
TEST(StoreUsers, NamesAreTrimmedAndMatchedWithoutAsciiCase) {
  StoreDb store;
  auto& db = store.db();
  const store::Time before = pelmo_core::unix_now();
  // The leading character is an ideographic space, so trimming has to know Unicode white space and
  // not just the ASCII kind.
  auto alice = ok(auth::insert_user(db, "\u3000 alice\t", "admin", std::string("$argon2id$hash")));
  EXPECT_EQ(alice.username, "alice");
  EXPECT_EQ(alice.role, "admin");
  EXPECT_TRUE(alice.has_password);
  EXPECT_FALSE(alice.disabled);
  EXPECT_GE(alice.created_at, before);
  EXPECT_EQ(alice.last_login_at, std::nullopt);
  EXPECT_EQ(ok(auth::get_user(db, alice.id)), alice);

  // Case is ignored by the constraint itself, so a second spelling of the name is refused on
  // insert.
  auto twice = auth::insert_user(db, "ALICE", "viewer", std::nullopt);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().is_unique_violation());
  EXPECT_EQ(twice.error().message(), "database: UNIQUE constraint failed: users.username");

  EXPECT_EQ(ok(auth::find_user_by_name(db, "aLiCe ")), alice);
  // The whole name has to match; a prefix finds nobody.
  EXPECT_EQ(ok(auth::find_user_by_name(db, "alic")), std::nullopt);
  // Only ASCII letters fold: a different non-ASCII letter case is another name.
  auto e_acute = ok(auth::insert_user(db, "\u00e9mile", "viewer", std::nullopt));
  EXPECT_EQ(ok(auth::find_user_by_name(db, "\u00c9mile")), std::nullopt);
  // The ASCII letters after the accented one still fold, so this spelling finds the user while the
  // one with the capital accent does not.
  EXPECT_EQ(ok(auth::find_user_by_name(db, "\u00e9MILE")), e_acute);
}

TEST(StoreUsers, ListingOrdersWithoutAsciiCase) {
  StoreDb store;
  auto& db = store.db();
  for (const char* name : {"Carol", "bob", "alice", "Dave"}) ok(auth::insert_user(db, name, "viewer", std::nullopt));
  // A plain byte order would put Carol and Dave ahead of alice, since capitals sort before small
  // letters in ASCII.
  EXPECT_EQ(names_of(ok(auth::list_users(db))), (std::vector<std::string>{"alice", "bob", "Carol", "Dave"}));
}

TEST(StoreUsers, ChangesReportTheRowsTheyTouched) {
  StoreDb store;
  auto& db = store.db();
  auto user = ok(auth::insert_user(db, "u", "viewer", std::nullopt));
  EXPECT_EQ(ok(auth::set_user_role(db, user.id, "admin")), 1u);
  EXPECT_EQ(ok(auth::set_user_disabled(db, user.id, true)), 1u);
  EXPECT_EQ(ok(auth::set_last_login(db, user.id, 1234)), 1u);
  EXPECT_EQ(ok(auth::set_password_hash(db, user.id, "h2")), 1u);
  // No user has id 99, so each of the four calls succeeds and changes nothing. All four run while
  // the list is built, before the loop body starts.
  for (auto changed : {auth::set_user_role(db, 99, "admin"), auth::set_user_disabled(db, 99, true),
                       auth::set_last_login(db, 99, 1), auth::set_password_hash(db, 99, "h")}) {
    EXPECT_EQ(ok(changed), 0u);
  }
  auto read = ok(auth::get_user(db, user.id)).value();
  EXPECT_EQ(read.role, "admin");
  EXPECT_TRUE(read.disabled);
  // The user was inserted without a password, so the flag follows from the hash set above.
  EXPECT_TRUE(read.has_password);
  EXPECT_EQ(read.last_login_at, 1234);
}

TEST(StoreUsers, PasswordHashIsNoneWithoutOneAndForUnknownUsers) {
  StoreDb store;
  auto& db = store.db();
  auto none = ok(auth::insert_user(db, "a", "viewer", std::nullopt));
  auto some = ok(auth::insert_user(db, "b", "viewer", std::string("hash-b")));
  EXPECT_FALSE(none.has_password);
  EXPECT_EQ(ok(auth::get_password_hash(db, none.id)), std::nullopt);
  EXPECT_EQ(ok(auth::get_password_hash(db, some.id)), "hash-b");
  // An unknown user and one without a password give the same answer, so a caller cannot tell them
  // apart from this result.
  EXPECT_EQ(ok(auth::get_password_hash(db, 999)), std::nullopt);
}

TEST(StoreUsers, ActiveAdminsAreEnabledUsersWithTheExactRole) {
  StoreDb store;
  auto& db = store.db();
  EXPECT_EQ(ok(auth::count_active_admins(db)), 0u);
  ok(auth::insert_user(db, "a", "admin", std::nullopt));
  auto disabled = ok(auth::insert_user(db, "b", "admin", std::nullopt));
  ok(auth::set_user_disabled(db, disabled.id, true));
  // The insert takes any spelling of the role, but the count compares it exactly, so this user
  // does not count as an admin.
  ok(auth::insert_user(db, "c", "ADMIN", std::nullopt));
  ok(auth::insert_user(db, "d", "viewer", std::nullopt));
  // Of the four users only the first counts: the second is disabled, and the other two do not have
  // the exact role.
  EXPECT_EQ(ok(auth::count_active_admins(db)), 1u);
}

TEST(StoreUsers, DeletingAUserEndsSessionsAndRevokesTokens) {
  StoreDb store;
  auto& db = store.db();
  auto user = ok(auth::insert_user(db, "gone", "admin", std::nullopt));
  auto other = ok(auth::insert_user(db, "stays", "admin", std::nullopt));
  // The expiry lies far in the future, so a session that is gone afterwards went through the
  // deletion and not through its age.
  ok(auth::insert_session(db, user.id, "s1", 10, 1'000'000'000'000, ""));
  ok(auth::insert_session(db, other.id, "s2", 10, 1'000'000'000'000, ""));
  auto live = ok(auth::insert_api_token(db, user.id, "live", "h1", "pre1", "admin"));
  auto revoked = ok(auth::insert_api_token(db, user.id, "old", "h2", "pre2", "admin"));
  // The early stamp of 5 lets the checks below tell an old revocation from one made by the
  // deletion.
  ok(auth::revoke_api_token(db, revoked.id, 5));

  EXPECT_EQ(ok(auth::delete_user(db, user.id)), true);
  EXPECT_EQ(ok(auth::get_user(db, user.id)), std::nullopt);
  // The session that remains is the other user's.
  EXPECT_EQ(store.integer_of("SELECT COUNT(*) FROM sessions"), 1);
  // The token's row outlives its owner and is only stamped as revoked, which is why it is read
  // with plain SQL.
  EXPECT_GE(store.integer_of("SELECT revoked_at FROM api_tokens WHERE id = " + std::to_string(live.id)), 5);
  // A token revoked earlier keeps its first stamp when its owner is deleted.
  EXPECT_EQ(store.integer_of("SELECT revoked_at FROM api_tokens WHERE id = " + std::to_string(revoked.id)), 5);
  // With the owner gone, neither the read by id nor the listing shows the token, although its row
  // is still in the table.
  EXPECT_EQ(ok(auth::get_api_token(db, live.id)), std::nullopt);
  EXPECT_TRUE(ok(auth::list_api_tokens(db, std::nullopt)).empty());

  // Deleting again reports false, just as for an id that never existed.
  EXPECT_EQ(ok(auth::delete_user(db, user.id)), false);
  EXPECT_EQ(ok(auth::delete_user(db, 999)), false);
}

TEST(StoreUsers, DeletingAUserIsAllOrNothing) {
  StoreDb store;
  auto& db = store.db();
  auto user = ok(auth::insert_user(db, "u", "admin", std::nullopt));
  ok(auth::insert_session(db, user.id, "s1", 10, 1'000'000'000'000, ""));
  ok(auth::insert_api_token(db, user.id, "t", "h1", "p", "admin"));
  // The last of the three statements fails: nothing of the first two stays.
  store.exec("CREATE TRIGGER users_keep BEFORE DELETE ON users BEGIN SELECT RAISE(ABORT, 'kept'); END;");
  // In SQLite, ABORT undoes only the statement that failed. The removed session and the revoked
  // token come back only because the whole deletion runs in one transaction.
  auto refused = auth::delete_user(db, user.id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "database: kept");
  EXPECT_EQ(store.integer_of("SELECT COUNT(*) FROM sessions"), 1);
  EXPECT_EQ(store.integer_of("SELECT COUNT(*) FROM api_tokens WHERE revoked_at IS NULL"), 1);
  EXPECT_EQ(store.integer_of("SELECT COUNT(*) FROM users"), 1);
}

TEST(StoreSessions, FoundUntilTheyExpireWithTheirUser) {
  StoreDb store;
  auto& db = store.db();
  auto user = ok(auth::insert_user(db, "u", "viewer", std::nullopt));
  auto id = ok(auth::insert_session(db, user.id, "hash", 100, 200, "desktop"));
  // The fields are the id, the owner, the creation time, the expiry, the time last seen and the
  // client. A new session counts as last seen when it was created, hence 100 twice.
  const store::Session session{id, user.id, 100, 200, 100, "desktop"};

  auto found = ok(auth::find_session(db, "hash", 199));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first, session);
  EXPECT_EQ(found->second, user);
  // The expiry is exclusive: with an expiry of 200 the session is found at 199 and is gone at 200.
  // The validity check draws the line at the same point.
  EXPECT_EQ(ok(auth::find_session(db, "hash", 200)), std::nullopt);
  // Asking at time 0 rules out expiry as the reason, so the unknown hash alone explains the empty
  // answer.
  EXPECT_EQ(ok(auth::find_session(db, "other", 0)), std::nullopt);
  EXPECT_EQ(ok(auth::session_is_valid(db, id, 199)), true);
  EXPECT_EQ(ok(auth::session_is_valid(db, id, 200)), false);
  EXPECT_EQ(ok(auth::session_is_valid(db, id + 1, 0)), false);

  // A disabled user's session is found, with the flag for the caller, but is not valid.
  ok(auth::set_user_disabled(db, user.id, true));
  found = ok(auth::find_session(db, "hash", 150));
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->second.disabled);
  EXPECT_EQ(ok(auth::session_is_valid(db, id, 150)), false);
}

TEST(StoreSessions, TouchingNeverMovesTheExpiryEarlier) {
  StoreDb store;
  auto& db = store.db();
  auto user = ok(auth::insert_user(db, "u", "viewer", std::nullopt));
  auto id = ok(auth::insert_session(db, user.id, "hash", 100, 500, ""));
  // The later of the two expiries wins: 500 stays although 400 was asked for, while the time last
  // seen still moves on to 150.
  EXPECT_EQ(ok(auth::touch_session(db, id, 150, 400)), 1u);
  EXPECT_EQ(store.text_of("SELECT last_seen_at || ' ' || expires_at FROM sessions"), "150 500");
  // Here 900 is later than the stored 500, so the expiry moves as well.
  EXPECT_EQ(ok(auth::touch_session(db, id, 160, 900)), 1u);
  EXPECT_EQ(store.text_of("SELECT last_seen_at || ' ' || expires_at FROM sessions"), "160 900");
  EXPECT_EQ(ok(auth::touch_session(db, id + 1, 160, 900)), 0u);
}

TEST(StoreSessions, ListingShowsUnexpiredSessionsMostRecentlySeenFirst) {
  StoreDb store;
  auto& db = store.db();
  auto user = ok(auth::insert_user(db, "u", "viewer", std::nullopt));
  auto other = ok(auth::insert_user(db, "o", "viewer", std::nullopt));
  auto a = ok(auth::insert_session(db, user.id, "a", 10, 1000, "a"));
  auto b = ok(auth::insert_session(db, user.id, "b", 20, 1000, "b"));
  // This session ended at 40, before the time of 100 used for the listing, so it must be left out.
  ok(auth::insert_session(db, user.id, "c", 30, 40, "expired"));
  ok(auth::insert_session(db, other.id, "d", 50, 1000, "other"));
  // Until now b was seen last, at 20 against 10. Touching a at 60 puts it first, which shows that
  // the order follows the last sighting and not creation.
  ok(auth::touch_session(db, a, 60, 1000));
  std::vector<std::int64_t> ids;
  for (const auto& s : ok(auth::list_user_sessions(db, user.id, 100))) ids.push_back(s.id);
  // The other user's session is missing too, since the listing is for one user.
  EXPECT_EQ(ids, (std::vector<std::int64_t>{a, b}));

  EXPECT_EQ(ok(auth::delete_session(db, a)), true);
  // A second deletion finds nothing and says so, without an error.
  EXPECT_EQ(ok(auth::delete_session(db, a)), false);
  EXPECT_EQ(ok(auth::list_user_sessions(db, user.id, 100)).size(), 1u);
}

TEST(StoreSessions, ATokenHashIsStoredOnce) {
  StoreDb store;
  auto& db = store.db();
  auto user = ok(auth::insert_user(db, "u", "viewer", std::nullopt));
  ok(auth::insert_session(db, user.id, "same", 10, 1000, ""));
  // Everything matches the first session, even its owner, and the repeated hash is still refused,
  // so one hash leads to at most one session.
  auto twice = auth::insert_session(db, user.id, "same", 10, 1000, "");
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().is_unique_violation());
}
