#pragma once

#include <cstddef>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

// A connection the serve loop handed over, plain or TLS, as one stream type
// for the WebSocket layer.
namespace pelmod::api {

class LiveSocket {
 public:
  using Plain = boost::asio::ip::tcp::socket;
  using Tls = boost::asio::ssl::stream<Plain>;
  using executor_type = boost::asio::any_io_executor;

  LiveSocket(std::variant<Plain, Tls> stream, executor_type executor)
      : stream_(std::move(stream)), executor_(std::move(executor)) {}

  executor_type get_executor() const { return executor_; }

  // While set, writes complete at once without sending anything: the
  // opening handshake's answer is written by the upgrade itself, not by the
  // WebSocket layer.
  void discard_writes(bool discard) { discard_writes_ = discard; }

  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    std::visit([&](auto& s) { s.async_read_some(buffers, std::forward<Handler>(handler)); }, stream_);
  }

  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    if (discard_writes_) {
      boost::asio::post(executor_, boost::asio::append(std::forward<Handler>(handler), boost::system::error_code{},
                                                       boost::asio::buffer_size(buffers)));
      return;
    }
    std::visit([&](auto& s) { s.async_write_some(buffers, std::forward<Handler>(handler)); }, stream_);
  }

  std::variant<Plain, Tls>& stream() { return stream_; }
  // The TCP socket under either form.
  Plain& socket() { return std::visit(Lowest{}, stream_); }

 private:
  struct Lowest {
    Plain& operator()(Plain& s) const { return s; }
    Plain& operator()(Tls& s) const { return s.next_layer(); }
  };

  std::variant<Plain, Tls> stream_;
  executor_type executor_;
  bool discard_writes_ = false;
};

// The WebSocket layer's ways to end the connection, as for the stream inside.
void teardown(boost::beast::role_type role, LiveSocket& socket, boost::system::error_code& ec);
void beast_close_socket(LiveSocket& socket);

template <class Handler>
void async_teardown(boost::beast::role_type role, LiveSocket& socket, Handler&& handler) {
  std::visit(
      [&](auto& s) {
        using boost::beast::async_teardown;
        using boost::beast::websocket::async_teardown;
        async_teardown(role, s, std::forward<Handler>(handler));
      },
      socket.stream());
}

}  // namespace pelmod::api
