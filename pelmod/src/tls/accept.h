#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "host/accept_gate.h"
#include "base/ip.h"
#include "tls/handoff.h"

namespace pelmod::tls {

// The accept loop's limits; tests shorten them.
struct AcceptTimes {
  std::chrono::steady_clock::duration handshake_limit = std::chrono::seconds(10);
  std::chrono::steady_clock::duration retry_pause = std::chrono::milliseconds(100);  // after a failed accept
  // Connections in their handshake or waiting to be queued at once (each holds
  // tens of kilobytes of TLS state); more wait in the kernel's backlog.
  std::size_t handshake_slots = 256;
};

// Accepts TCP connections on `listener` for ever and starts a handshake task
// for each, detached and on a strand of its own, so that a slow client holds up
// no one. The kernel keeps a connection that has sent nothing yet out of the
// accept queue for about the handshake limit (TCP_DEFER_ACCEPT), at no cost of
// a descriptor or of memory here, so that silent clients never fill the slots
// while a real client's first bytes take it past them. Accepting waits for a
// free handshake slot, and for `gate` when there is one. A failed accept logs
// "TLS accept on {local}: {error}" and is retried after `times.retry_pause`.
// Never completes; spawn it detached.
boost::asio::awaitable<void> accept_loop(boost::asio::ip::tcp::acceptor listener, pelmo_core::net::SocketAddr local,
                                         std::shared_ptr<boost::asio::ssl::context> config,
                                         std::shared_ptr<HandoffQueue> queue, AcceptTimes times = {},
                                         std::shared_ptr<AcceptGate> gate = nullptr);

// Waits up to `first_bytes` for the client's first bytes (bytes already there
// pass at once), and only then makes the connection's TLS state; runs the
// server handshake on `stream` within `limit` (both counted from the task's
// start) and queues the connection when it succeeds, waiting for room without
// a limit. A time-out or failure is logged at debug level and closes the
// connection; a closed queue closes it silently. Must run on a strand.
boost::asio::awaitable<void> handshake_task(boost::asio::ip::tcp::socket stream, pelmo_core::net::SocketAddr client,
                                            std::shared_ptr<boost::asio::ssl::context> config,
                                            std::shared_ptr<HandoffQueue> queue,
                                            std::chrono::steady_clock::duration limit,
                                            std::chrono::steady_clock::duration first_bytes);

}  // namespace pelmod::tls
