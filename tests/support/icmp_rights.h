#pragma once

#include <optional>
#include <string>

namespace pelmo_test {

// Why this process cannot send ICMPv4 echo (no datagram ICMP socket for its
// group and no raw socket), or none when it can. Tests that need real pings
// skip with this reason.
std::optional<std::string> icmp_unavailable();

}  // namespace pelmo_test
