#include "tls/accept.h"

#include <algorithm>
#include <exception>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include "host/await.h"
#include "host/endpoint.h"
#include "host/tcp_socket.h"
#include "tls/slots.h"
#include "base/log.h"
#include "tls/tls_log.h"

namespace pelmod::tls {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using pelmo_core::net::SocketAddr;

// The TLS layer's text for a failed handshake; a peer that closes gives "tls handshake eof".
std::string handshake_error_text(const boost::system::error_code& ec) {
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return "tls handshake eof";
  if (ec.category() == asio::error::get_ssl_category()) {
    if (ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
      return "tls handshake eof";
    }
    if (const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()))) return reason;
  }
  return ec.message();
}

// How long a connection the kernel handed over before its first bytes still
// gets for them. With deferral that happens once the client has been silent
// for about the whole limit, or when the kernel's queue of waiting
// connections overflowed into SYN cookies, where the bytes follow at once.
constexpr std::chrono::milliseconds kFirstBytesGrace{50};

// Asks the kernel to hold back connections that have sent nothing for about
// `limit` (whole seconds, at least one). False where it cannot.
bool defer_accept(tcp::acceptor& listener, std::chrono::steady_clock::duration limit) {
  auto seconds = std::chrono::ceil<std::chrono::seconds>(limit).count();
  int value = static_cast<int>(std::clamp<decltype(seconds)>(seconds, 1, 3600));
  return ::setsockopt(listener.native_handle(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &value, sizeof(value)) == 0;
}

// Whether bytes of the client wait to be read (false on an error, which the
// reads report).
bool has_bytes(const tcp::socket& stream) {
  boost::system::error_code ec;
  return stream.available(ec) > 0 && !ec;
}

}  // namespace

asio::awaitable<void> handshake_task(tcp::socket stream, SocketAddr client, std::shared_ptr<asio::ssl::context> config,
                                     std::shared_ptr<HandoffQueue> queue, std::chrono::steady_clock::duration limit,
                                     std::chrono::steady_clock::duration first_bytes) {
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + limit;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Until the client speaks, the connection costs its descriptor and this frame,
  // no TLS state. With the kernel's deferral its bytes are mostly here already.
  if (!has_bytes(stream)) {
    timer.expires_at(std::min(deadline, started + first_bytes));
    auto spoke = co_await (stream.async_wait(tcp::socket::wait_read, kAwait) || timer.async_wait(kAwait));
    // On threads kept busy past the grace, the timer and the bytes become ready
    // in the same pass and either may complete first: only a client that has
    // still sent nothing is dropped.
    if (spoke.index() == 1) {
      if (!has_bytes(stream)) {
        logger().debug("TLS handshake from {} timed out", to_string(client));
        co_return;
      }
    } else if (auto [ec] = std::get<0>(spoke); ec) {
      logger().debug("TLS handshake from {}: {}", to_string(client), handshake_error_text(ec));
      co_return;
    }
  }

  std::optional<TlsStream> tls;
  try {
    tls.emplace(std::move(stream), *config);
  } catch (const std::exception& e) {
    logger().debug("TLS handshake from {}: {}", to_string(client), e.what());
    co_return;
  }
  config.reset();  // the TLS state holds its own reference to the configuration

  timer.expires_at(deadline);
  auto outcome = co_await (tls->async_handshake(asio::ssl::stream_base::server, kAwait) || timer.async_wait(kAwait));
  if (outcome.index() == 1) {
    logger().debug("TLS handshake from {} timed out", to_string(client));
    co_return;
  }
  if (auto [ec] = std::get<0>(outcome); ec) {
    logger().debug("TLS handshake from {}: {}", to_string(client), handshake_error_text(ec));
    co_return;
  }
  // A named value: g++ 12 destroys some temporaries of a co_await expression twice.
  TlsConnection conn{std::move(*tls), client};
  co_await queue->send(std::move(conn));
}

asio::awaitable<void> accept_loop(tcp::acceptor listener, SocketAddr local, std::shared_ptr<asio::ssl::context> config,
                                  std::shared_ptr<HandoffQueue> queue, AcceptTimes times,
                                  std::shared_ptr<AcceptGate> gate) {
  asio::steady_timer pause(listener.get_executor());
  auto slots = std::make_shared<Slots>(listener.get_executor(), std::max<std::size_t>(times.handshake_slots, 1));
  // Without the kernel's deferral, an accepted connection waits its whole limit for its first bytes.
  const std::chrono::steady_clock::duration first_bytes =
      defer_accept(listener, times.handshake_limit) ? kFirstBytesGrace : times.handshake_limit;
  for (;;) {
    if (auto [slot_ec] = co_await slots->async_send(boost::system::error_code{}, kAwait); slot_ec) co_return;
    Slot slot(slots);
    if (gate && !co_await gate->admit()) co_return;
    asio::any_io_executor executor = listener.get_executor();
    auto [ec, stream] = co_await accept_tcp(listener, executor);
    if (ec) {
      logger().warn("TLS accept on {}: {}", to_string(local), ec.message());
      pause.expires_after(times.retry_pause);
      co_await pause.async_wait(kAwait);
      continue;
    }
    boost::system::error_code from_ec;
    auto from = stream.remote_endpoint(from_ec);
    auto client = from_ec ? std::nullopt : from_endpoint(from);
    if (!client) continue;
    asio::co_spawn(asio::make_strand(listener.get_executor()),
                   holding(std::move(slot), handshake_task(std::move(stream), *client, config, queue,
                                                           times.handshake_limit, first_bytes)),
                   asio::detached);
  }
}

}  // namespace pelmod::tls
