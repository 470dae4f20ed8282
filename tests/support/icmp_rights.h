#pragma once

#include <optional>
#include <string>

namespace pelmo_test {

// Why this process cannot send ICMPv4 echo (no datagram ICMP socket for its
// group and no raw socket), or none when it can. Asked once a process; tests
// that need real pings skip with this reason.
std::optional<std::string> icmp_unavailable();

// Why this process cannot open raw ICMP and ICMPv6 sockets, or none when it
// can: what a prober in a new network namespace needs, where datagram ICMP
// sockets are closed to every group. Asked once a process.
std::optional<std::string> raw_icmp_unavailable();

}  // namespace pelmo_test
