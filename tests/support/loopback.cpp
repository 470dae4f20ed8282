/*
 * Joins the IPv4 loopback address and `port`, with 0 passed through.
 */
#include "loopback.h"

namespace pelmo_test {

pelmo_core::net::SocketAddr loopback(std::uint16_t port) {
  return pelmo_core::net::SocketAddr{pelmo_core::net::IpAddr::v4(127, 0, 0, 1), port};
}

}  // namespace pelmo_test
