#pragma once

#include "frame/router.h"
#include "state/app_state.h"

namespace pelmod::api {

// The device routes and the reload route, each path's methods in their order,
// bound to `state`; all but GET /api/devices, which device_list_route serves
// and which comes first on its path.
void add_device_routes(Router& routes, const server::AppState& state);

// GET /api/devices: the kept list answered on the calling worker when it
// still holds, else built on the blocking pool.
Handler device_list_route(const server::AppState& state);

}  // namespace pelmod::api
