/*
 * Opens, configures, binds and listens as one chain sharing a single error code. Each step runs
 * only while that code is clear, so the first failure skips the rest and is the one reported as
 * the cause.
 */
#include "host/tcp_listen.h"

#include <fmt/format.h>

#include "host/endpoint.h"
#include "host/tcp_socket.h"

namespace pelmod {

pelmo_core::Result<boost::asio::ip::tcp::acceptor> listen_tcp(const boost::asio::any_io_executor& executor,
                                                               const pelmo_core::net::SocketAddr& bind) {
  using boost::asio::ip::tcp;
  tcp::acceptor acceptor(executor);
  tcp::endpoint endpoint = to_endpoint(bind);
  boost::system::error_code ec = open_tcp(acceptor, endpoint.protocol());
  // Set before bind, because address reuse is judged when the address is bound.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return pelmo_core::fail(pelmo_core::Error(fmt::format("bind {}", pelmo_core::net::to_string(bind)),
                                              pelmo_core::Error(ec.message())));
  }
  return acceptor;
}

}  // namespace pelmod
