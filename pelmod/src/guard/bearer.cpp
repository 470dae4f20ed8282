/*
 * Turns a bearer token into a principal by looking up its digest in the store. The token's prefix
 * picks one of two tables, and a miss there is final. Both branches then follow the same order:
 * find, reject a disabled account, write the use back if the throttle agrees, and map the stored
 * role. No principal means the token admits nobody; an error means the store could not tell.
 */
#include "guard/bearer.h"

#include <algorithm>

#include "auth/role.h"
#include "auth/tokens.h"
#include "base/unix_time.h"
#include "store/tokens.h"
#include "store/users_sessions.h"

namespace pelmod::auth {
namespace {

using pelmo_core::store::Time;

// Whether the throttle lets this credential's use be written back now; a
// poisoned throttle writes nothing back.
bool write_back_due(access::AccessState& access, TouchKind kind, std::int64_t id, const BearerClock& clock) {
  auto throttle = access.touched.lock();
  return throttle && (*throttle)->due(kind, id, clock.mono_now);
}

std::optional<Principal> admitted(Via via, const pelmo_core::store::User& user, const pelmo_core::net::IpAddr& ip) {
  // A role name that is not recognised admits nobody instead of falling back to some default role.
  auto role = role_from_name(user.role);
  if (!role) return std::nullopt;
  return Principal{std::move(via), user.username, user.id, *role, ip};
}

}  // namespace

BearerClock BearerClock::now() { return BearerClock{pelmo_core::unix_now(), std::chrono::steady_clock::now()}; }

std::expected<std::optional<Principal>, api::ApiError> resolve_bearer(api::Store& store,
                                                                      access::AccessState& access,
                                                                      std::string_view token,
                                                                      const pelmo_core::net::IpAddr& ip,
                                                                      const BearerClock& clock) {
  if (!is_token_shaped(token)) return std::nullopt;
  const std::string digest = token_digest(token);
  const Time now = clock.unix_now;

  // Held until the function returns, so the lookup and the write-back run under one lock.
  auto connection = api::lock_store(store);
  if (!connection) return std::unexpected(connection.error());
  auto& db = **connection;

  if (token.starts_with("ps_")) {
    auto found = pelmo_core::store::auth::find_session(db, digest, now);
    if (!found) return std::unexpected(api::store_error(found.error()));
    if (!*found) return std::nullopt;
    const auto& [session, user] = **found;
    // Tested before the write-back, so attempts on a disabled account do not prolong its session.
    if (user.disabled) return std::nullopt;
    if (write_back_due(access, TouchKind::Session, session.id, clock)) {
      // The week's limit caps the sliding day: created at 0 and used at 600000, the session ends
      // at 604800, not at 686400.
      Time expires = session_expiry(session.created_at, now);
      auto touched = pelmo_core::store::auth::touch_session(db, session.id, now, expires);
      if (!touched) return std::unexpected(api::store_error(touched.error()));
    }
    return admitted(Via{Via::Session{session.id}}, user, ip);
  }

  auto found = pelmo_core::store::auth::find_api_token(db, digest);
  if (!found) return std::unexpected(api::store_error(found.error()));
  if (!*found) return std::nullopt;
  const auto& [api_token, user] = **found;
  if (user.disabled) return std::nullopt;
  if (write_back_due(access, TouchKind::Token, api_token.id, clock)) {
    auto touched = pelmo_core::store::auth::touch_api_token(db, api_token.id, now);
    // A failed write-back fails the whole request, although the token itself was found.
    if (!touched) return std::unexpected(api::store_error(touched.error()));
  }
  return admitted(Via{Via::Token{api_token.id}}, user, ip);
}

}  // namespace pelmod::auth
