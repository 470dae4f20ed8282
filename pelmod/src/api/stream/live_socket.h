#pragma once

#include <cstddef>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

// A connection the serve loop handed over, plain or TLS, as one stream type
// for the live stream.
namespace pelmod::api {

class LiveSocket {
 public:
  using Plain = boost::asio::ip::tcp::socket;
  using Tls = boost::asio::ssl::stream<Plain>;
  using executor_type = boost::asio::any_io_executor;

  LiveSocket(std::variant<Plain, Tls> stream, executor_type executor)
      : stream_(std::move(stream)), executor_(std::move(executor)) {}

  executor_type get_executor() const { return executor_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          std::visit([&](auto& s) { s.async_read_some(b, std::move(handler)); }, stream_);
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          std::visit([&](auto& s) { s.async_write_some(b, std::move(handler)); }, stream_);
        },
        token, buffers);
  }

  bool is_tls() const { return std::holds_alternative<Tls>(stream_); }

  // The TCP socket under either form.
  Plain& socket() { return std::visit(Lowest{}, stream_); }

  // Ends the connection at once; reads and writes under way fail.
  void close();
  // The same, and what the kernel still holds for the client is dropped
  // rather than delivered: the client sees the connection reset.
  void abort();

 private:
  struct Lowest {
    Plain& operator()(Plain& s) const { return s; }
    Plain& operator()(Tls& s) const { return s.next_layer(); }
  };

  std::variant<Plain, Tls> stream_;
  executor_type executor_;
};

}  // namespace pelmod::api
