#pragma once

#include <optional>
#include <vector>

#include "store/inputs.h"
#include "store/records.h"
#include "store/sqlite.h"

namespace pelmo_core::store {

// Devices and maps. Every function takes the connection while the caller holds
// the store mutex.

// Ascending id.
StoreResult<std::vector<Device>> list_devices(Connection& connection);
StoreResult<std::optional<Device>> get_device(Connection& connection, Id32 id);
// Whether a device has that id; reads none of its columns, so a damaged row still counts.
StoreResult<bool> has_device(Connection& connection, Id32 id);
// Stores the address trimmed and in canonical text, stamped with the creation
// time; the device as built from the input and the new id. An address that
// does not parse is the Address variant with the input as given, and nothing
// is written.
StoreResult<Device> insert_device(Connection& connection, const DeviceInput& input);
// Overwrites every field (parent and position cleared when absent) except
// source_id and paused, which stay as stored when absent; the device as read
// back, or none when no device has that id.
StoreResult<std::optional<Device>> update_device(Connection& connection, Id32 id, const DeviceInput& input);
StoreResult<bool> set_device_paused(Connection& connection, Id32 id, bool paused);
// Deletes the device with its items on every map, the links that touch them
// and its device-scoped credentials, and ends its open outages now; all or
// nothing. Its outages, children and maps that start at one of its items stay.
// False when no device had that id.
StoreResult<bool> delete_device(Connection& connection, Id32 id);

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
