#pragma once

#include <cstdint>

#include "base/ip.h"

namespace pelmod::tls {

// What both API listeners attach to every request of a connection: the
// client's socket address as the TCP accept reported it (for TLS, the TCP peer).
struct Peer {
  // Whose program holds the client's end, for a client on this computer.
  enum class User : std::uint8_t {
    Unchecked,  // not a loopback client, or a request that never crossed a socket
    Own,        // the user this daemon runs as
    Other,      // another user, or an owner the kernel could not tell
  };

  pelmo_core::net::SocketAddr addr;
  User user = User::Unchecked;
};

}  // namespace pelmod::tls
