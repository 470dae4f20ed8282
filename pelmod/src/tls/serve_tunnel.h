#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "tls/client.h"
#include "tls/fingerprint.h"

namespace pelmod::tls {

// Tunnelled connections alive at once: each costs two descriptors, and the web
// view keeps a few per server; beyond it new ones wait to be accepted.
inline constexpr std::size_t kTunnelConnections = 128;

struct TunnelTimes {
  std::chrono::steady_clock::duration retry_pause = std::chrono::milliseconds(100);  // after a failed accept
  ClientTimes client;
};

// The local tunnel's accept loop: accepts on `listener` for ever and starts,
// for each connection, a detached task running tunnel_connection to
// `host`:`port` pinned to `pin`, on `connections` (a strand of its own each),
// without waiting for it; at most kTunnelConnections at once. A connection
// from another user's program (or one whose owner the kernel cannot tell) is
// closed at once with a warning. A failed accept logs "tunnel accept: {error}"
// and is tried again `times.retry_pause` later, with no limit. Warnings keep
// to the tunnel's allowance (tunnel_log.h). The peer's address is neither
// logged nor kept. Ends only when its cancellation slot is emitted;
// the listener is closed then, while connection tasks already started go on.
boost::asio::awaitable<void> serve_tunnel(boost::asio::ip::tcp::acceptor listener, std::string host,
                                          std::uint16_t port, Fingerprint pin,
                                          boost::asio::any_io_executor connections, TunnelTimes times = {});

}  // namespace pelmod::tls
