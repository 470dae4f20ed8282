#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "http_client.h"
#include "base/ip.h"

namespace pelmo_test {

// A blocking WebSocket client (Beast's) on one plain connection to a loopback
// server. Reads wait at most the limit given; a read that times out stays
// pending, so the next read goes on with it.
class WsClient {
 public:
  struct Options {
    HeaderList headers;                 // added to the opening request
    std::optional<int> receive_buffer;  // SO_RCVBUF in bytes, set before connecting
  };

  // The stream at `target`, or the server's answer when it refused the handshake
  // (status 0 when the connection failed).
  static std::variant<WsClient, HttpAnswer> open(const pelmo_core::net::SocketAddr& to, std::string_view target,
                                                  const Options& options);
  static std::variant<WsClient, HttpAnswer> open(const pelmo_core::net::SocketAddr& to, std::string_view target) {
    return open(to, target, Options{});
  }

  WsClient(WsClient&&) noexcept;
  WsClient& operator=(WsClient&&) noexcept;
  ~WsClient();

  // The next message's text; none when nothing came within `limit` or the stream ended.
  std::optional<std::string> next(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Whether the stream has ended, and whether by the server's close frame.
  bool ended() const;
  bool closed_by_server() const;
  // The 101 answer's headers, in arrival order.
  const HeaderList& handshake_headers() const;

  bool send_text(std::string_view text);
  // Sends a close frame; the server's reply is read by next().
  bool send_close();

  struct Impl;

 private:
  explicit WsClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The stream; none, and a failure of the test, when the handshake is refused.
std::optional<WsClient> open_stream(const pelmo_core::net::SocketAddr& to, std::string_view target = "/api/stream",
                                    const WsClient::Options& options = {});

}  // namespace pelmo_test
