#pragma once

#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include "tls/peer.h"

namespace pelmod::server {

// A connection the serve loop hands to the handler that took it over (see
// api::Response::take_over), as it stands after the request's head was read.
// The taker owns it from then on and starts its own task for it on `executor`.
struct UpgradedConnection {
  std::variant<boost::asio::ip::tcp::socket, boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> stream;
  boost::beast::http::request<boost::beast::http::empty_body> head;  // the request line and headers
  boost::beast::flat_buffer buffer;  // what the client sent after the head, not yet read
  tls::Peer peer;
  boost::asio::any_io_executor executor;  // the connection's strand
};

}  // namespace pelmod::server
