#pragma once

#include <optional>
#include <vector>

#include "store/inputs.h"
#include "store/records.h"
#include "store/sqlite.h"

namespace pelmo_core::store {

// Map items and the links between them. Whole maps and devices take their items
// and links with them (devices_maps.h). Every function takes the connection
// while the caller holds the store mutex.

// One map's items, ascending id.
StoreResult<std::vector<MapItem>> list_map_items(Connection& connection, Id32 map_id);
// Every item, by map, then id.
StoreResult<std::vector<MapItem>> list_all_map_items(Connection& connection);
StoreResult<std::optional<MapItem>> get_map_item(Connection& connection, Id32 id);
// Writes the input unchanged (no clamping, no check that the map, device or
// submap exists); the item as built from the input and the new id.
StoreResult<MapItem> insert_map_item(Connection& connection, Id32 map_id, const MapItemInput& input);
// Applies the style's fields to the item (a label item's lines follow its new
// label) and writes all style fields back, clamped; the restyled item, or none
// when no item has that id.
StoreResult<std::optional<MapItem>> update_map_item_style(Connection& connection, Id32 id, const MapItemStyle& style);
// False when no item has that id.
StoreResult<bool> move_map_item(Connection& connection, Id32 id, double x, double y);

// The number of lines a label shows: its line feeds, plus one when text follows
// the last; 1 for an empty label, at most 9.
std::uint8_t label_lines(std::string_view label);

// One map's links, ascending id.
StoreResult<std::vector<Link>> list_links(Connection& connection, Id32 map_id);
// Every link, by map, then id.
StoreResult<std::vector<Link>> list_all_links(Connection& connection);
// No check that the items exist, lie on that map or differ.
StoreResult<Link> insert_link(Connection& connection, Id32 map_id, const LinkInput& input);
// False when no link has that id.
StoreResult<bool> set_link_backup(Connection& connection, Id32 id, bool backup);

}  // namespace pelmo_core::store
