#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "host/accept_gate.h"
#include "frame/service.h"
#include "tls/peer.h"

namespace pelmod::server {

// The serving's own limits; tests shorten them.
struct HttpLimits {
  std::size_t header_bytes = 64 * 1024;
  std::chrono::steady_clock::duration idle = std::chrono::seconds(60);      // waiting for a request's head
  std::chrono::steady_clock::duration transfer = std::chrono::seconds(60);  // reading a body, writing an answer
  std::chrono::steady_clock::duration linger = std::chrono::seconds(2);     // draining before the close
  std::size_t linger_bytes = 8 * 1024 * 1024;
};

// What every connection of one serve shares.
struct ConnectionSetup {
  std::shared_ptr<const api::Service> service;
  HttpLimits limits;
  std::shared_ptr<AcceptGate> gate;  // may close a connection that waits for a request; may be null
};

// Serves HTTP/1.1 on one connection until either side closes it: each request
// goes to the service with `peer`, answers are written in order, connections
// stay open between requests unless a side asks to close. A connection whose
// first bytes are the HTTP/2 preface is closed without an answer, and one
// whose message framing is in doubt (a Transfer-Encoding that does not end in
// chunked, or that comes with a Content-Length or in HTTP/1.0) gets 400 and
// is closed. A head not complete within the idle limit, or a body or answer
// that takes longer than the transfer limit to move, closes the connection.
// A TLS connection ends with the TLS closure alert. What the connection read
// is overwritten once parsed (server/read_buffer.h), and a secret answer's
// body once written. Must run on a strand of its own; never throws.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket, tls::Peer peer,
                                              std::shared_ptr<const ConnectionSetup> setup);
boost::asio::awaitable<void> serve_connection(boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream,
                                              tls::Peer peer, std::shared_ptr<const ConnectionSetup> setup);

}  // namespace pelmod::server
