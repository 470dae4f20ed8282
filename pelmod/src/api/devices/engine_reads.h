#pragma once

#include <cstdint>
#include <optional>

#include "engine/handle.h"
#include "frame/handler.h"
#include "series/read.h"
#include "snmp/results.h"
#include "state/app_state.h"

// What the engine holds of a device beyond its status: its round-trip series
// and its last SNMP report. Both may read a file or wait up to 2 s for the
// engine thread, so they run on the blocking pool and answer from there.
namespace pelmod::api {

// The most slots one series read takes.
inline constexpr std::uint64_t kSeriesReadCap = 20000;

// GET /api/devices/{id}/series?tier=0&limit=120: {"device_id","tier","step_s",
// "points":[{"t","rtt_ms","max_ms","loss_pct"}]}, or 404 "no series for device
// {} tier {}".
Handler device_series(const server::AppState& state);

// GET /api/devices/{id}/snmp: the last SNMP report without error, or 404 "no
// SNMP result for device {} yet".
Handler device_snmp(const server::AppState& state);

// The blocking halves: a limit of 0 reads one slot, one past the cap reads the cap.
std::optional<pelmo_core::series::SeriesRead> series_read_task(const pelmo_core::engine::EngineHandle& engine,
                                                               std::uint32_t device_id, std::uint8_t tier,
                                                               std::uint64_t limit);
std::optional<pelmo_core::snmp::SnmpReport> snmp_detail_task(const pelmo_core::engine::EngineHandle& engine,
                                                             std::uint32_t device_id);

}  // namespace pelmod::api
