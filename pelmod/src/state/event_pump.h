#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include "base/channel.h"
#include "engine/messages.h"
#include "state/app_state.h"
#include "state/broadcast.h"
#include "state/live_messages.h"

namespace pelmod::server {

using EventReceiver = std::shared_ptr<pelmo_core::Channel<pelmo_core::engine::EngineEvent>>;

// Samples are gathered over windows of at least this long.
inline constexpr std::chrono::milliseconds kProbeWindow{100};
// The longest wait for an event, which bounds how late a window's batch goes out.
inline constexpr std::chrono::milliseconds kPumpWait{50};

// Unix milliseconds of `at`, truncated; 0 before 1970.
std::int64_t unix_ms(pelmo_core::engine::WallTime at);

// A round trip in milliseconds with two decimals (half away from zero).
double rtt_ms(pelmo_core::engine::Duration rtt);

// What the pump does with each engine notification; the clocks are the
// caller's, so a test can drive it step by step. Not thread-safe: one pump, one thread.
class EventPump {
 public:
  EventPump(StoreHandle store, BroadcastSender events, std::chrono::steady_clock::time_point now);

  // State changes (outage rows, fault lines, "status_changed") and SNMP results
  // ("snmp_polled") are handled at once; probe samples are gathered. A device's
  // first settled state since the pump began decides an outage an earlier run
  // left open: down keeps it as the device's outage, up or unknown ends it,
  // suspect waits. No outage is opened for a device the store lacks.
  void handle(const pelmo_core::engine::EngineEvent& event, pelmo_core::engine::WallTime wall_now);

  // Sends the gathered samples as one "probes" message when a window has passed
  // since the last flush and there are any; without a subscribed receiver they
  // are dropped unbuilt.
  void maybe_flush(std::chrono::steady_clock::time_point now, pelmo_core::engine::WallTime wall_now);

 private:
  void state_changed(const pelmo_core::engine::event::StateChanged& change, pelmo_core::engine::WallTime wall_now);
  void snmp_polled(const pelmo_core::engine::event::SnmpPolled& polled);

  StoreHandle store_;
  BroadcastSender events_;
  std::vector<SentSample> sent_;
  std::vector<ResultSample> results_;
  std::chrono::steady_clock::time_point last_flush_;
  std::unordered_set<pelmo_core::store::Id32> settled_;  // devices with a settled state since the pump began
};

// Ends the open outages of `paused`, devices paused before they reported a
// state: the engine sends no change for them, so what an earlier run left
// open ends at `at`, with the same line as in the pump.
void end_outages_left_open(Store& store, std::span<const pelmo_core::store::Id32> paused, pelmo_core::store::Time at);

// The body of the thread "pelmo-events": handles every notification until the
// engine's channel is closed and empty (the last ones sent before the close
// included), then returns, dropping unsent samples.
void event_pump(EventReceiver events, StoreHandle store, BroadcastSender sender);

}  // namespace pelmod::server
