#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "tls/client.h"
#include "tls/fingerprint.h"

namespace pelmod::tls {

// Carries one plain TCP connection `local` (accepted by the desktop's local
// tunnel listener) to `host`:`port` over a TLS connection pinned to `pin`.
// Copies both ways with an 8192-byte buffer each; when one side ends its
// sending, the other side's sending is shut down (for TLS: closure alert, then
// TCP) and the other direction goes on. Ends when both directions have ended
// or at the first error, closing both connections. A failed connect is logged
// as "tunnel to {host}:{port}: {error}" and closes `local`. Spawn it detached,
// one task per accepted connection.
boost::asio::awaitable<void> tunnel_connection(boost::asio::ip::tcp::socket local,
                                               std::shared_ptr<const std::string> host, std::uint16_t port,
                                               Fingerprint pin, ClientTimes times = {});

}  // namespace pelmod::tls
