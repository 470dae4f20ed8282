#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/status.h"

// What a live stream tells its client of the engine's status snapshot: each
// device's entry when it changed by its fingerprint, and the devices that went
// away. Pure: the session supplies the snapshot and the clock.
namespace pelmod::api {

// The fields of a device's status whose change resends it. RTT and loss count
// in tenths, so a change within the rounding sends nothing.
struct StatusFingerprint {
  std::uint8_t state = 0;
  std::uint64_t since = 0;
  std::int64_t rtt_tenths = -1;  // -1 without a round trip
  std::int32_t loss_tenths = 0;
  std::uint64_t received = 0;
  std::uint32_t misses = 0;
  std::uint64_t snmp_polled_at = 0;  // 0 without a summary or a poll time
  bool snmp_failing = false;
  bool paused = false;

  bool operator==(const StatusFingerprint&) const = default;
};

StatusFingerprint fingerprint(const pelmo_core::engine::DeviceStatus& status);

// What one status tick found to send.
struct StatusChanges {
  std::vector<const pelmo_core::engine::DeviceStatus*> devices;  // into the snapshot, in its order
  std::vector<std::uint32_t> removed;

  bool empty() const { return devices.empty() && removed.empty(); }
};

// What a client who was told `told` must hear of `now` (both sorted by id):
// every device of `now` when `all`, else those whose fingerprint differs or
// that `told` lacks; and the ids of `told` that `now` lacks, ascending.
StatusChanges status_changes(const std::vector<pelmo_core::engine::DeviceStatus>& told,
                             const std::vector<pelmo_core::engine::DeviceStatus>& now, bool all);

// {"devices":[…],"full":…,"now":…,"removed":[…],"type":"status"}, every
// object's keys in ascending byte order.
std::string status_message(const StatusChanges& changes, bool full, std::uint64_t now);

// The status message that brings a client who knows `told` (none: nothing
// yet, so a full message) to `now`, written at Unix time `unix_now`; none when
// nothing changed since `told`.
std::optional<std::string> status_update(const std::vector<pelmo_core::engine::DeviceStatus>* told,
                                         const std::vector<pelmo_core::engine::DeviceStatus>& now,
                                         std::uint64_t unix_now);

}  // namespace pelmod::api
