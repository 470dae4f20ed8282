/*
 * Turns a user name and password into a session. The login call asks the limiter, takes a place in
 * the password queue, reads the account and makes the token, then moves all of it into a Pending
 * that the verification callback owns. When the hash check ends, the callback either refuses or
 * stores the session, and replies once. The store lock is taken separately for the lookup and for
 * the insert, so it is not held while a password is being hashed.
 */
#include "access/sign_in.h"

#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "guard/audit.h"
#include "guard/bearer.h"
#include "access/password_jobs.h"
#include "guard/refusal_log.h"
#include "access/requests.h"
#include "access/account_answers.h"
#include "frame/extract.h"
#include "frame/helpers.h"
#include "auth/hash_pool.h"
#include "auth/rules.h"
#include "auth/sign_in_limiter.h"
#include "auth/tokens.h"
#include "json/bind.h"
#include "base/unix_time.h"
#include "store/query.h"
#include "store/users_sessions.h"
#include "base/text.h"
#include "base/wipe.h"

namespace pelmod::access {
namespace {

// The answer of a sign-in: the session's token, once.
struct SignedIn {
  // Both pointers are borrowed: the token lives in the Pending and the user is a local of
  // succeed_sign_in, so a SignedIn must be written out before that method returns.
  const pelmo_core::SecretText* token = nullptr;
  pelmo_core::store::Time expires_at = 0;
  const auth::Principal* user = nullptr;
};

}  // namespace
}  // namespace pelmod::access

// A specialization must stand in a namespace that encloses its template, so pelmod::access is
// closed above and reopened below. It also has to come before the json::write that uses it.
template <>
struct pelmo_core::json::Record<pelmod::access::SignedIn> {
  using R = pelmod::access::SignedIn;
  static constexpr std::string_view name = "SignedIn";
  static constexpr auto fields =
      std::tuple{required("token", &R::token), required("expires_at", &R::expires_at), required("user", &R::user)};
};

namespace pelmod::access {
namespace {

namespace store = pelmo_core::store;

// Longer client texts are cut to this length, not refused.
constexpr std::size_t kClientChars = 32;
// Stands in the audit record for a name without an account, so the text that was typed does not
// get there.
constexpr std::string_view kUnknownName = "(unknown name)";

// What the first store phase found under the name.
struct Account {
  // Empty when no account has the name.
  std::optional<store::User> user;
  // Empty when there is no account, and also when the account has no password; `user` tells the
  // two apart.
  std::optional<std::string> hash;
};

// An unknown name is a result here, not an error, so that login goes on to the verification. Only
// a failing store ends the attempt early.
api::Checked<Account> find_account(const server::AppState& state, std::string_view name) {
  auto db = api::lock_store(state);
  if (!db) return std::unexpected(db.error());
  auto user = store::auth::find_user_by_name(**db, name);
  if (!user) return std::unexpected(api::store_error(user.error()));
  Account found{std::move(*user), std::nullopt};
  if (found.user) {
    auto hash = store::auth::get_password_hash(**db, found.user->id);
    if (!hash) return std::unexpected(api::store_error(hash.error()));
    found.hash = std::move(*hash);
  }
  return found;
}

// Why the attempt fails, or none when it succeeds.
std::optional<std::string_view> refusal(const Account& account, bool verified) {
  // The first match is the reason that gets audited: a disabled account given a wrong password is
  // recorded as "account disabled". The user test must stay first, because the next lines
  // dereference it.
  if (!account.user) return "unknown user name";
  if (account.user->disabled) return "account disabled";
  if (!account.hash) return "account has no password (API tokens only)";
  if (!verified) return "wrong password";
  return std::nullopt;
}

// Everything a sign-in carries from its lookup to its verdict.
struct Pending {
  // Owned copies, not references: login may have returned, and its arguments be gone, when the
  // callback runs.
  server::AppState state;
  auth::SignInAttempt attempt;
  Account account;
  std::string client;
  pelmo_core::net::IpAddr ip;
  MonoNow now;
  api::Reply reply;
  // Kept here so that the place in the queue stays taken until the callback is done with.
  PasswordJobs::Slot slot;
  pelmo_core::SecretText token;  // the session's, should the sign-in succeed
  std::string digest;            // of `token`
};

// The principal serves only the audit record: session 0 and the Viewer role fill fields that have
// no true value before a sign-in. The clock is read again, so the failure counts from the end of
// the verification.
void fail_sign_in(Pending& p, std::string_view reason) {
  p.attempt.fail(p.now());
  auth::Principal who{auth::Via{auth::Via::Session{0}},
                      p.account.user ? p.account.user->username : std::string(kUnknownName),
                      p.account.user ? std::optional(p.account.user->id) : std::nullopt, auth::Role::Viewer, p.ip};
  audit(p.state, who, "auth.login_failed", "", reason);
  p.reply(api::refuse(401, "Wrong user name or password."));
}

// Insert and trim share one transaction. The new session goes in first so that it counts: an
// account with 20 sessions has 21 for a moment, and the oldest is ended before the commit.
api::Checked<std::int64_t> store_session(const server::AppState& state, const store::User& user,
                                         std::string_view digest, store::Time now, store::Time expires,
                                         std::string_view client) {
  auto db = api::lock_store(state);
  if (!db) return std::unexpected(db.error());
  auto transaction = store::Transaction::begin(**db);
  if (!transaction) return std::unexpected(api::store_error(transaction.error()));
  auto id = store::auth::insert_session(**db, user.id, digest, now, expires, client);
  if (!id) return std::unexpected(api::store_error(id.error()));
  // An account keeps its newest sessions; signing in once more ends the oldest.
  if (auto ended = store::auth::end_sessions_beyond(**db, user.id, kSessionsPerAccount); !ended) {
    return std::unexpected(api::store_error(ended.error()));
  }
  if (auto committed = transaction->commit(); !committed) return std::unexpected(api::store_error(committed.error()));
  if (auto seen = store::auth::set_last_login(**db, user.id, now); !seen) {
    return std::unexpected(api::store_error(seen.error()));
  }
  // Expired sessions of every account go with each sign-in; a failure here costs nothing.
  (void)store::execute(**db, "DELETE FROM sessions WHERE expires_at <= ?1", now);
  return *id;
}

// Runs only after refusal() found nothing, which is why the account's user can be dereferenced
// unchecked.
void succeed_sign_in(Pending& p) {
  p.attempt.succeed();
  const store::User& user = *p.account.user;
  auto role = auth::role_from_name(user.role);
  // Checked before the session is stored, so a role text the engine does not know leaves no
  // session behind.
  if (!role) return p.reply(api::refuse(500, "unknown role"));

  const store::Time now = pelmo_core::unix_now();
  const store::Time expires = auth::session_expiry(now, now);
  // Only the digest goes to the store; the token itself leaves in the answer alone.
  auto session = store_session(p.state, user, p.digest, now, expires, p.client);
  if (!session) return p.reply(std::unexpected(session.error()));

  auth::Principal who{auth::Via{auth::Via::Session{*session}}, user.username, user.id, *role, p.ip};
  audit(p.state, who, "auth.login", "",
        fmt::format("role {}{}", auth::role_name(*role), p.client.empty() ? "" : ", " + quote_unless_plain(p.client)));

  // Room for all of it at once: a buffer that grew would leave the token behind in the one it outgrew.
  std::string body;
  // Six bytes is the longest escaped form of one byte. A token of 40 bytes and a name of 8 reserve
  // 512 + 6 * 48 = 800 bytes.
  body.reserve(512 + 6 * (p.token.view().size() + user.username.size()));
  pelmo_core::json::Writer w(body);
  pelmo_core::json::write(w, SignedIn{&p.token, expires, &who});
  api::Response answer = api::Response::json(200, std::move(body));
  answer.secret = true;
  p.reply(std::move(answer));
}

}  // namespace

MonoNow steady_now() {
  return [] { return std::chrono::steady_clock::now(); };
}

void login(const server::AppState& state, api::Request request, api::Reply reply, const MonoNow& now) {
  auto body = api::json_body<LoginBody>(request);
  // Wiped before the parse result is looked at, so a body that fails to parse is cleared too.
  pelmo_core::wipe(request.body);
  if (!body) return reply(std::unexpected(body.error()));
  if (!state.access->accounts_required) {
    return reply(api::refuse(400, "This engine has no accounts: it answers only on this computer."));
  }

  const std::string name(pelmo_core::text::trim(body->username));
  // An IPv4 peer seen in IPv6-mapped form becomes the plain IPv4 address, so both forms count as
  // one for the limiter and the queue.
  const pelmo_core::net::IpAddr ip = request.peer.addr.ip.unmapped();
  auto attempt = auth::begin_sign_in(state.access->limiter, ip, name, now());
  if (!attempt) {
    log_locked_sign_in(name, pelmo_core::net::to_string(ip), auth::lock_minutes(attempt.error()));
    return reply(api::refuse(429, auth::sign_in_lock_message(attempt.error())));
  }
  // Taken before the account is read, so a full queue costs no store access and answers alike for
  // known and unknown names.
  auto slot = password_jobs().take(ip, auth::address_failed(state.access->limiter, ip, now()));
  if (!slot) return reply(passwords_busy_answer());

  auto account = find_account(state, name);
  if (!account) return reply(std::unexpected(account.error()));

  // Made on this thread rather than after the verification: the hashing threads
  // end only with the process, so they must not leave the crypto library's
  // per-thread state behind.
  auto token = auth::new_session_token();
  if (!token) return reply(std::unexpected(api::ApiError::internal(token.error())));
  std::string digest = auth::token_digest(*token);

  // A copy, because the account moves into the Pending, where refusal() still needs to see whether
  // there was a hash.
  std::optional<std::string> stored = account->hash;
  Pending pending{state,
                  std::move(*attempt),
                  std::move(*account),
                  auth::truncate_chars(body->client, kClientChars),
                  ip,
                  now,
                  std::move(reply),
                  std::move(*slot),
                  pelmo_core::SecretText(std::move(*token)),
                  std::move(digest)};
  auth::verify_password_task(std::move(stored), pelmo_core::SecretText(std::move(body->password)),
                             [p = std::move(pending)](pelmo_core::Result<bool> verified) mutable {
                               // A job that did not finish counts as a password that did not match.
                               bool matched = verified.value_or(false);
                               if (auto reason = refusal(p.account, matched)) {
                                 fail_sign_in(p, *reason);
                               } else {
                                 succeed_sign_in(p);
                               }
                             });
}

}  // namespace pelmod::access
