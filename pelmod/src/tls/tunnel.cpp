/*
 * Carries one accepted local connection over a pinned TLS connection. tunnel_connection connects
 * to the server first, then hands both ends to pump, which copies bytes both ways at once on the
 * TLS stream's strand. An orderly end in one direction is passed on while the other keeps running;
 * an error closes both ends.
 */
#include "tls/tunnel.h"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/log.h"
#include "host/await.h"
#include "tls/tunnel_log.h"

namespace pelmod::tls {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using boost::system::error_code;

constexpr std::size_t kCopyBuffer = 8192;

// Both directions of one tunnelled connection. They run on the TLS stream's
// strand, so the TLS state and the two sockets are never touched at once.
struct Pump {
  tcp::socket local;
  PinnedStream remote;

  // Any error ends both directions: closing both sockets fails the other's wait.
  void stop() {
    // May run several times for one connection, so close errors are ignored.
    error_code ignored;
    local.close(ignored);
    remote.close();
  }

  asio::awaitable<void> upstream() {
    std::array<std::uint8_t, kCopyBuffer> buf;
    for (;;) {
      auto [ec, n] = co_await local.async_read_some(asio::buffer(buf), kAwait);
      if (ec == asio::error::eof) {
        // The local program has finished sending but may still await the answer, so only the
        // sending side of the TLS stream is shut down.
        if (!co_await remote.shutdown_send()) stop();
        co_return;
      }
      // The next read starts only after this write is done, so the buffer can be reused and a slow
      // server slows the local sender.
      if (ec || !co_await remote.write_all(std::span(buf.data(), n))) {
        stop();
        co_return;
      }
    }
  }

  asio::awaitable<void> downstream() {
    std::array<std::uint8_t, kCopyBuffer> buf;
    for (;;) {
      auto n = co_await remote.read_some(buf);
      if (!n) {
        stop();
        co_return;
      }
      // Zero bytes mean the server has finished sending; the upstream direction may go on.
      if (*n == 0) {
        error_code ec;
        local.shutdown(tcp::socket::shutdown_send, ec);
        if (ec) stop();
        co_return;
      }
      auto [ec, written] = co_await asio::async_write(local, asio::buffer(buf.data(), *n), kAwait);
      if (ec) {
        stop();
        co_return;
      }
    }
  }
};

asio::awaitable<void> pump(tcp::socket local, PinnedStream remote) {
  Pump p{std::move(local), std::move(remote)};
  // Waits for both directions to end, since neither throws on an I/O error but calls stop instead.
  co_await (p.upstream() && p.downstream());
  p.stop();
}

}  // namespace

asio::awaitable<void> tunnel_connection(tcp::socket local, std::shared_ptr<const std::string> host,
                                        std::uint16_t port, Fingerprint pin, ClientTimes times) {
  auto conn = co_await connect_pinned(*host, port, pin, times);
  if (!conn) {
    warn_tunnel("tunnel to {}:{}: {}", *host, port, conn.error().to_string());
    error_code ignored;
    local.close(ignored);
    co_return;
  }
  error_code ignored;
  local.set_option(tcp::no_delay(true), ignored);
  // Taken before the stream is moved into pump in the next statement.
  auto strand = conn->stream.executor();
  // Waits for the pump to finish, so a slot held around this task stays taken for the connection's
  // whole life.
  co_await asio::co_spawn(strand, pump(std::move(local), std::move(conn->stream)), kAwait);
}

}  // namespace pelmod::tls
