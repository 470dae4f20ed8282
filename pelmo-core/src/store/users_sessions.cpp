/*
 * Reads and writes user accounts and their sign-in sessions. A session is stored under its token's
 * hash, found by that hash along with its user, rechecked by id and extended by touch_session.
 * Expired sessions are not removed by the lookups, which pass over them by comparing expires_at
 * with the caller's `now`. An unknown id is no error: the updates report 0 changed rows.
 */
#include "store/users_sessions.h"

#include <fmt/format.h>

#include "base/unix_time.h"
#include "store/query.h"
#include "store/readers.h"
#include "base/text.h"

namespace pelmo_core::store::auth {

namespace {

// The columns of a Session in a row that joins its user.

// User names arrive as valid UTF-8 from the API; anything else is kept as is
// and simply never matches a stored name.
std::string_view trim_name(std::string_view name) { return text::is_utf8(name) ? text::trim(name) : name; }

}  // namespace

StoreResult<std::vector<User>> list_users(Connection& connection) {
  // The sort uses the column's NOCASE collation, so capital and small ASCII letters sort together.
  return query_list(connection, fmt::format("SELECT {} FROM users ORDER BY username", kUserColumns), read_user);
}

StoreResult<std::optional<User>> get_user(Connection& connection, Id32 id) {
  return query_first(connection, fmt::format("SELECT {} FROM users WHERE id = ?1", kUserColumns), read_user, id);
}

StoreResult<std::optional<User>> find_user_by_name(Connection& connection, std::string_view username) {
  // NOCASE folds ASCII letters only: "ANNA" finds "anna", but "É" does not find "é".
  return query_first(connection, fmt::format("SELECT {} FROM users WHERE username = ?1 COLLATE NOCASE", kUserColumns),
                     read_user, trim_name(username));
}

StoreResult<User> insert_user(Connection& connection, std::string_view username, std::string_view role,
                              const std::optional<std::string>& password_hash) {
  const Time now = unix_now();
  // Stored trimmed, as find_user_by_name trims what it looks for. A name that differs from an
  // existing one only in ASCII case fails the unique constraint.
  const std::string_view name = trim_name(username);
  auto id = insert_row32(connection,
                       "INSERT INTO users (username, role, password_hash, disabled, created_at) VALUES (?1, ?2, ?3, 0, ?4)",
                       name, role, password_hash, now);
  if (!id) return std::unexpected(id.error());
  User user;
  user.id = *id;
  user.username = std::string(name);
  user.role = std::string(role);
  user.has_password = password_hash.has_value();
  user.created_at = now;
  return user;
}

StoreResult<std::uint64_t> set_user_role(Connection& connection, Id32 id, std::string_view role) {
  return execute(connection, "UPDATE users SET role = ?1 WHERE id = ?2", role, id);
}

StoreResult<std::uint64_t> set_user_disabled(Connection& connection, Id32 id, bool disabled) {
  // Sessions stay in place: session_is_valid turns false for them, and those not yet expired count
  // again once the user is enabled.
  return execute(connection, "UPDATE users SET disabled = ?1 WHERE id = ?2", disabled, id);
}

StoreResult<std::uint64_t> set_password_hash(Connection& connection, Id32 id, std::string_view hash) {
  return execute(connection, "UPDATE users SET password_hash = ?1 WHERE id = ?2", hash, id);
}

StoreResult<std::optional<std::string>> get_password_hash(Connection& connection, Id32 id) {
  auto hash = query_first(connection, "SELECT password_hash FROM users WHERE id = ?1", read_single_opt_text, id);
  if (!hash) return std::unexpected(hash.error());
  // The outer optional is empty when there is no such user, the inner one when the user has no
  // password. Both become an empty result, so the caller cannot tell them apart.
  return hash->value_or(std::nullopt);
}

StoreResult<std::uint64_t> set_last_login(Connection& connection, Id32 id, Time at) {
  return execute(connection, "UPDATE users SET last_login_at = ?1 WHERE id = ?2", at, id);
}

StoreResult<std::uint32_t> count_active_admins(Connection& connection) {
  // The role is compared exactly, case included, and disabled admins are left out.
  auto count = query_count(connection, "SELECT COUNT(*) FROM users WHERE role = 'admin' AND disabled = 0");
  if (!count) return std::unexpected(count.error());
  return static_cast<std::uint32_t>(*count);
}

StoreResult<bool> delete_user(Connection& connection, Id32 id) {
  // One transaction covers all three changes, so an early return below leaves the user, sessions
  // and tokens as they were.
  auto transaction = Transaction::begin(connection);
  if (!transaction) return std::unexpected(transaction.error());
  if (auto ended = execute(connection, "DELETE FROM sessions WHERE user_id = ?1", id); !ended) {
    return std::unexpected(ended.error());
  }
  const Time now = unix_now();
  // Tokens are kept and marked. COALESCE preserves an earlier revocation: when the user is deleted
  // at 500, a token revoked at 100 keeps 100 and a live one gets 500.
  if (auto revoked =
          execute(connection, "UPDATE api_tokens SET revoked_at = COALESCE(revoked_at, ?2) WHERE user_id = ?1", id, now);
      !revoked) {
    return std::unexpected(revoked.error());
  }
  auto deleted = execute(connection, "DELETE FROM users WHERE id = ?1", id);
  if (!deleted) return std::unexpected(deleted.error());
  if (auto committed = transaction->commit(); !committed) return std::unexpected(committed.error());
  // False means no user had the id; sessions and tokens found under it have been dealt with all
  // the same.
  return *deleted > 0;
}

StoreResult<std::int64_t> insert_session(Connection& connection, Id32 user_id, std::string_view token_hash,
                                         Time created, Time expires, std::string_view client) {
  // ?3 is used twice, so a new session counts as last seen when it was created. The user is not
  // checked here; a session without one is never found, because the lookups join users.
  return insert_row(connection,
                    "INSERT INTO sessions (user_id, token_hash, created_at, expires_at, last_seen_at, client) VALUES "
                    "(?1, ?2, ?3, ?4, ?3, ?5)",
                    user_id, token_hash, created, expires, client);
}

StoreResult<std::uint64_t> end_sessions_beyond(Connection& connection, Id32 user_id, std::int64_t keep) {
  // Ids only grow, so the highest are the newest. With ids 4, 7 and 9 and keep 2, session 4 goes.
  // A keep of 0 ends them all, while a negative one ends none, since SQLite reads it as no limit.
  // Expired sessions count towards the number kept.
  return execute(connection,
                 "DELETE FROM sessions WHERE user_id = ?1 AND id NOT IN "
                 "(SELECT id FROM sessions WHERE user_id = ?1 ORDER BY id DESC LIMIT ?2)",
                 user_id, keep);
}

StoreResult<std::optional<std::pair<Session, User>>> find_session(Connection& connection, std::string_view token_hash,
                                                                  Time now) {
  // Asked on every signed-in request: the text is composed once.
  static const std::string kSql = fmt::format(
      "SELECT {}, {} FROM sessions s JOIN users u ON u.id = s.user_id WHERE s.token_hash = ?1 AND s.expires_at > ?2",
      qualified_column_list<Session>("s"), qualified_column_list<User>("u"));
  // The session's columns come first, so the user's begin at column_total<Session>. A disabled
  // user is returned as well; session_is_valid is the one that refuses them.
  return query_first(connection, kSql,
                     [](const Row& row) { return read_with_user(row, read_session, column_total<Session>); }, token_hash, now);
}

StoreResult<bool> session_is_valid(Connection& connection, std::int64_t id, Time now) {
  // The end time itself is already too late: a session expiring at 1000 is valid at 999 and not at
  // 1000.
  auto count = query_count(connection,
                           "SELECT COUNT(*) FROM sessions s JOIN users u ON u.id = s.user_id WHERE s.id = ?1 AND "
                           "s.expires_at > ?2 AND u.disabled = 0",
                           id, now);
  if (!count) return std::unexpected(count.error());
  return *count > 0;
}

StoreResult<std::uint64_t> touch_session(Connection& connection, std::int64_t id, Time now, Time expires) {
  // MAX lets the end move only forward: with 1000 stored, 900 leaves it and 1200 replaces it. The
  // old end is not compared with `now`, so an expired session is extended too; check validity
  // first.
  return execute(connection, "UPDATE sessions SET last_seen_at = ?1, expires_at = MAX(expires_at, ?3) WHERE id = ?2",
                 now, id, expires);
}

StoreResult<bool> delete_session(Connection& connection, std::int64_t id) {
  return any_changed(execute(connection, "DELETE FROM sessions WHERE id = ?1", id));
}

StoreResult<std::vector<Session>> list_user_sessions(Connection& connection, Id32 user_id, Time now) {
  // Uses the same expiry test as find_session, so expired rows still in the table are not listed.
  return query_list(connection,
                    fmt::format("SELECT {} FROM sessions WHERE user_id = ?1 AND expires_at > ?2 ORDER BY "
                                "last_seen_at DESC",
                                kSessionColumns),
                    read_session, user_id, now);
}

}  // namespace pelmo_core::store::auth
