/*
 * Answers who the caller is, ends the caller's session and changes the caller's password. The
 * first two finish within the request, while a password change goes through up to two password
 * jobs: verify the current password, then hash the new one. What those jobs share travels in one
 * PasswordChange that is moved from callback to callback, so its reply, its place in the job queue
 * and its sign-in attempt outlive the handler. The store is locked separately before and after the
 * hashing, never across it.
 */
#include "access/own_account.h"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "guard/access_log.h"
#include "guard/audit.h"
#include "access/password_jobs.h"
#include "access/requests.h"
#include "access/account_answers.h"
#include "frame/extract.h"
#include "frame/helpers.h"
#include "auth/hash_pool.h"
#include "auth/rules.h"
#include "auth/sign_in_limiter.h"
#include "frame/json_answer.h"
#include "json/bind.h"
#include "base/log.h"
#include "base/unix_time.h"
#include "store/users_sessions.h"
#include "base/wipe.h"

namespace pelmod::access {
namespace {

// The answer of GET /api/auth/me.
struct Me {
  // Borrowed from the handler's local principal, so the record has to be written out while that
  // principal lives; it must be set, since "via" is read through it.
  const auth::Principal* user = nullptr;
  bool has_password = false;
  bool auth_required = false;
  bool vault_open = false;
};

}  // namespace
}  // namespace pelmod::access

template <>
struct pelmo_core::json::Record<pelmod::access::Me> {
  using R = pelmod::access::Me;
  static constexpr std::string_view name = "Me";
  static constexpr auto fields = std::tuple{
      required("user", &R::user),
      computed("via", [](const R& me) { return me.user->via.json_name(); }),
      required("has_password", &R::has_password),
      required("auth_required", &R::auth_required),
      required("vault_open", &R::vault_open)};
};

namespace pelmod::access {
namespace {

namespace store = pelmo_core::store;

// Two layers of result: an error means the store could not be locked or read, while a success
// holding an empty optional is an account without a password. The store handle is local, so it is
// gone before the caller goes on to any hashing.
api::Checked<std::optional<std::string>> stored_hash(const server::AppState& state, store::Id32 user) {
  auto db = api::lock_store(state);
  if (!db) return std::unexpected(db.error());
  auto hash = store::auth::get_password_hash(**db, user);
  if (!hash) return std::unexpected(api::store_error(hash.error()));
  return std::move(*hash);
}

// A password change on its way through the two password jobs.
struct PasswordChange {
  // A copy, like the clock below: the handler's references may be gone when a job calls back.
  server::AppState state;
  auth::Principal caller;
  std::optional<auth::SignInAttempt> attempt;  // until the current password verified
  pelmo_core::SecretText new_password;
  MonoNow now;
  api::Reply reply;
  // One place covers both jobs, and it is given back when the last callback holding this object is
  // destroyed.
  PasswordJobs::Slot slot;
};

// False for a caller who did not sign in with a session, whatever the number, so a password change
// by such a caller spares none of the account's sessions.
bool is_session(const auth::Principal& caller, std::int64_t session) {
  const auto* via = std::get_if<auth::Via::Session>(&caller.via.kind);
  return via != nullptr && via->id == session;
}

// The new hash and the end of the account's other live sessions, as one change.
store::StoreResult<void> replace_password(store::Connection& db, const auth::Principal& caller, std::string_view hash) {
  const store::Id32 user = *caller.user_id;
  auto transaction = store::Transaction::begin(db);
  if (!transaction) return std::unexpected(transaction.error());
  if (auto set = store::auth::set_password_hash(db, user, hash); !set) return std::unexpected(set.error());
  auto sessions = store::auth::list_user_sessions(db, user, pelmo_core::unix_now());
  if (!sessions) return std::unexpected(sessions.error());
  // With live sessions 5, 7 and 9 and a caller signed in through 7, sessions 5 and 9 are deleted
  // and 7 stays. A failed step returns before the commit, so neither the hash nor the deletions
  // are committed.
  for (const store::Session& session : *sessions) {
    if (is_session(caller, session.id)) continue;
    if (auto ended = store::auth::delete_session(db, session.id); !ended) return std::unexpected(ended.error());
  }
  return transaction->commit();
}

void store_new_password(PasswordChange& change, const pelmo_core::Result<std::string>& hash) {
  if (!hash) return change.reply(std::unexpected(api::ApiError::internal(hash.error())));
  auto db = api::lock_store(change.state);
  if (!db) return change.reply(std::unexpected(db.error()));
  if (auto replaced = replace_password(**db, change.caller, *hash); !replaced) {
    return change.reply(std::unexpected(api::store_error(replaced.error())));
  }
  // Written through the connection already held, and only after the commit succeeded, so a failed
  // change leaves no such entry.
  audit_locked(**db, change.caller, "auth.password_changed", "user " + change.caller.username,
               "own password; other sessions ended");
  change.reply(api::Response::empty(204));
}

void hash_new_password(PasswordChange change) {
  // Taken out first because the callback below moves the whole change: arguments are evaluated in
  // no fixed order, and the password must not be read from a moved-from object.
  pelmo_core::SecretText password = std::move(change.new_password);
  auth::hash_password_task(std::move(password), [c = std::move(change)](pelmo_core::Result<std::string> hash) mutable {
    store_new_password(c, hash);
  });
}

}  // namespace

api::Checked<api::Response> me(const server::AppState& state, const api::Request& request) {
  auto caller = api::principal(request);
  if (!caller) return std::unexpected(caller.error());
  bool has_password = false;
  if (caller->user_id) {
    auto hash = stored_hash(state, *caller->user_id);
    if (!hash) return std::unexpected(hash.error());
    has_password = hash->has_value();
  }
  return api::record_answer(
      200, Me{&*caller, has_password, state.access->accounts_required, state.access->vault.has_value()});
}

api::Checked<api::Response> logout(const server::AppState& state, const api::Request& request) {
  auto caller = api::principal(request);
  if (!caller) return std::unexpected(caller.error());
  const auto* session = std::get_if<auth::Via::Session>(&caller->via.kind);
  if (session == nullptr) return api::Response::empty(204);
  {
    auto db = api::lock_store(state);
    if (!db) return std::unexpected(db.error());
    if (auto ended = store::auth::delete_session(**db, session->id); !ended) {
      return std::unexpected(api::store_error(ended.error()));
    }
  }
  // Called once the block above has let go of the store, as this form takes the state rather than
  // an open connection.
  audit(state, *caller, "auth.logout", "", "");
  return api::Response::empty(204);
}

void change_own_password(const server::AppState& state, api::Request request, api::Reply reply, const MonoNow& now) {
  auto caller = api::principal(request);
  if (!caller) return reply(std::unexpected(caller.error()));
  auto body = api::json_body<OwnPassword>(request);
  // Wiped before the parse result is looked at, so that a rejected body is erased too.
  pelmo_core::wipe(request.body);
  if (!body) return reply(std::unexpected(body.error()));
  pelmo_core::SecretText current(std::move(body->current));
  pelmo_core::SecretText next(std::move(body->new_password));
  if (!caller->user_id) return reply(api::refuse(400, "This engine has no accounts."));
  if (auto broken = auth::check_password_rules(next.view())) return reply(api::refuse(400, *broken));

  // The lock is checked before a queue place is taken, so a locked caller gets 429 without using
  // one up.
  auto attempt = auth::begin_sign_in(state.access->limiter, caller->ip, caller->username, now());
  if (!attempt) {
    logger().warn("password change refused for {} from {}: too many failures, locked for {} min", caller->username,
                  pelmo_core::net::to_string(caller->ip), auth::lock_minutes(attempt.error()));
    return reply(api::refuse(429, auth::sign_in_lock_message(attempt.error())));
  }
  auto slot = password_jobs().take(caller->ip, auth::address_failed(state.access->limiter, caller->ip, now()));
  if (!slot) return reply(passwords_busy_answer());
  auto hash = stored_hash(state, *caller->user_id);
  if (!hash) return reply(std::unexpected(hash.error()));

  PasswordChange change{state, std::move(*caller), std::move(*attempt), std::move(next), now, std::move(reply),
                        std::move(*slot)};
  if (!*hash) {
    // An account that so far signs in with API tokens only has no current password to give.
    change.attempt.reset();
    return hash_new_password(std::move(change));
  }
  auth::verify_password_task(std::move(*hash), std::move(current),
                             [c = std::move(change)](pelmo_core::Result<bool> verified) mutable {
                               if (!verified.value_or(false)) {
                                 // Recorded before the attempt is released, with the clock read
                                 // again because the job may have waited in the queue.
                                 c.attempt->fail(c.now());
                                 c.attempt.reset();
                                 audit(c.state, c.caller, "auth.password_change_failed", "user " + c.caller.username,
                                       "wrong current password");
                                 return c.reply(api::refuse(403, "The current password is wrong."));
                               }
                               c.attempt.reset();
                               hash_new_password(std::move(c));
                             });
}

}  // namespace pelmod::access
