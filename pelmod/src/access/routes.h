#pragma once

#include "frame/router.h"
#include "state/app_state.h"

namespace pelmod::access {

// The routes of sign-in, the own account, administration and launches, in
// their registration order, each bound to `state`. Merged into the API's
// router, behind the request guard.
api::Router router(const server::AppState& state);

}  // namespace pelmod::access
