#pragma once

#include "frame/errors.h"
#include "frame/http.h"
#include "frame/router.h"
#include "state/app_state.h"

// The outage routes: the list of outages and their acknowledgements. An
// acknowledgement only marks a row as seen; every change that touched a row
// is announced with the "acks" message so that every open page reloads.
namespace pelmod::api {

// GET /api/events?since=&open=&limit=: newest start first, at most 5000 rows
// (200 without a limit).
Checked<Response> list_events(const server::AppState& state, const Request& request);
// POST /api/events/ack: the open, unacknowledged outages of the body's devices
// (all of them without a list), in one transaction; {"acknowledged":n}.
Checked<Response> acknowledge_all_events(const server::AppState& state, const Request& request);
// POST /api/events/{id}/ack: that outage, open or closed, again or not; 204.
Checked<Response> acknowledge_event(const server::AppState& state, const Request& request);
// POST /api/events/{id}/unack: back to not acknowledged; 204.
Checked<Response> unacknowledge_event(const server::AppState& state, const Request& request);

void add_event_routes(Router& routes, const server::AppState& state);

}  // namespace pelmod::api
