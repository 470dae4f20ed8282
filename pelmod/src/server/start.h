#pragma once

#include "base/error.h"
#include "state/app_state.h"
#include "state/options.h"

namespace pelmod::server {

// Turns the options into a running daemon: creates the data folder and takes
// its lock (a second daemon on the folder is refused), opens "pelmo.sqlite",
// starts the engine and the event thread "pelmo-events", loads or makes the
// TLS certificate when a TLS address is set, decides whether
// accounts are required, opens the vault and the host key, builds the access
// state and applies the stored configuration to the engine once. Threads it
// started keep running for the life of the process, also when a later step
// fails. Errors carry the failed step's context word.
pelmo_core::Result<AppState> start(ServerOptions options);

}  // namespace pelmod::server
