#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/records.h"
#include "store/sqlite.h"

namespace pelmo_core::store {

// Outages of devices and the key-value settings. Every function here takes the
// connection while the caller holds the store mutex.

// The id of the device's open outage; a new one starting at `started_at` when
// it has none.
StoreResult<std::int64_t> open_outage(Connection& connection, Id32 device_id, Time started_at);

// Ends the device's open outage at `ended_at`; its id, or nothing when the
// device had none open. Only one row is closed.
StoreResult<std::optional<std::int64_t>> close_outage(Connection& connection, Id32 device_id, Time ended_at);

// At most `limit` outages, newest start first (the higher id first on equal
// starts): only open ones when `open_only`; with `since`, closed ones that
// ended before it are left out, open ones always qualify.
StoreResult<std::vector<Event>> list_events(Connection& connection, bool open_only, std::optional<Time> since,
                                            Id32 limit);

// Marks one outage acknowledged at `at` with `note` (again overwrites both);
// false when no outage has that id.
StoreResult<bool> acknowledge_event(Connection& connection, std::int64_t id, std::string_view note, Time at);

// Acknowledges the open, unacknowledged outages of the listed devices, or of
// every device without a list; the number acknowledged. All or nothing: a
// failure part-way leaves every outage as it was.
StoreResult<std::uint64_t> acknowledge_open_events(Connection& connection,
                                                   const std::optional<std::vector<Id32>>& device_ids,
                                                   std::string_view note, Time at);

// Takes one outage's acknowledgement back (also one never acknowledged);
// false when no outage has that id.
StoreResult<bool> unacknowledge_event(Connection& connection, std::int64_t id);

StoreResult<std::optional<std::string>> get_setting(Connection& connection, std::string_view key);
// Inserts the pair or replaces the key's value.
StoreResult<void> put_setting(Connection& connection, std::string_view key, std::string_view value);
// False when the key was absent.
StoreResult<bool> delete_setting(Connection& connection, std::string_view key);

}  // namespace pelmo_core::store
