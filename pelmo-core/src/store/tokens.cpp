/*
 * Stores API tokens and finds them again by hash. insert_api_token writes the row, find_api_token
 * turns a hash into the token and its owner, and api_token_is_valid rechecks a known token by id.
 * A token is live while revoked_at is NULL. Only api_token_is_valid tests whether the owner is
 * disabled, so a caller of find_api_token has to look at the returned user.
 */
#include "store/tokens.h"

#include <fmt/core.h>

#include "base/unix_time.h"
#include "store/query.h"
#include "store/readers.h"

namespace pelmo_core::store::auth {

StoreResult<ApiToken> insert_api_token(Connection& connection, Id32 user_id, std::string_view name,
                                       std::string_view token_hash, std::string_view prefix,
                                       std::string_view created_by) {
  const Time now = unix_now();
  // A token of no user could never be found again: it is not kept.
  auto transaction = Transaction::begin(connection);
  if (!transaction) return std::unexpected(transaction.error());
  auto id = insert_row(connection,
                       "INSERT INTO api_tokens (user_id, name, token_hash, prefix, created_at, created_by) VALUES (?1, "
                       "?2, ?3, ?4, ?5, ?6)",
                       user_id, name, token_hash, prefix, now, created_by);
  if (!id) return std::unexpected(id.error());
  // The table has no foreign key to users, so this lookup is what catches an unknown user_id.
  // Returning its error destroys the uncommitted transaction, which takes back the row inserted
  // above.
  auto username =
      required_row(query_first(connection, "SELECT username FROM users WHERE id = ?1", read_single_text, user_id));
  if (!username) return std::unexpected(username.error());
  if (auto committed = transaction->commit(); !committed) return std::unexpected(committed.error());
  ApiToken token;
  token.id = *id;
  token.user_id = user_id;
  token.username = std::move(*username);
  token.name = std::string(name);
  token.prefix = std::string(prefix);
  token.created_at = now;
  token.created_by = std::string(created_by);
  return token;
}

StoreResult<std::optional<ApiToken>> get_api_token(Connection& connection, std::int64_t id) {
  return query_first(connection,
                     fmt::format("SELECT {} FROM api_tokens t JOIN users u ON u.id = t.user_id WHERE t.id = ?1",
                                 kApiTokenColumns),
                     read_api_token, id);
}

StoreResult<std::optional<std::pair<ApiToken, User>>> find_api_token(Connection& connection,
                                                                     std::string_view token_hash) {
  // Asked on every request that carries a token: the text is composed once.
  static const std::string kSql =
      fmt::format("SELECT {}, {} FROM api_tokens t JOIN users u ON u.id = t.user_id WHERE t.token_hash = ?1 AND "
                  "t.revoked_at IS NULL",
                  kApiTokenColumns, qualified_column_list<User>("u"));
  // The token's columns come first in the SELECT, so the user's start at column_total<ApiToken>.
  // Swapping the two lists would make each reader read the other's columns.
  return query_first(connection, kSql,
                     [](const Row& row) { return read_with_user(row, read_api_token, column_total<ApiToken>); },
                     token_hash);
}

StoreResult<std::vector<ApiToken>> list_api_tokens(Connection& connection, std::optional<Id32> owner) {
  // An empty owner binds as NULL and makes the first condition true for every row. The first sort
  // key is 0 for live tokens and 1 for revoked ones, which puts the live ones on top.
  return query_list(connection,
                    fmt::format("SELECT {} FROM api_tokens t JOIN users u ON u.id = t.user_id WHERE (?1 IS NULL OR "
                                "t.user_id = ?1) ORDER BY t.revoked_at IS NOT NULL, t.created_at DESC",
                                kApiTokenColumns),
                    read_api_token, owner);
}

StoreResult<bool> api_token_is_valid(Connection& connection, std::int64_t id) {
  // The id is unique, so the count is 0 or 1; an unknown id, a revoked token and a disabled owner
  // all give 0.
  auto count = query_count(connection,
                           "SELECT COUNT(*) FROM api_tokens t JOIN users u ON u.id = t.user_id WHERE t.id = ?1 AND "
                           "t.revoked_at IS NULL AND u.disabled = 0",
                           id);
  if (!count) return std::unexpected(count.error());
  return *count > 0;
}

StoreResult<std::uint64_t> touch_api_token(Connection& connection, std::int64_t id, Time now) {
  // Revocation is not tested, so a revoked token is stamped too.
  return execute(connection, "UPDATE api_tokens SET last_used_at = ?1 WHERE id = ?2", now, id);
}

StoreResult<std::uint64_t> revoke_api_token(Connection& connection, std::int64_t id, Time now) {
  // Revoking at 100 and again at 200 leaves 100: the second call matches no row and returns 0.
  return execute(connection, "UPDATE api_tokens SET revoked_at = ?1 WHERE id = ?2 AND revoked_at IS NULL", now, id);
}

StoreResult<std::int64_t> count_live_api_tokens(Connection& connection, Id32 user_id) {
  return query_count(connection, "SELECT COUNT(*) FROM api_tokens WHERE user_id = ?1 AND revoked_at IS NULL", user_id);
}

}  // namespace pelmo_core::store::auth
