#pragma once

#include <string>
#include <string_view>

#include "frame/errors.h"
#include "frame/helpers.h"
#include "frame/http.h"
#include "state/app_state.h"

// The map item routes: devices, group doors and labels on a map. Every write
// hands over to the change applier (maps changed).
namespace pelmod::api {

// A label as it is kept: its first 2000 characters, not trimmed.
std::string cut_label(std::string_view label);

// A colour is a palette name: at most 24 bytes of ASCII letters, digits and
// "-"; the empty text means none. Else 400 "a colour is a palette name such as
// blue or amber".
Checked<void> check_colour(std::string_view colour);

// GET /api/map-items: every item, by map, then id.
Checked<Response> list_map_items(const server::AppState& state, const Request& request);

// POST /api/maps/{id}/items: 201 with the new item. The colour is checked and the
// label cut as a restyle does. 404 "no map {}"; a door needs an existing submap
// other than the map itself: 400 "a group door needs submap_id", "a map cannot
// hold itself as a group", "no map {} to place as a group".
Checked<Response> create_map_item(const server::AppState& state, const Request& request);

// PUT /api/maps/{id}/items/{item_id}: the merged item (font_px clamped into 6 to
// 40, a label item's lines following its label); 404 "no item {} on map {}".
Checked<Response> update_map_item(const server::AppState& state, const Request& request);

// PUT /api/maps/{id}/items/{item_id}/position: 204, whichever map holds the
// item; 404 "no item {}".
Checked<Response> move_map_item(const server::AppState& state, const Request& request);

// DELETE /api/maps/{id}/items/{item_id}: the item and every link that touches
// it, all or nothing; 204, or 404 "no item {}".
Checked<Response> delete_map_item(const server::AppState& state, const Request& request);

}  // namespace pelmod::api
