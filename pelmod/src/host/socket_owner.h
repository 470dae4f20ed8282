#pragma once

#include <cstdint>
#include <optional>

#include "base/ip.h"

namespace pelmod {

// The user owning the TCP socket on this computer whose own address is `near`
// and whose peer is `far`: for a connection this process accepted at `far`
// from `near`, the client's socket. The kernel's socket table tells (socket
// diagnostics on Linux), for IPv4 and IPv6 alike. Nothing when no process
// holds such a socket open (it was closed, or it lives in another network
// namespace) or the table cannot be read: a socket a program let go of names
// no owner the kernel vouches for.
std::optional<std::uint32_t> socket_owner(const pelmo_core::net::SocketAddr& near,
                                          const pelmo_core::net::SocketAddr& far);

// The user owning the listening socket that a connection to `at` from this
// computer reaches (one bound to `at` itself, or to every address on its
// port). Nothing when none listens there or the table cannot be read.
std::optional<std::uint32_t> listener_owner(const pelmo_core::net::SocketAddr& at);

// The user this process acts as (its effective user).
std::uint32_t own_user();

}  // namespace pelmod
