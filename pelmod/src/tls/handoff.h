#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "base/ip.h"

namespace pelmod::tls {

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// One connection whose server handshake has finished, with the client's address.
struct TlsConnection {
  TlsStream stream;
  pelmo_core::net::SocketAddr peer;
};

// The bounded queue that carries handshaken connections from the handshake
// tasks (any number of senders) to the serve loop (one receiver). Its slots are
// the only back-pressure between handshaking and serving. Thread-safe; share
// it by std::shared_ptr.
class HandoffQueue {
 public:
  static constexpr std::size_t kCapacity = 64;

  // `capacity` is at least 1.
  explicit HandoffQueue(std::size_t capacity = kCapacity);
  ~HandoffQueue();
  HandoffQueue(const HandoffQueue&) = delete;
  HandoffQueue& operator=(const HandoffQueue&) = delete;

  // Queues `conn`, waiting without a time limit while the queue is full. False,
  // and `conn` closed, once the queue is closed.
  boost::asio::awaitable<bool> send(TlsConnection conn);

  // The oldest queued connection, waiting while there is none. Nothing when the
  // wait is cancelled (the operation supports Asio's per-operation cancellation)
  // or the queue is closed.
  boost::asio::awaitable<std::optional<TlsConnection>> receive();

  // The receiver is gone: closes every queued connection and every connection
  // that a sender is waiting to queue (those sends return false); later sends
  // return false at once.
  void close();

  std::size_t queued() const;
  std::size_t waiting_senders() const;

  struct State;  // defined in the source, where the runtime's shutdown hook uses it too

 private:
  std::shared_ptr<State> state_;  // shared with the cancellation hooks of waiting receivers
};

}  // namespace pelmod::tls
