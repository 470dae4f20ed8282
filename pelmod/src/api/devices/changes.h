#pragma once

#include "frame/errors.h"
#include "frame/http.h"
#include "state/app_state.h"

namespace pelmod::api {

// POST /api/devices: stores the device and, with a placement, its item on that
// map and the link from `link_to`, all in one transaction; 201 with the device's
// entries, then "item" and "link" where they were made. Checks, in order: the
// body, a name that is not blank (400 "name is required"), the map (404 "no map
// {}"), the link's item on it (400 "item {} is not on map {}"), the address.
Checked<Response> create_device(const server::AppState& state, const Request& request);

// PUT /api/devices/{id}: replaces the device's settings (source_id and paused
// kept when absent); 200 with the device as stored, or 404 "no device {}".
Checked<Response> update_device(const server::AppState& state, const Request& request);

// DELETE /api/devices/{id}: the device with its items, their links and its
// saved accounts, all or nothing; 204, or 404 "no device {}".
Checked<Response> delete_device(const server::AppState& state, const Request& request);

}  // namespace pelmod::api
