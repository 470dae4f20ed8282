#pragma once

#include "frame/errors.h"
#include "frame/http.h"
#include "state/app_state.h"

namespace pelmod::api {

// PUT /api/devices/{id}/paused: stores the device's own pause flag and brings
// the engine in step; 204, or 404 "no device {}".
Checked<Response> set_device_paused(const server::AppState& state, const Request& request);

// POST /api/devices/{id}/poll: asks the engine for an SNMP poll of the device
// now; 202 whatever the engine makes of it.
Checked<Response> poll_device(const server::AppState& state, const Request& request);

// POST /api/reload: applies the whole stored configuration to the engine;
// {"devices": stored devices, "removed": snapshot entries no longer stored}.
Checked<Response> reload(const server::AppState& state, const Request& request);

}  // namespace pelmod::api
