#pragma once

#include <optional>
#include <vector>

#include "store/inputs.h"
#include "store/records.h"
#include "store/sqlite.h"

namespace pelmo_core::store {

// Devices and maps. Every function takes the connection while the caller holds
// the store mutex.

// By ascending sort_order, then name in byte order.
StoreResult<std::vector<Map>> list_maps(Connection& connection);
StoreResult<std::optional<Map>> get_map(Connection& connection, Id32 id);
// The map as built from the input and the new id (paused false when absent).
StoreResult<Map> insert_map(Connection& connection, const MapInput& input);
// Leaves source_id as stored (it is fixed at insert) and paused when absent;
// false when no map has that id.
StoreResult<bool> update_map(Connection& connection, Id32 id, const MapInput& input);
StoreResult<bool> set_map_paused(Connection& connection, Id32 id, bool paused);
// Deletes the map with its items and links, and leaves submap items on other
// maps that led into it without a target; all or nothing. The devices of its
// items stay. False when no map had that id.
StoreResult<bool> delete_map(Connection& connection, Id32 id);

}  // namespace pelmo_core::store
