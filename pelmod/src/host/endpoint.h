#pragma once

#include <optional>

#include <boost/asio/ip/tcp.hpp>

#include "base/ip.h"

namespace pelmod {

// Conversions between the core's socket addresses and Asio's TCP endpoints.
boost::asio::ip::tcp::endpoint to_endpoint(const pelmo_core::net::SocketAddr& addr);
// Nothing for an endpoint that is neither IPv4 nor IPv6.
std::optional<pelmo_core::net::SocketAddr> from_endpoint(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace pelmod
