#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "tls/fingerprint.h"

namespace pelmod::tls {

// The pinned client's time limits; tests shorten them.
struct ClientTimes {
  std::chrono::steady_clock::duration connect = std::chrono::seconds(6);     // resolve and TCP connect
  std::chrono::steady_clock::duration handshake = std::chrono::seconds(10);  // from the handshake's start
};

// A client TLS connection over TCP. TLS runs over memory buffers, so that the
// sending side can be closed (closure alert, then TCP) while reading goes on.
// Not thread-safe: use it from one coroutine at a time, or from one reading
// and one writing coroutine that both run on executor().
class PinnedStream {
 public:
  struct Impl;
  explicit PinnedStream(std::unique_ptr<Impl> impl);
  PinnedStream(PinnedStream&&) noexcept;
  PinnedStream& operator=(PinnedStream&&) noexcept;
  ~PinnedStream();

  // Some decrypted bytes into `out` (not empty); 0 once the server's closure
  // alert has arrived. A TCP end without that alert is an error.
  boost::asio::awaitable<pelmo_core::Result<std::size_t>> read_some(std::span<std::uint8_t> out);
  // Encrypts and sends all of `data`.
  boost::asio::awaitable<pelmo_core::Result<void>> write_all(std::span<const std::uint8_t> data);
  // Sends the closure alert and shuts down the TCP sending side; reading goes on.
  boost::asio::awaitable<pelmo_core::Result<void>> shutdown_send();
  // Closes the TCP connection at once; pending operations fail.
  void close();

  // The strand of this connection.
  const boost::asio::any_io_executor& executor() const;

 private:
  std::unique_ptr<Impl> impl_;
};

struct PinnedConnection {
  PinnedStream stream;
  std::string fingerprint;  // fingerprint_text of the certificate the server presented
};

// Connects to `host` (a DNS name, or an IP address without brackets) and
// `port` and runs a TLS 1.3/1.2 handshake that trusts the server's certificate
// only by `pin` (any certificate without one). A fresh configuration per call,
// so no session is ever resumed and the certificate is checked every time.
// Failures: "{host} is not a valid host name"; "no answer from {host}:{port}
// within 6 seconds"; "connect to {host}:{port}" caused by the system error;
// "TLS with {host}:{port} timed out"; "{host}:{port} presented certificate
// {fingerprint}, not the one trusted for it ({error})" when a pin is given and
// the certificate that arrived is not the pinned one; else "TLS with
// {host}:{port}: {error}" ("tls handshake eof" when the server closes).
boost::asio::awaitable<pelmo_core::Result<PinnedConnection>> connect_pinned(std::string host, std::uint16_t port,
                                                                            std::optional<Fingerprint> pin,
                                                                            ClientTimes times = {});

// The fingerprint text of the certificate that `host`:`port` presents,
// whatever certificate it is; the connection is then closed in order.
boost::asio::awaitable<pelmo_core::Result<std::string>> fetch_certificate(std::string host, std::uint16_t port,
                                                                          ClientTimes times = {});

}  // namespace pelmod::tls
