#pragma once

#include <memory>

#include "frame/service.h"
#include "state/app_state.h"

namespace pelmod::server {

// The daemon's one router, built once by the serve loop: the API's routes and
// the access routes, each path's methods in registration order, every route,
// wrong method and unknown path behind the request guard, every handler bound
// to a share of `state`. A route is registered together with its handler.
std::shared_ptr<const api::Service> router(const AppState& state);

}  // namespace pelmod::server
