#pragma once

#include "auth/principal.h"
#include "frame/helpers.h"
#include "store/records.h"

namespace pelmod::access {

// Whether the sign-in behind `principal` still admits it, for callers that
// outlive their request (the live stream): a session that exists, has not
// expired at `now` and whose account is enabled; an API token that exists, is
// not revoked and whose account is enabled; the local and host callers always.
// Writes nothing. A poisoned store lock or a failed query reads as false.
bool principal_still_valid(api::Store& store, const auth::Principal& principal, pelmo_core::store::Time now);
bool principal_still_valid(api::Store& store, const auth::Principal& principal);
bool principal_still_valid(const server::AppState& state, const auth::Principal& principal);

}  // namespace pelmod::access
