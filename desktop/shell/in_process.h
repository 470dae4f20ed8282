#pragma once

#include "base/error.h"
#include "base/ip.h"
#include "state/app_state.h"

namespace pelmo_desktop {

// The address the in-process daemon serves on, and the page the window shows for it.
inline constexpr const char* kLocalApiAddress = "127.0.0.1:4178";
inline constexpr const char* kLocalPageAddress = "http://127.0.0.1:4178/";

// Starts the daemon inside this process on `address`: plain HTTP on loopback,
// no accounts, the desktop's four series tiers. Blocks until the daemon runs
// and its port has answered (or 50 tries 20 ms apart have passed, which is
// still success: the API may begin to listen later). Fails with the system's
// text when `address` cannot be bound (another daemon is there), with the
// daemon start's error, or with the system's text when the thread "pelmo-api"
// cannot be made. Logs nothing; the caller logs the outcome.
pelmo_core::Result<void> start_in_process(const pelmo_core::net::SocketAddr& address);

// The body of the thread "pelmo-api": serves `state` on a runtime of its own
// until serving fails, which it logs as "API stopped: {}". The process and the
// engine go on without it.
void api_thread_main(pelmod::server::AppState state);

}  // namespace pelmo_desktop
