/*
 * Converts addresses between the core's form and Asio's through the system's socket address
 * structures.
 */
#include "host/endpoint.h"

#include <cstring>

namespace pelmod {

boost::asio::ip::tcp::endpoint to_endpoint(const pelmo_core::net::SocketAddr& addr) {
  // Has room for either address family; len tells how many of its bytes are copied.
  sockaddr_storage ss{};
  socklen_t len = pelmo_core::net::to_sockaddr(addr, ss);
  boost::asio::ip::tcp::endpoint out;
  std::memcpy(out.data(), &ss, len);
  out.resize(len);
  return out;
}

std::optional<pelmo_core::net::SocketAddr> from_endpoint(const boost::asio::ip::tcp::endpoint& endpoint) {
  return pelmo_core::net::from_sockaddr(endpoint.data(), static_cast<socklen_t>(endpoint.size()));
}

}  // namespace pelmod
