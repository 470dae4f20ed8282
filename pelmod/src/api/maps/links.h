#pragma once

#include "frame/errors.h"
#include "frame/http.h"
#include "state/app_state.h"

// The link routes. A link joins two different items of one map, and no two
// links of a map join the same pair in either direction. Every write hands
// over to the change applier (maps changed).
namespace pelmod::api {

// GET /api/links: every link, by map, then id.
Checked<Response> list_links(const server::AppState& state, const Request& request);

// POST /api/maps/{id}/links: 201 with the new link. Checks, in order: 400 "a link
// joins two different items", 400 "item {} is not on map {}" (from, then to),
// 409 "these items are already linked".
Checked<Response> create_link(const server::AppState& state, const Request& request);

// PUT /api/maps/{id}/links/{link_id}: 204; 404 "no link {} on map {}".
Checked<Response> set_link_role(const server::AppState& state, const Request& request);

// DELETE /api/maps/{id}/links/{link_id}: 204; 404 "no link {} on map {}".
Checked<Response> delete_link(const server::AppState& state, const Request& request);

}  // namespace pelmod::api
