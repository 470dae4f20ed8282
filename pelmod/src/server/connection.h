#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "api/service.h"
#include "tls/peer.h"

namespace pelmod::server {

// Serves HTTP/1.1 on one connection until either side closes it: each request
// goes to `service` with `peer`, answers are written in order, connections
// stay open between requests unless a side asks to close. A connection whose
// first bytes are the HTTP/2 preface is closed without an answer. A head not
// complete within a minute of waiting, or a body or answer that takes longer
// than a minute to move, closes the connection. Must run on a strand of its
// own; never throws.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket, tls::Peer peer,
                                              std::shared_ptr<const api::Service> service);
boost::asio::awaitable<void> serve_connection(boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream,
                                              tls::Peer peer, std::shared_ptr<const api::Service> service);

}  // namespace pelmod::server
