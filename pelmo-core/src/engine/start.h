#pragma once

#include "engine/config.h"
#include "engine/handle.h"
#include "engine/messages.h"
#include "base/error.h"

namespace pelmo_core::engine {

// Builds the engine from `config` (its ICMP workers, SNMP sockets and series
// store) and runs it on the thread "pelmo-engine", which ends only after a
// Stop command. Events go to `events`. Fails with the set-up error or the
// reason the thread could not start.
Result<EngineHandle> start(EngineConfig config, EventSender events);

}  // namespace pelmo_core::engine
