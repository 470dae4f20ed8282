#pragma once

#include <cstdint>
#include <optional>

#include "engine/clock.h"
#include "engine/ping_state.h"
#include "engine/snmp_side.h"
#include "series/series_file.h"
#include "store/records.h"

namespace pelmo_core::engine {

// The engine's record of one device (the value of its device table).
struct DeviceEntry {
  store::Device device;                  // as last upserted
  std::optional<series::SeriesFile> series;  // none without tiers or when it could not be opened
  std::optional<float> phase;            // place in the ping sweep, in [0, 0.99999]
  std::optional<Duration> last_rtt;      // of the last successful echo since the last reset
  SnmpTrack snmp;
  std::uint64_t sent = 0;                // echoes handed to a worker
  std::uint64_t received = 0;            // results with outcome Ok
  std::uint64_t history = 0;             // one bit per result, newest in bit 0; 1 = failure
  std::uint8_t history_len = 0;          // results seen, saturating at 255
  std::uint32_t fails = 0;               // consecutive failures
  std::uint32_t oks = 0;                 // consecutive successes
  WallTime since;                        // last state change or reset
  PingState state = PingState::Unknown;
  // Counts upserts and phase changes of the device; a timer carrying an older
  // value is stale. The count goes on when the id is removed and added again,
  // so that no timer of the earlier device acts on the later one.
  std::uint32_t generation = 0;
  // The generation the device was added with: tells its echoes from those of
  // an earlier device under the same id.
  std::uint32_t born = 0;
};

// One of the 65536 in-flight slots, indexed by the echo's sequence number.
struct InFlightSlot {
  Instant sent_at;
  std::uint32_t device_id = 0;
  std::uint32_t uses = 0;  // successful sends through this slot; its PingTimeout carries it
  std::uint32_t born = 0;  // the device's DeviceEntry::born when the echo was sent
  bool in_flight = false;
};

}  // namespace pelmo_core::engine
