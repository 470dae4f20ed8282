#pragma once

#include "frame/router.h"
#include "state/app_state.h"

namespace pelmod::api {

// The map, map item, link and UI-settings routes, each path's methods in their
// order, bound to `state`.
void add_map_routes(Router& routes, const server::AppState& state);

}  // namespace pelmod::api
