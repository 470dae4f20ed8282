#pragma once

// The JSON form of a device's status entry, shared by the device answers
// (declared order, loss as f32) and the live status messages (key order, loss
// widened to f64).

#include <string_view>
#include <tuple>

#include "engine/ping_state.h"
#include "engine/status.h"
#include "json/bind.h"
#include "snmp/results_json.h"

namespace pelmo_core::json {

// "unknown", "up", "suspect" or "down".
template <>
struct Encoder<engine::PingState> {
  static void write(Writer& w, engine::PingState state) { w.string(engine::state_name(state)); }
};

template <>
struct Record<engine::DeviceStatus> {
  using S = engine::DeviceStatus;
  static constexpr std::string_view name = "DeviceStatus";
  static constexpr auto fields = std::tuple{
      required("id", &S::id),
      required("state", &S::state),
      required("state_age_s", &S::state_age_s),
      required("since", &S::since),
      required("last_rtt_ms", &S::last_rtt_ms),
      required("loss_pct", &S::loss_pct),
      required("sent", &S::sent),
      required("received", &S::received),
      required("consecutive_misses", &S::consecutive_misses),
      required("snmp", &S::snmp),
      required("paused", &S::paused)};
};

}  // namespace pelmo_core::json
