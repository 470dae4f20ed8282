#pragma once

// The readiness tokens of the engine's poller, and the index of each family's
// SNMP socket.

#include <cstddef>
#include <cstdint>

namespace pelmo_core::engine {

enum : std::uint64_t {
  kTokenProbeV4 = 0,  // registered only when replies are not drained before each wait
  kTokenProbeV6 = 1,
  kTokenSnmpV4 = 2,  // SNMP UDP socket, IPv4, readable
  kTokenSnmpV6 = 3,  // SNMP UDP socket, IPv6, readable
  kTokenWake = 4,    // commands and ICMP replies
};

inline constexpr std::size_t kSnmpV4 = 0;
inline constexpr std::size_t kSnmpV6 = 1;

}  // namespace pelmo_core::engine
