#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "auth/principal.h"
#include "frame/errors.h"
#include "frame/helpers.h"
#include "frame/http.h"
#include "state/app_state.h"
#include "store/records.h"

// API tokens: long-lived bearer texts that act with their owner's role. The
// text is shown once, in the answer that creates it; the store keeps its
// digest and a display prefix. Revoked tokens stay listed, after the active ones.
namespace pelmod::access {

// The most tokens an account holds that are not revoked.
inline constexpr std::int64_t kTokensPerAccount = 50;

// A new token of `owner` named by `name` (control characters dropped, 64
// characters kept, trimmed; "token" when nothing is left), created by the
// caller, audited "token.created"; 409 "This account already has 50 API
// tokens; revoke one first." when it holds kTokensPerAccount. Takes the store
// lock itself.
api::Checked<std::pair<std::string, pelmo_core::store::ApiToken>> issue_api_token(
    const server::AppState& state, const auth::Principal& caller, const pelmo_core::store::User& owner,
    std::string_view name);

// GET /api/me/tokens: the caller's tokens ([] without an account).
api::Checked<api::Response> list_own_tokens(const server::AppState& state, const api::Request& request);
// POST /api/me/tokens {name}: 201 {token, info}, always the caller's own.
api::Checked<api::Response> create_own_token(const server::AppState& state, const api::Request& request);
// DELETE /api/me/tokens/{id}: 204; 404 "You have no token {}." for a token
// that is not the caller's, exactly as for one that does not exist.
api::Checked<api::Response> revoke_own_token(const server::AppState& state, const api::Request& request);

// GET /api/admin/tokens: every account's tokens.
api::Checked<api::Response> list_all_tokens(const server::AppState& state, const api::Request& request);
// POST /api/admin/tokens {name, user_id}: 201 {token, info} for the named
// account, or the caller's own when none is named.
api::Checked<api::Response> create_token(const server::AppState& state, const api::Request& request);
// DELETE /api/admin/tokens/{id}: 204; 404 "no token {}".
api::Checked<api::Response> revoke_token(const server::AppState& state, const api::Request& request);

}  // namespace pelmod::access
