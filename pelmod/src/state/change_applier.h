#pragma once

#include "base/error.h"
#include "state/app_state.h"

namespace pelmod::server {

// Brings the engine in step with the store: re-reads devices, maps, items and
// the sweep orders (taking the store lock itself, so the caller must not hold
// it), upserts every device whose record or effective pause differs from what
// the engine was last sent, removes every device no longer stored, sends the
// new ping phases, replaces the sweep-order cache and, when either flag is set,
// broadcasts "changed" with the two flags. A device it pauses that has reported
// no state (every paused device at the start) has its open outage ended here,
// since the engine reports no change for it. Never fails for the caller: failures
// are logged. Of two calls that overlap, the one whose store snapshot is older
// never overrides the newer one's commands or cache.
void apply_changes(const AppState& state, bool devices_changed, bool maps_changed);

// The daemon start's first application, the same work as apply_changes with
// both flags false; a store that cannot be read fails it with the store's error
// ("database lock" when its lock is poisoned) and nothing is applied.
pelmo_core::Result<void> apply_configuration(const AppState& state);

// Broadcasts {"type":"acks"} after outages were acknowledged or an
// acknowledgement withdrawn.
void announce_acks(const AppState& state);

}  // namespace pelmod::server
