#pragma once

// The seam between the engine and SNMP polling. The engine owns the poller
// (snmp::poll::Poller), the two UDP sockets and the timers; what SNMP asks of
// the loop, the commands and the ping state machine passes through:
//   - SnmpTrack, the SNMP fields of a device entry;
//   - the engine's SNMP operations, members of Engine (engine/engine.h)
//     defined in engine/snmp_side.cpp: schedule_snmp_poll, start_snmp_poll,
//     cancel_snmp_poll (upsert and remove), send_snmp_request,
//     drain_snmp_socket, on_snmp_due, on_snmp_request_timeout and
//     apply_snmp_outcome.

#include <optional>

#include "engine/clock.h"
#include "snmp/results.h"

namespace pelmo_core::engine {

// The SNMP fields of a device entry.
struct SnmpTrack {
  std::optional<Instant> next_due;  // when the next SnmpDue fires; none while SNMP is off or paused
  bool held = false;                // a due poll waits for the device to come up
  snmp::PollHistory history;        // summary, last good report and when it was applied
};

}  // namespace pelmo_core::engine
