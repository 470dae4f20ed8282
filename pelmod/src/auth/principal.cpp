/*
 * Names the way a caller was admitted and builds the two callers that have no user id, both
 * administrators.
 */
#include "auth/principal.h"

namespace pelmod::auth {

std::string_view Via::json_name() const {
  static constexpr std::string_view kNames[] = {"local", "session", "token", "host"};
  // The names stand in the order of the variant's alternatives; a change to one needs the same
  // change in the other.
  return kNames[kind.index()];
}

Principal Principal::local(const pelmo_core::net::IpAddr& ip) {
  return Principal{Via{Via::Local{}}, "local", std::nullopt, Role::Admin, ip};
}

std::optional<Principal> Principal::host(bool matched, const pelmo_core::net::SocketAddr& peer) {
  if (!matched) return std::nullopt;
  return Principal{Via{Via::Host{}}, "host", std::nullopt, Role::Admin, peer.ip};
}

}  // namespace pelmod::auth
