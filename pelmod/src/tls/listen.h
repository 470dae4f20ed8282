#pragma once

#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include "base/error.h"
#include "base/ip.h"
#include "tls/accept.h"
#include "tls/handoff.h"
#include "tls/material.h"

namespace pelmod::tls {

// The TLS server configuration built from `material` (on copies of its chain
// and key): TLS 1.3 and 1.2 only; the AES-GCM and ChaCha20-Poly1305 suites
// with ECDHE; groups X25519, P-256, P-384; no client certificates, no ALPN,
// no renegotiation, no resumption (a TLS 1.2 ticket key would undo the
// forward secrecy); record buffers are released while a connection is idle.
// A refused chain or key fails under "TLS certificate".
pelmo_core::Result<std::shared_ptr<boost::asio::ssl::context>> server_config(const TlsMaterial& material);

// The serve loop's end of the TLS port: handshaken connections in the order
// their handshakes finished. Dropping it closes the hand-off queue, so that
// connections still waiting to be taken are closed.
class TlsListener {
 public:
  TlsListener(std::shared_ptr<HandoffQueue> queue, pelmo_core::net::SocketAddr local);
  TlsListener(TlsListener&&) noexcept = default;
  TlsListener& operator=(TlsListener&&) noexcept;
  ~TlsListener();

  // The next handshaken connection, waiting for one as long as it takes.
  // Nothing only when the wait is cancelled (Asio per-operation cancellation).
  boost::asio::awaitable<std::optional<TlsConnection>> accept();

  // The address the TLS port is bound to (its real port when 0 was asked for).
  const pelmo_core::net::SocketAddr& local_addr() const { return local_; }

 private:
  std::shared_ptr<HandoffQueue> queue_;
  pelmo_core::net::SocketAddr local_;
};

// Builds the server configuration from `material`, binds `bind`, and starts the
// accept loop detached on `executor`, which should be the runtime's own (not a
// strand), so that handshakes run in parallel. Fails with the configuration's
// error, "bind {bind}" caused by the system error, or the system error when
// the bound address cannot be read. Nothing is bound when the configuration is
// refused.
pelmo_core::Result<TlsListener> listen_on(const boost::asio::any_io_executor& executor,
                                          pelmo_core::net::SocketAddr bind, const TlsMaterial& material,
                                          AcceptTimes times = {}, std::shared_ptr<AcceptGate> gate = nullptr);

// The same on the calling coroutine's executor.
boost::asio::awaitable<pelmo_core::Result<TlsListener>> listen(pelmo_core::net::SocketAddr bind,
                                                               const TlsMaterial& material, AcceptTimes times = {},
                                                               std::shared_ptr<AcceptGate> gate = nullptr);

}  // namespace pelmod::tls
