#pragma once

#include <algorithm>
#include <chrono>
#include <expected>
#include <optional>
#include <string_view>

#include "state/access_state.h"
#include "frame/helpers.h"
#include "auth/principal.h"
#include "base/ip.h"
#include "store/records.h"

namespace pelmod::auth {

// A session lives a day past its last recorded use, and never more than a
// week past its sign-in.
inline constexpr pelmo_core::store::Time kSessionIdleSeconds = 86400;
inline constexpr pelmo_core::store::Time kSessionLongestSeconds = 604800;

// The end of a session made at `created` and used at `now`.
constexpr pelmo_core::store::Time session_expiry(pelmo_core::store::Time created, pelmo_core::store::Time now) {
  return std::min(created + kSessionLongestSeconds, now + kSessionIdleSeconds);
}

// The two clocks resolution reads: Unix seconds for the store's times, the
// monotonic clock for the write-back throttle. Tests set them.
struct BearerClock {
  pelmo_core::store::Time unix_now = 0;
  std::chrono::steady_clock::time_point mono_now;

  static BearerClock now();
};

// The caller a bearer token admits, or none: a "ps_" token among the live
// sessions only, any other token-shaped text among the active API tokens only,
// never for a disabled account or a stored role other than "admin" or
// "viewer". A text that is not token-shaped costs no lock. At most once a
// minute per credential the use is written back (a session's last-seen time
// and sliding expiry, a token's last use), holding the store and then the
// throttle. Fails with 500 "database lock poisoned" or "database: {}".
std::expected<std::optional<Principal>, api::ApiError> resolve_bearer(api::Store& store,
                                                                      access::AccessState& access,
                                                                      std::string_view token,
                                                                      const pelmo_core::net::IpAddr& ip,
                                                                      const BearerClock& clock = BearerClock::now());

}  // namespace pelmod::auth
