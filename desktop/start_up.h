#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "remote.h"

namespace pelmo_desktop {

// What start-up decided before any window exists.
struct StartChoice {
  std::string page_address;  // what window "main" is to show
  bool local_running = false;  // this process runs the engine
};

// The ways start-up reaches a daemon, given so that tests can stand in for them.
struct StartSteps {
  std::function<std::expected<std::string, std::string>(const Remote&)> page_url;
  std::function<pelmo_core::Result<void>()> start_in_process;  // on 127.0.0.1:4178
};

// With a saved server, its page (or the connect page when its address cannot
// be built, logged as the error text alone); without one, the engine in this
// process and the local page, also when the engine did not start (another
// daemon may answer there). Logs each outcome.
StartChoice choose_start(const Remote& saved, const StartSteps& steps);

// The data folder for the desktop, or why there is none: a folder under the
// system's temporary folder is not used for the desktop's settings and keys.
std::expected<std::filesystem::path, std::string> desktop_data_dir();

}  // namespace pelmo_desktop
