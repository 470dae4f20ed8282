#pragma once

#include <cstdint>
#include <optional>

#include "engine/clock.h"
#include "settings/settings.h"

namespace pelmo_core::engine {

// The floors the engine applies to a device's settings.
Duration ping_interval(const settings::PingSettings& ping);  // max(interval_ms, 100) ms
// max(timeout_ms, 100) ms, and at most 60 s: the wait for an echo is bounded
// whatever the stored setting says, so that the echoes one device has in
// flight are bounded too.
Duration ping_timeout(const settings::PingSettings& ping);
Duration snmp_period(const settings::SnmpSettings& snmp);    // max(interval_s, 5) s

// The next firing of a periodic timer that was due at `deadline` and fired at
// `now`: one period later, or, when that is not after `now`, the first point
// of the same grid after `now`: missed periods are skipped and the phase kept.
Instant rearm(Instant deadline, Instant now, Duration period);

// The first ping of a device without a phase: `now` plus the SplitMix64
// fraction of its id times the interval, so devices spread over the interval.
Instant spread_ping(Instant now, std::uint32_t device_id, Duration interval);

// The next point after `now` of the grid start + (k + phase) × interval.
Instant next_on_grid(Instant start, Instant now, Duration interval, float phase);

// The first SNMP poll of a newly scheduled device: `now` plus min(period, 60 s)
// times the SplitMix64 fraction of (device id × 7919, in 32 bits).
Instant spread_snmp(Instant now, std::uint32_t device_id, Duration period);

// A phase as the engine keeps it: clamped to [0, 0.99999].
float clamp_phase(float phase);

// How long one turn of the loop waits on its poller: until the earliest timer
// (at once when it is past), at most `max_wait` and at most one second; one
// second without timers.
Duration loop_wait(std::optional<Instant> earliest, Instant now, Duration max_wait);

}  // namespace pelmo_core::engine
