#pragma once

#include <string>

#include "daemon_server.h"

namespace pelmo_bench {

// `count` devices written straight into the daemon's store in one transaction:
// "device-00000" ... at 10.x.y.z, two tags, a note, a map place, paused (in the
// engine's snapshot but never pinged). Empty on success, else the failed step.
std::string store_devices(pelmo_test::DaemonServer& daemon, int count);

}  // namespace pelmo_bench
