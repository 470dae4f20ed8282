/*
 * Lists, creates, changes and deletes accounts and ends their sessions. Creating and changing go
 * through with_hash, which makes the password hash on the hashing pool and only then calls the
 * step that takes the store lock, so hashing does not hold up other store users. That step must
 * read the account afresh, since it can have changed meanwhile. Listing, deleting and ending
 * sessions answer directly. Whatever could take away an enabled administrator passes
 * check_last_admin first, under the same hold of the lock as the change.
 */
#include "access/users.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "guard/audit.h"
#include "access/password_jobs.h"
#include "access/requests.h"
#include "access/account_answers.h"
#include "frame/extract.h"
#include "auth/hash_pool.h"
#include "auth/role.h"
#include "auth/rules.h"
#include "store/query.h"
#include "store/users_sessions.h"
#include "base/text.h"
#include "base/wipe.h"

namespace pelmod::access {
namespace {

namespace store = pelmo_core::store;

// Applied to an account as stored and as it would become; comparing the two tells whether a change
// costs an administrator.
bool is_enabled_admin(std::string_view role, bool disabled) { return role == "admin" && !disabled; }

// Returns how many sessions were deleted, for the audit text. It opens no transaction of its own,
// so inside change_account it belongs to the one open there.
store::StoreResult<std::uint64_t> end_sessions(store::Connection& db, store::Id32 user) {
  return store::execute(db, "DELETE FROM sessions WHERE user_id = ?1", user);
}

// A new password, when the body gives one; the empty text keeps the password.
std::optional<pelmo_core::SecretText> given_password(std::optional<std::string>& password) {
  // A missing password and an empty one give the same result, so the callers' password rules are
  // not applied to either. Otherwise the text is moved out, and the body's field must not be read
  // afterwards.
  if (!password || password->empty()) return std::nullopt;
  return pelmo_core::SecretText(std::move(*password));
}

// Runs `then(reply, hash)` with the hash of `password`, made on the hashing
// pool, or at once with none when there is no password. A hashing failure
// answers 500 with its text.
template <class Then>
void with_hash(std::optional<pelmo_core::SecretText> password, api::Reply reply, Then then) {
  // Without a password `then` runs on the calling thread before with_hash returns, and takes no
  // place in the queue.
  if (!password) return then(std::move(reply), std::optional<std::string>());
  auto slot = password_jobs().take();
  // The reply has not been moved yet, so it can still be used here; from the next statement on it
  // belongs to the callback.
  if (!slot) return reply(passwords_busy_answer());
  // The slot is not used in the callback; it is captured so that the place in the queue stays
  // taken for as long as the job lives.
  auth::hash_password_task(std::move(*password), [reply = std::move(reply), slot = std::move(*slot),
                                                  then = std::move(then)](pelmo_core::Result<std::string> hash) mutable {
    if (!hash) return reply(std::unexpected(api::ApiError::internal(hash.error())));
    then(std::move(reply), std::optional<std::string>(std::move(*hash)));
  });
}

// Lookup and insert happen under one hold of the store lock, so no other holder can take the name
// in between. It runs after the hashing, which means a name already in use is noticed only then.
api::Checked<api::Response> insert_account(const server::AppState& state, const auth::Principal& caller, const std::string& name,
                             auth::Role role, const std::optional<std::string>& hash) {
  auto db = api::lock_store(state);
  if (!db) return std::unexpected(db.error());
  auto taken = store::auth::find_user_by_name(**db, name);
  if (!taken) return std::unexpected(api::store_error(taken.error()));
  // `taken` has two layers: the outer one is the store's success, checked above, the inner one
  // says whether an account was found.
  if (*taken) return api::refuse(409, fmt::format("There is already an account called {}.", name));
  auto user = store::auth::insert_user(**db, name, auth::role_name(role), hash);
  if (!user) return std::unexpected(api::store_error(user.error()));
  audit_locked(**db, caller, "user.created", "user " + user->username,
               fmt::format("role {}{}", user->role, user->has_password ? ", with a password" : ", no password yet"));
  return user_answer(*user, 201);
}

struct AuditRecord {
  // A view, so it must point at text that outlives the record; the actions below are string
  // literals.
  std::string_view action;
  std::string detail;
};

// The changes of one request to one account, as one transaction; the audit
// records of what it changed.
store::StoreResult<std::vector<AuditRecord>> change_account(store::Connection& db, const auth::Principal& caller,
                                                            const store::User& stored, std::string_view role_after,
                                                            bool disabled_after,
                                                            const std::optional<std::string>& hash) {
  // Role and enabled state are written and recorded only where they differ from the stored
  // account: sending "admin" for an administrator changes nothing and leaves no record. A password
  // cannot be compared this way, so a given one is always set and recorded. The records reach the
  // caller only after the commit, so a failed change is not audited as done.
  std::vector<AuditRecord> records;
  auto transaction = store::Transaction::begin(db);
  if (!transaction) return std::unexpected(transaction.error());
  if (role_after != stored.role) {
    if (auto set = store::auth::set_user_role(db, stored.id, role_after); !set) return std::unexpected(set.error());
    records.push_back({"user.role_changed", fmt::format("{} to {}", stored.role, role_after)});
  }
  if (disabled_after != stored.disabled) {
    if (auto set = store::auth::set_user_disabled(db, stored.id, disabled_after); !set) {
      return std::unexpected(set.error());
    }
    if (disabled_after) {
      if (auto ended = end_sessions(db, stored.id); !ended) return std::unexpected(ended.error());
      records.push_back({"user.disabled", "sessions ended; tokens stop working while disabled"});
    } else {
      records.push_back({"user.enabled", ""});
    }
  }
  if (hash) {
    if (auto set = store::auth::set_password_hash(db, stored.id, *hash); !set) return std::unexpected(set.error());
    std::uint64_t ended = 0;
    // Administrators who set their own password keep their sessions.
    if (caller.user_id != stored.id) {
      auto count = end_sessions(db, stored.id);
      if (!count) return std::unexpected(count.error());
      // When one request both disables the account and sets its password, the sessions went in the
      // step above, so this count is 0.
      ended = *count;
    }
    records.push_back({"user.password_set", fmt::format("by an administrator; {} sessions ended", ended)});
  }
  if (auto committed = transaction->commit(); !committed) return std::unexpected(committed.error());
  return records;
}

// An empty field keeps the stored value. The hash is passed beside it, because it is made later
// than the rest of the request is read.
struct RequestedChange {
  std::optional<std::string> role;
  std::optional<bool> disabled;
};

api::Checked<api::Response> apply_change(const server::AppState& state, const auth::Principal& caller, store::Id32 id,
                           const RequestedChange& change, const std::optional<std::string>& hash) {
  auto db = api::lock_store(state);
  if (!db) return std::unexpected(db.error());
  // Read here and not before the hashing: an account deleted while the hash was being made answers
  // 404 instead of being changed from an old copy.
  auto read = store::auth::get_user(**db, id);
  if (!read) return std::unexpected(api::store_error(read.error()));
  auto stored = api::user_or_404(std::move(*read), id);
  if (!stored) return std::unexpected(stored.error());

  std::string role_after = stored->role;
  if (change.role) {
    auto role = api::require_role(auth::role_from_name(*change.role));
    if (!role) return std::unexpected(role.error());
    // Takes the name that belongs to the parsed role, not the request's own text, so the
    // comparison with the stored role and the value written use one spelling.
    role_after = auth::role_name(*role);
  }
  const bool disabled_after = change.disabled.value_or(stored->disabled);
  // Must come before change_account: the check counts the administrators as stored, and after the
  // change the account would already be missing from that count.
  if (auto allowed = check_last_admin(**db, *stored, role_after, disabled_after); !allowed) {
    return std::unexpected(allowed.error());
  }

  auto records = change_account(**db, caller, *stored, role_after, disabled_after, hash);
  if (!records) return std::unexpected(api::store_error(records.error()));
  const std::string target = "user " + stored->username;
  // Written after the commit, still under the lock, so no other holder's records come between the
  // change and its own.
  for (const AuditRecord& record : *records) audit_locked(**db, caller, record.action, target, record.detail);

  // The answer shows the account as the store now has it, not as the request described it.
  auto after = store::auth::get_user(**db, id);
  if (!after) return std::unexpected(api::store_error(after.error()));
  auto user = api::user_or_404(std::move(*after), id);
  if (!user) return std::unexpected(user.error());
  return user_answer(*user);
}

// The account behind an {id} route, read under the caller's hold of the lock.
api::Checked<store::User> account(store::Connection& db, store::Id32 id) {
  auto read = store::auth::get_user(db, id);
  if (!read) return std::unexpected(api::store_error(read.error()));
  return api::user_or_404(std::move(*read), id);
}

}  // namespace

api::Checked<void> check_last_admin(store::Connection& connection, const store::User& stored,
                                    std::string_view role_after, bool disabled_after) {
  if (!is_enabled_admin(stored.role, stored.disabled)) return {};
  // Reached only for an enabled administrator; one who stays so, for example when only the
  // password changes, needs no count.
  if (is_enabled_admin(role_after, disabled_after)) return {};
  auto admins = store::auth::count_active_admins(connection);
  if (!admins) return std::unexpected(api::store_error(admins.error()));
  // The account being changed is itself in the count. With two enabled administrators the first
  // demotion sees 2 and passes; demoting the other then sees 1 and is refused.
  if (*admins <= 1) {
    return std::unexpected(api::ApiError(409, "This is the last enabled administrator. Make another one first."));
  }
  return {};
}

api::Checked<api::Response> list_users(const server::AppState& state, const api::Request&) {
  // The lambda bounds the hold of the store lock: it is released on return, before the JSON is
  // built.
  auto users = [&]() -> api::Checked<std::vector<store::User>> {
    auto db = api::lock_store(state);
    if (!db) return std::unexpected(db.error());
    auto all = store::auth::list_users(**db);
    if (!all) return std::unexpected(api::store_error(all.error()));
    return std::move(*all);
  }();
  if (!users) return std::unexpected(users.error());
  return users_answer(*users);
}

// Everything that can be checked without the store is checked before with_hash, so a bad name,
// role or password costs neither a hash nor a place in the queue.
void create_user(const server::AppState& state, api::Request request, api::Reply reply) {
  auto caller = api::principal(request);
  if (!caller) return reply(std::unexpected(caller.error()));
  auto body = api::json_body<NewUser>(request);
  // Comes before the check of `body`, so the raw text with the password is cleared after a failed
  // parse as well.
  pelmo_core::wipe(request.body);
  if (!body) return reply(std::unexpected(body.error()));
  auto password = given_password(body->password);
  if (auto broken = auth::check_user_name(body->username)) return reply(api::refuse(400, *broken));
  std::string name(pelmo_core::text::trim(body->username));
  auto role = api::require_role(auth::role_from_name(body->role));
  if (!role) return reply(std::unexpected(role.error()));
  if (password) {
    if (auto broken = auth::check_password_rules(password->view())) return reply(api::refuse(400, *broken));
  }
  // The callback holds copies or moved values only, because it can run after this method has
  // returned.
  with_hash(std::move(password), std::move(reply),
            [state, caller = std::move(*caller), name = std::move(name), role = *role](
                api::Reply reply, const std::optional<std::string>& hash) {
              reply(insert_account(state, caller, name, role, hash));
            });
}

// The role is not checked here but in apply_change, after the hashing; a password that breaks its
// rules is refused before it.
void update_user(const server::AppState& state, api::Request request, api::Reply reply) {
  auto caller = api::principal(request);
  if (!caller) return reply(std::unexpected(caller.error()));
  auto id = api::path_u32(request);
  if (!id) return reply(std::unexpected(id.error()));
  auto body = api::json_body<UserChange>(request);
  pelmo_core::wipe(request.body);
  if (!body) return reply(std::unexpected(body.error()));
  auto password = given_password(body->password);
  if (password) {
    if (auto broken = auth::check_password_rules(password->view())) return reply(api::refuse(400, *broken));
  }
  with_hash(std::move(password), std::move(reply),
            [state, caller = std::move(*caller), id = *id,
             change = RequestedChange{std::move(body->role), body->disabled}](
                api::Reply reply, const std::optional<std::string>& hash) {
              reply(apply_change(state, caller, id, change, hash));
            });
}

api::Checked<api::Response> delete_user(const server::AppState& state, const api::Request& request) {
  auto caller = api::principal(request);
  if (!caller) return std::unexpected(caller.error());
  auto id = api::path_u32(request);
  if (!id) return std::unexpected(id.error());
  auto db = api::lock_store(state);
  if (!db) return std::unexpected(db.error());
  // Read before the deletion, since the audit record needs the name and role that are gone
  // afterwards.
  auto stored = account(**db, *id);
  if (!stored) return std::unexpected(stored.error());
  // A deleted account is neither an administrator nor enabled.
  if (auto allowed = check_last_admin(**db, *stored, "", true); !allowed) return std::unexpected(allowed.error());
  if (auto deleted = store::auth::delete_user(**db, *id); !deleted) {
    return std::unexpected(api::store_error(deleted.error()));
  }
  audit_locked(**db, *caller, "user.deleted", "user " + stored->username,
               fmt::format("role {}; sessions ended, tokens revoked", stored->role));
  return api::Response::empty(204);
}

// An unknown id answers 404, while an account without sessions still answers 204 and is audited
// with a count of 0. The account itself is left unchanged, and callers may name their own.
api::Checked<api::Response> end_user_sessions(const server::AppState& state, const api::Request& request) {
  auto caller = api::principal(request);
  if (!caller) return std::unexpected(caller.error());
  auto id = api::path_u32(request);
  if (!id) return std::unexpected(id.error());
  auto db = api::lock_store(state);
  if (!db) return std::unexpected(db.error());
  auto stored = account(**db, *id);
  if (!stored) return std::unexpected(stored.error());
  auto ended = end_sessions(**db, *id);
  if (!ended) return std::unexpected(api::store_error(ended.error()));
  audit_locked(**db, *caller, "user.signed_out", "user " + stored->username, fmt::format("{} sessions ended", *ended));
  return api::Response::empty(204);
}

}  // namespace pelmod::access
