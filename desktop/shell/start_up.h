#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "client/remote.h"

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
  std::function<std::optional<std::uint32_t>()> local_listener_owner;  // the user listening there
};

// With a saved server, its page (or the connect page when its address cannot
// be built, logged as the error text alone); without one, the engine in this
// process and the local page, also when the engine did not start and this
// user's own program listens there (a daemon, another copy of the desktop),
// else the connect page (local_listener_is_own). Logs each outcome.
StartChoice choose_start(const Remote& saved, const StartSteps& steps);

// The data folder for the desktop, or why there is none: a folder under the
// system's temporary folder is not used for the desktop's settings and keys.
// An existing folder must be a folder of this user, and is made private (0700)
// when it is not (logged once as info); one of another user is refused.
std::expected<std::filesystem::path, std::string> desktop_data_dir();

// The check of desktop_data_dir on `dir`: `dir` itself when it is missing or
// usable, else why not.
std::expected<std::filesystem::path, std::string> claim_data_dir(const std::filesystem::path& dir);

}  // namespace pelmo_desktop
