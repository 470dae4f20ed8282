#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/fd.h"
#include "tls/fingerprint.h"
#include "tls/serve_tunnel.h"

namespace pelmo_desktop {

// The local end of an https server: a plain-HTTP listener on 127.0.0.1 whose
// every connection is carried over TLS to the server, and only to a server
// whose certificate has the pinned fingerprint. One tunnel at a time.

// 41000 + (64-bit FNV-1a of the address's bytes) mod 1000.
std::uint16_t preferred_tunnel_port(std::string_view address);

// The port of the tunnel for `address` and `pin` (the key is both texts as
// given), opening it when the running one has another key (which is stopped)
// or there is none. The listener takes the preferred port, else one the system
// picks. Logs "tunnel 127.0.0.1:{port} -> {address}" for a new tunnel. Errors:
// "{address} is not an https:// address", "the trusted fingerprint is not
// valid", "local tunnel: {system's text}". When a tunnel's accept task ends by
// itself, its slot is emptied, so the next call opens a new one.
std::expected<std::uint16_t, std::string> start_tunnel(std::string_view address, std::string_view pin);

// The accept task of one tunnel: takes over the bound, non-blocking listener
// (closed whatever happens) and serves it with
// tls::serve_tunnel on the shell's runtime. When the listener cannot be taken
// over it logs "local tunnel: {system's text}" and ends.
boost::asio::awaitable<void> tunnel_accept_loop(pelmo_core::Fd listener, std::string host, std::uint16_t port,
                                                pelmod::tls::Fingerprint pin, pelmod::tls::TunnelTimes times = {});

}  // namespace pelmo_desktop
