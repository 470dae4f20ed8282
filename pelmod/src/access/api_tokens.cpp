/*
 * Lists, creates and revokes API tokens, with one set of routes for the caller's own account and
 * one for any account. Creation first reads the owner under a short store lock, then
 * issue_api_token locks again to count, insert and audit in one go. Revocation does its lookup,
 * ownership test, update and audit under a single lock. The whole token text travels only from
 * issue_api_token through issued into the answer.
 */
#include "access/api_tokens.h"

#include <cstdint>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "guard/audit.h"
#include "access/requests.h"
#include "access/account_answers.h"
#include "frame/extract.h"
#include "auth/rules.h"
#include "auth/tokens.h"
#include "base/unix_time.h"
#include "store/tokens.h"
#include "store/users_sessions.h"
#include "base/wipe.h"

namespace pelmod::access {
namespace {

namespace store = pelmo_core::store;

constexpr std::size_t kNameChars = 64;

// An empty owner asks for the tokens of every account. The lock ends with this call, so the answer
// is written from the returned rows without holding the store.
api::Checked<std::vector<store::ApiToken>> read_tokens(const server::AppState& state, std::optional<store::Id32> owner) {
  auto db = api::lock_store(state);
  if (!db) return std::unexpected(db.error());
  auto tokens = store::auth::list_api_tokens(**db, owner);
  if (!tokens) return std::unexpected(api::store_error(tokens.error()));
  return std::move(*tokens);
}

api::Checked<api::Response> tokens_of(const server::AppState& state, std::optional<store::Id32> owner) {
  auto tokens = read_tokens(state, owner);
  if (!tokens) return std::unexpected(tokens.error());
  return api_tokens_answer(*tokens);
}

// Tells three outcomes apart: an error when the store fails, an empty optional when no row has the
// id, and the user. The lock is gone on return, as it must be before issue_api_token takes it
// again.
api::Checked<std::optional<store::User>> read_user(const server::AppState& state, store::Id32 id) {
  auto db = api::lock_store(state);
  if (!db) return std::unexpected(db.error());
  auto user = store::auth::get_user(**db, id);
  if (!user) return std::unexpected(api::store_error(user.error()));
  return std::move(*user);
}

api::Checked<api::Response> issued(const server::AppState& state, const auth::Principal& caller, const store::User& owner,
                     std::string_view name) {
  auto made = issue_api_token(state, caller, owner, name);
  if (!made) return std::unexpected(made.error());
  api::Response answer = new_token_answer(201, made->first, made->second);
  // new_token_answer reads the text through a view, so the wipe has to come after it.
  pelmo_core::wipe(made->first);
  return answer;
}

// Which tokens a revoking route may touch: the caller's own, or any.
enum class Reach : std::uint8_t { Own, Any };

api::Checked<api::Response> revoke(const server::AppState& state, const api::Request& request, Reach reach) {
  auto caller = api::principal(request);
  if (!caller) return std::unexpected(caller.error());
  auto path_id = api::path_u64(request);
  if (!path_id) return std::unexpected(path_id.error());
  // Ids past the signed range name no row.
  const std::uint64_t id = *path_id;
  auto db = api::lock_store(state);
  if (!db) return std::unexpected(db.error());
  std::optional<store::ApiToken> token;
  // One past INT64_MAX, 9223372036854775808, would turn negative in the cast below. Such an id
  // skips the lookup and leaves the token empty, which ends in the same 404 as an unknown id.
  if (id <= static_cast<std::uint64_t>(INT64_MAX)) {
    auto found = store::auth::get_api_token(**db, static_cast<std::int64_t>(id));
    if (!found) return std::unexpected(api::store_error(found.error()));
    token = std::move(*found);
  }
  // A missing token, a caller without an account and another account's token share one message, so
  // the answer does not tell whether the id exists. The token is tested first because the last
  // comparison dereferences it.
  if (reach == Reach::Own) {
    if (!token || !caller->user_id || token->user_id != *caller->user_id) {
      return api::refuse(404, fmt::format("You have no token {}.", id));
    }
  } else if (!token) {
    return api::refuse(404, fmt::format("no token {}", id));
  }
  auto revoked = store::auth::revoke_api_token(**db, token->id, pelmo_core::unix_now());
  if (!revoked) return std::unexpected(api::store_error(revoked.error()));
  // Only a changed row is audited; when nothing changed the answer is still 204.
  if (*revoked > 0) {
    audit_locked(**db, *caller, "token.revoked", "user " + token->username,
                 fmt::format("token #{} {} ({})", id, quote_text(token->name), token->prefix));
  }
  return api::Response::empty(204);
}

}  // namespace

api::Checked<std::pair<std::string, store::ApiToken>> issue_api_token(const server::AppState& state,
                                                                      const auth::Principal& caller,
                                                                      const store::User& owner,
                                                                      std::string_view name) {
  // Cleaned before the emptiness test, because a name of nothing but spaces becomes empty only
  // here and then takes the default.
  std::string label = auth::truncate_chars(name, kNameChars);
  if (label.empty()) label = "token";
  // Made before the store is locked, so a failure leaves nothing to undo and the lock is not held
  // meanwhile.
  auto text = auth::new_api_token();
  if (!text) return std::unexpected(api::ApiError::internal(text.error()));

  auto db = api::lock_store(state);
  if (!db) return std::unexpected(db.error());
  // Count and insert share one lock. Were it released between them, two requests could both see 49
  // and leave the account with 51.
  auto live = store::auth::count_live_api_tokens(**db, owner.id);
  if (!live) return std::unexpected(api::store_error(live.error()));
  if (*live >= kTokensPerAccount) {
    return std::unexpected(api::ApiError(
        409, fmt::format("This account already has {} API tokens; revoke one first.", kTokensPerAccount)));
  }
  // The store receives the digest and prefix, not the text. The last argument names who made the
  // token, which need not be its owner.
  auto token = store::auth::insert_api_token(**db, owner.id, label, auth::token_digest(*text),
                                             auth::token_prefix(*text), caller.username);
  if (!token) return std::unexpected(api::store_error(token.error()));
  audit_locked(**db, caller, "token.created", "user " + owner.username,
               fmt::format("token #{} {} ({}, role {})", token->id, quote_text(token->name), token->prefix, owner.role));
  return std::pair{std::move(*text), std::move(*token)};
}

api::Checked<api::Response> list_own_tokens(const server::AppState& state, const api::Request& request) {
  auto caller = api::principal(request);
  if (!caller) return std::unexpected(caller.error());
  // Must not fall through: an empty owner passed to tokens_of would list every account's tokens.
  if (!caller->user_id) return api::Response::json(200, "[]");
  return tokens_of(state, caller->user_id);
}

api::Checked<api::Response> create_own_token(const server::AppState& state, const api::Request& request) {
  auto caller = api::principal(request);
  if (!caller) return std::unexpected(caller.error());
  auto body = new_token_body(request);
  if (!body) return std::unexpected(body.error());
  if (!caller->user_id) return api::refuse(400, "This engine has no accounts, so it has no tokens.");
  auto owner = read_user(state, *caller->user_id);
  if (!owner) return std::unexpected(owner.error());
  // The outer value says that the read worked, the inner one whether the row exists, so an account
  // deleted in the meantime ends here.
  if (!*owner) return api::refuse(404, "no such user");
  return issued(state, *caller, **owner, body->name);
}

api::Checked<api::Response> list_all_tokens(const server::AppState& state, const api::Request&) {
  return tokens_of(state, std::nullopt);
}

api::Checked<api::Response> create_token(const server::AppState& state, const api::Request& request) {
  auto caller = api::principal(request);
  if (!caller) return std::unexpected(caller.error());
  auto body = new_token_body(request);
  if (!body) return std::unexpected(body.error());
  // A named account wins over the caller's own: with user_id 7 from caller 3 the owner is 7,
  // without it 3. A caller without an account has to name one.
  std::optional<store::Id32> owner_id = body->user_id ? body->user_id : caller->user_id;
  if (!owner_id) return api::refuse(400, "Name the account the token is for (user_id).");
  auto owner = read_user(state, *owner_id);
  if (!owner) return std::unexpected(owner.error());
  auto found = api::user_or_404(std::move(*owner), *owner_id);
  if (!found) return std::unexpected(found.error());
  // Caller and owner stay apart: the token belongs to the owner, while the audit entry and the
  // creator's name are the caller's.
  return issued(state, *caller, *found, body->name);
}

api::Checked<api::Response> revoke_own_token(const server::AppState& state, const api::Request& request) {
  return revoke(state, request, Reach::Own);
}

api::Checked<api::Response> revoke_token(const server::AppState& state, const api::Request& request) {
  return revoke(state, request, Reach::Any);
}

}  // namespace pelmod::access
