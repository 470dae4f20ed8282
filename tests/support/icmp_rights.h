#pragma once

#include <optional>
#include <string>

#include "state/app_state.h"

namespace pelmo_test {

// Why this process cannot send ICMPv4 echo (no datagram ICMP socket for its
// group and no raw socket), or none when it can. Tests that need real pings
// skip with this reason.
std::optional<std::string> icmp_unavailable();

// Whether the running engine has sent echoes and every one of them failed to
// go out: what a process without ICMP rights sees once its engine runs.
bool icmp_unusable(const pelmod::server::AppState& state);

}  // namespace pelmo_test
