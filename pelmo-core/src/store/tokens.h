#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "store/records.h"
#include "store/sqlite.h"

namespace pelmo_core::store::auth {

// API tokens, found by the SHA-256 digest text of the token (the token itself
// is never stored). Tokens are never deleted, only revoked. Every query joins
// the owner, so a token whose user row is gone is never returned. Every
// function takes the connection while the caller holds the store mutex.

// A new live token created now; fails with SQLite's unique-constraint error
// for a hash already stored and with a missing-row error, writing nothing,
// when no user has `user_id`.
StoreResult<ApiToken> insert_api_token(Connection& connection, Id32 user_id, std::string_view name,
                                       std::string_view token_hash, std::string_view prefix,
                                       std::string_view created_by);
// Revoked tokens included.
StoreResult<std::optional<ApiToken>> get_api_token(Connection& connection, std::int64_t id);
// The live token with that hash and its owner (also a disabled one).
StoreResult<std::optional<std::pair<ApiToken, User>>> find_api_token(Connection& connection,
                                                                     std::string_view token_hash);
// The owner's tokens, or everyone's: live tokens first, each group newest first.
StoreResult<std::vector<ApiToken>> list_api_tokens(Connection& connection, std::optional<Id32> owner);
// The token exists, is live and its owner exists and is enabled.
StoreResult<bool> api_token_is_valid(Connection& connection, std::int64_t id);
StoreResult<std::uint64_t> touch_api_token(Connection& connection, std::int64_t id, Time now);
// 1 when the token was live, 0 when it is unknown or already revoked (its first
// revocation time stays).
StoreResult<std::uint64_t> revoke_api_token(Connection& connection, std::int64_t id, Time now);
// How many tokens of the user are not revoked.
StoreResult<std::int64_t> count_live_api_tokens(Connection& connection, Id32 user_id);

}  // namespace pelmo_core::store::auth
