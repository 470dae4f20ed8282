#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/records.h"
#include "store/sqlite.h"

namespace pelmo_core::store::auth {

// Accounts and their sessions. User names are trimmed of white space and
// matched and ordered without regard to ASCII letter case. Every function takes
// the connection while the caller holds the store mutex.

// Ordered by user name without regard to ASCII case.
StoreResult<std::vector<User>> list_users(Connection& connection);
StoreResult<std::optional<User>> get_user(Connection& connection, Id32 id);
StoreResult<std::optional<User>> find_user_by_name(Connection& connection, std::string_view username);
// Fails with SQLite's unique-constraint error when the name exists in any letter case.
StoreResult<User> insert_user(Connection& connection, std::string_view username, std::string_view role,
                              const std::optional<std::string>& password_hash);
// The set_* functions return the number of rows changed (0 or 1).
StoreResult<std::uint64_t> set_user_role(Connection& connection, Id32 id, std::string_view role);
StoreResult<std::uint64_t> set_user_disabled(Connection& connection, Id32 id, bool disabled);
StoreResult<std::uint64_t> set_password_hash(Connection& connection, Id32 id, std::string_view hash);
// None both for an unknown user and for one without a password.
StoreResult<std::optional<std::string>> get_password_hash(Connection& connection, Id32 id);
StoreResult<std::uint64_t> set_last_login(Connection& connection, Id32 id, Time at);
// Users whose role is exactly "admin" and who are not disabled.
StoreResult<std::uint32_t> count_active_admins(Connection& connection);
// Ends the user's sessions, revokes its API tokens (keeping earlier revocation
// times) and deletes the row, all or nothing; false when no user had that id.
StoreResult<bool> delete_user(Connection& connection, Id32 id);

// A new session whose last-seen time is its creation time; its id.
StoreResult<std::int64_t> insert_session(Connection& connection, Id32 user_id, std::string_view token_hash,
                                         Time created, Time expires, std::string_view client);
// Ends the sessions of the user past its newest `keep` (by id, so by creation); how many.
StoreResult<std::uint64_t> end_sessions_beyond(Connection& connection, Id32 user_id, std::int64_t keep);
// The unexpired session with that token hash and its user (also a disabled one).
StoreResult<std::optional<std::pair<Session, User>>> find_session(Connection& connection, std::string_view token_hash,
                                                                  Time now);
// The session exists, has not expired and its user exists and is enabled.
StoreResult<bool> session_is_valid(Connection& connection, std::int64_t id, Time now);
// Sets last-seen to `now`; moves the expiry to `expires` only when that is later.
StoreResult<std::uint64_t> touch_session(Connection& connection, std::int64_t id, Time now, Time expires);
StoreResult<bool> delete_session(Connection& connection, std::int64_t id);
// The user's unexpired sessions, most recently seen first.
StoreResult<std::vector<Session>> list_user_sessions(Connection& connection, Id32 user_id, Time now);

}  // namespace pelmo_core::store::auth
