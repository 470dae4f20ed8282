/*
 * API tokens are stored under a hash and belong to a user, and these tests follow one from
 * insertion through look-up, use and revocation. Most start by inserting a user, since a token
 * without an owner is refused. Look-up by hash returns the token together with its owner, while
 * the separate validity check also weighs revocation and the owner's disabled flag. Times are
 * passed in by the caller except for the creation time, which the insert sets itself.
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

TEST(StoreTokens, InsertedTokenReadsBackWithItsOwner) {
  StoreDb store;
  auto& db = store.db();
  auto user = ok(auth::insert_user(db, "ops", "admin", std::nullopt));
  // Taken before the insert, so that it is a lower bound for the creation time whatever the clock
  // shows.
  const store::Time before = pelmo_core::unix_now();
  auto token = ok(auth::insert_api_token(db, user.id, "backup script", "hash-1", "pelmo_ab", "alice"));
  EXPECT_EQ(token.user_id, user.id);
  EXPECT_EQ(token.username, "ops");
  EXPECT_EQ(token.name, "backup script");
  EXPECT_EQ(token.prefix, "pelmo_ab");
  EXPECT_EQ(token.created_by, "alice");
  EXPECT_GE(token.created_at, before);
  EXPECT_EQ(token.last_used_at, std::nullopt);
  EXPECT_EQ(token.revoked_at, std::nullopt);
  // The insert's return value must equal what a fresh read gives, in all the fields the comparison
  // covers.
  EXPECT_EQ(ok(auth::get_api_token(db, token.id)), token);

  auto found = ok(auth::find_api_token(db, "hash-1"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first, token);
  EXPECT_EQ(found->second, user);
  EXPECT_EQ(ok(auth::find_api_token(db, "hash-2")), std::nullopt);

  // The name and prefix differ here, so it is the hash alone that has to be unique.
  auto twice = auth::insert_api_token(db, user.id, "again", "hash-1", "p", "alice");
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().is_unique_violation());
}

TEST(StoreTokens, ATokenForNoUserIsRefusedAndNotKept) {
  StoreDb store;
  auto& db = store.db();
  auto orphan = auth::insert_api_token(db, 42, "n", "hash", "p", "x");
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().kind(), store::StoreError::Kind::Sqlite);
  // A missing owner shows up as an insert that returned no row, not as a failed constraint.
  EXPECT_EQ(orphan.error().message(), "database: Query returned no rows");
  // Counting in the table itself matters, because a listing that joins tokens to their owners
  // could hide an orphaned row.
  EXPECT_EQ(store.integer_of("SELECT COUNT(*) FROM api_tokens"), 0);
  EXPECT_TRUE(ok(auth::list_api_tokens(db, std::nullopt)).empty());
}

TEST(StoreTokens, RevokingStampsOnceAndHidesTheTokenFromLookUp) {
  StoreDb store;
  auto& db = store.db();
  auto user = ok(auth::insert_user(db, "u", "viewer", std::nullopt));
  auto token = ok(auth::insert_api_token(db, user.id, "t", "hash", "p", "u"));
  EXPECT_EQ(ok(auth::api_token_is_valid(db, token.id)), true);
  // The result is the number of rows changed. The second call finds the token already revoked and
  // changes none, so the first stamp of 100 survives and is not replaced by 200.
  EXPECT_EQ(ok(auth::revoke_api_token(db, token.id, 100)), 1u);
  EXPECT_EQ(ok(auth::revoke_api_token(db, token.id, 200)), 0u);
  // Only one token exists, so the next id belongs to nobody, and that is reported as zero rows and
  // not as an error.
  EXPECT_EQ(ok(auth::revoke_api_token(db, token.id + 1, 200)), 0u);
  EXPECT_EQ(ok(auth::get_api_token(db, token.id)).value().revoked_at, 100);
  EXPECT_EQ(ok(auth::find_api_token(db, "hash")), std::nullopt);
  EXPECT_EQ(ok(auth::api_token_is_valid(db, token.id)), false);
}

TEST(StoreTokens, ADisabledOwnersTokenIsFoundButNotValid) {
  StoreDb store;
  auto& db = store.db();
  auto user = ok(auth::insert_user(db, "u", "viewer", std::nullopt));
  auto token = ok(auth::insert_api_token(db, user.id, "t", "hash", "p", "u"));
  ok(auth::set_user_disabled(db, user.id, true));
  // Look-up still returns the token of a disabled owner and passes the flag on, so a caller that
  // goes by look-up alone has to check the flag. The validity check already includes it.
  auto found = ok(auth::find_api_token(db, "hash"));
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->second.disabled);
  EXPECT_EQ(ok(auth::api_token_is_valid(db, token.id)), false);
  EXPECT_EQ(ok(auth::api_token_is_valid(db, token.id + 1)), false);
}

TEST(StoreTokens, ListingShowsLiveTokensFirstEachGroupNewestFirst) {
  StoreDb store;
  auto& db = store.db();
  auto a = ok(auth::insert_user(db, "a", "viewer", std::nullopt));
  auto b = ok(auth::insert_user(db, "b", "viewer", std::nullopt));
  auto older = ok(auth::insert_api_token(db, a.id, "older", "h1", "p", "a"));
  auto revoked = ok(auth::insert_api_token(db, a.id, "revoked", "h2", "p", "a"));
  auto newer = ok(auth::insert_api_token(db, a.id, "newer", "h3", "p", "a"));
  auto of_b = ok(auth::insert_api_token(db, b.id, "b's", "h4", "p", "b"));
  // Tokens inserted in quick succession can share a creation time, which would leave their order
  // open. Deriving the time from the id makes each later token strictly newer.
  store.exec("UPDATE api_tokens SET created_at = id * 100;");
  ok(auth::revoke_api_token(db, revoked.id, 1));
  const auto ids = [](const std::vector<store::ApiToken>& tokens) {
    std::vector<std::int64_t> out;
    for (const auto& t : tokens) out.push_back(t.id);
    return out;
  };
  // The revoked token was created between the other two, yet it comes last, because being live
  // counts before age.
  EXPECT_EQ(ids(ok(auth::list_api_tokens(db, a.id))), (std::vector<std::int64_t>{newer.id, older.id, revoked.id}));
  // Without a user id the listing covers all owners, and the token of the second user leads as the
  // newest live one.
  EXPECT_EQ(ids(ok(auth::list_api_tokens(db, std::nullopt))),
            (std::vector<std::int64_t>{of_b.id, newer.id, older.id, revoked.id}));
  EXPECT_TRUE(ok(auth::list_api_tokens(db, 999)).empty());
}

TEST(StoreTokens, TouchingRecordsTheLastUse) {
  StoreDb store;
  auto& db = store.db();
  auto user = ok(auth::insert_user(db, "u", "viewer", std::nullopt));
  auto token = ok(auth::insert_api_token(db, user.id, "t", "hash", "p", "u"));
  EXPECT_EQ(ok(auth::touch_api_token(db, token.id, 777)), 1u);
  // An unknown id changes no row and is not an error.
  EXPECT_EQ(ok(auth::touch_api_token(db, token.id + 1, 777)), 0u);
  EXPECT_EQ(ok(auth::get_api_token(db, token.id)).value().last_used_at, 777);
}
