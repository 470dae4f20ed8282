#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.h"
#include "base/ip.h"

namespace pelmod {

// A TCP listener, close-on-exec, bound to `bind` (address reuse on, the system's longest
// backlog) and listening, on `executor`. Fails with "bind {}" (the address)
// caused by the system's error.
pelmo_core::Result<boost::asio::ip::tcp::acceptor> listen_tcp(const boost::asio::any_io_executor& executor,
                                                               const pelmo_core::net::SocketAddr& bind);

}  // namespace pelmod
