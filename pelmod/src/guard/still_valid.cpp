/*
 * Asks the store again whether a sign-in still holds: the shorter overloads fill in the current
 * time or the state's store and end in the first one, which queries by session or token id.
 */
#include "guard/still_valid.h"

#include <variant>

#include "base/unix_time.h"
#include "store/tokens.h"
#include "store/users_sessions.h"

namespace pelmod::access {

bool principal_still_valid(api::Store& store, const auth::Principal& principal, pelmo_core::store::Time now) {
  const auto* session = std::get_if<auth::Via::Session>(&principal.via.kind);
  const auto* token = std::get_if<auth::Via::Token>(&principal.via.kind);
  // These callers have no stored row that could expire or be revoked, so they pass without the
  // store lock.
  if (session == nullptr && token == nullptr) return true;
  auto connection = store.lock();
  if (!connection) return false;
  // With no session, the token is non-null here, because the case of neither has already returned.
  auto valid = session != nullptr ? pelmo_core::store::auth::session_is_valid(**connection, session->id, now)
                                  : pelmo_core::store::auth::api_token_is_valid(**connection, token->id);
  return valid.value_or(false);
}

bool principal_still_valid(api::Store& store, const auth::Principal& principal) {
  return principal_still_valid(store, principal, pelmo_core::unix_now());
}

bool principal_still_valid(const server::AppState& state, const auth::Principal& principal) {
  return principal_still_valid(*state.store, principal);
}

}  // namespace pelmod::access
