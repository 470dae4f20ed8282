#pragma once

#include "api/answer_cache.h"
#include "frame/errors.h"
#include "frame/http.h"
#include "state/app_state.h"

// The map routes. Every write that changes the store hands over to the change
// applier (maps changed), which re-derives the sweep order and the engine's view.
namespace pelmod::api {

// GET /api/maps: every map in list order, each with "items", "devices" and
// "paused_effective" (paused itself or under a paused group) after its entries.
Checked<Response> list_maps(const server::AppState& state, const Request& request);

// POST /api/maps: 201 with the new map; 400 "name is required" for a blank name.
Checked<Response> create_map(const server::AppState& state, const Request& request);

// GET /api/maps/{id}: the map's entries, then "items", "links" and the cached
// sweep "order" ([] while the cache does not hold the map); 404 "no map {}".
// The answer is built once per state of the store and the sweep orders, and
// kept in `cache` for every request that comes while it holds.
Checked<Response> get_map(const server::AppState& state, AnswerCache& cache, const Request& request);

// PUT /api/maps/{id}: 204; source_id stays, paused stays when absent; 404 "no map {}".
Checked<Response> update_map(const server::AppState& state, const Request& request);

// DELETE /api/maps/{id}: the map with its items and links, all or nothing; doors
// of other maps into it lose their target. 204, or 404 "no map {}".
Checked<Response> delete_map(const server::AppState& state, const Request& request);

// PUT /api/maps/{id}/paused: 204, or 404 "no map {}". The devices' own flags stay;
// the applier holds the devices of an effectively paused map out of polling.
Checked<Response> set_map_paused(const server::AppState& state, const Request& request);

}  // namespace pelmod::api
