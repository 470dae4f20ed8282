#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "auth/principal.h"

namespace pelmod::access {

// What the daemon keeps of one launch ticket, under the ticket's digest. It
// holds no user name, role, account row or secret.
struct LaunchTicket {
  // The saved account the launch choice selected, if any.
  std::optional<std::int64_t> credential_id;
  // How the caller that asked for it was admitted, and its account.
  auth::Via via;
  std::optional<std::uint32_t> user_id;
  std::uint32_t device_id = 0;
  std::string purpose;  // "winbox" or "web"
  std::chrono::steady_clock::time_point expires;
};

}  // namespace pelmod::access
