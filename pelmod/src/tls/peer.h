#pragma once

#include "ip.h"

namespace pelmod::tls {

// What both API listeners attach to every request of a connection: the
// client's socket address as the TCP accept reported it (for TLS, the TCP peer).
struct Peer {
  pelmo_core::net::SocketAddr addr;
};

}  // namespace pelmod::tls
