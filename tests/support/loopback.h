#pragma once

#include <cstdint>

#include "base/ip.h"

namespace pelmo_test {

// 127.0.0.1:`port`, where the tests' daemons and peers listen.
pelmo_core::net::SocketAddr loopback(std::uint16_t port);

}  // namespace pelmo_test
