#pragma once

#include <expected>
#include <string>

#include "daemon_server.h"

namespace pelmo_bench {

// `count` devices written straight into the daemon's store in one transaction:
// "device-00000" ... at 10.x.y.z, two tags, a note, a map place, paused (in the
// engine's snapshot but never pinged). Empty on success, else the failed step.
std::string store_devices(pelmo_test::DaemonServer& daemon, int count);

// store_devices, the change applied, and the wait (at most 60 s) until the
// engine has reported every device: then the body of GET /api/devices, as a
// client sees it with every device paired with its status. Else why not.
std::expected<std::string, std::string> reported_device_list(pelmo_test::DaemonServer& daemon, int count);

}  // namespace pelmo_bench
