#include "tls/serve_tunnel.h"

#include <fcntl.h>

#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "tls/tunnel.h"

namespace pelmod::tls {
namespace {

namespace asio = boost::asio;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

asio::awaitable<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

asio::awaitable<void> serve_tunnel(asio::ip::tcp::acceptor listener, std::string host, std::uint16_t port,
                                   Fingerprint pin, asio::any_io_executor connections, TunnelTimes times) {
  // Cancellation is checked by this loop itself, so that it ends in order.
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto shared_host = std::make_shared<const std::string>(std::move(host));
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    auto [ec, local] = co_await listener.async_accept(connections, kAwait);
    if (co_await cancelled()) co_return;
    if (ec) {
      pelmo_core::log::get("pelmod::tls").warn("tunnel accept: {}", ec.message());
      pause.expires_at(std::chrono::steady_clock::now() + times.retry_pause);
      co_await pause.async_wait(kAwait);
      if (co_await cancelled()) co_return;
      continue;
    }
    // Asio accepts without close-on-exec; programs the desktop starts must not inherit it.
    ::fcntl(local.native_handle(), F_SETFD, FD_CLOEXEC);
    asio::co_spawn(asio::make_strand(connections),
                   tunnel_connection(std::move(local), shared_host, port, pin, times.client), asio::detached);
  }
}

}  // namespace pelmod::tls
