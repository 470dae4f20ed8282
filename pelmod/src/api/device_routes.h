#pragma once

#include "api/router.h"
#include "state/app_state.h"

namespace pelmod::api {

// The device routes and the reload route, each path's methods in their order,
// bound to `state`.
void add_device_routes(Router& routes, const server::AppState& state);

}  // namespace pelmod::api
