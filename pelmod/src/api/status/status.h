#pragma once

#include "engine/handle.h"
#include "frame/http.h"

namespace pelmod::api {

// GET /api/status (and HEAD): {"version", "uptime_s", "devices", "cpu_seconds",
// "rss_bytes", "counters"} in that order: whole seconds since the engine
// started, the entries of its last published snapshot, the process's CPU time
// and resident memory (0 when they cannot be read), and the fourteen engine
// counters, each read on its own. Reads no store and cannot fail.
Response get_status(const pelmo_core::engine::EngineHandle& engine);

}  // namespace pelmod::api
