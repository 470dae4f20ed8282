#include "tls/serve_tunnel.h"

#include <memory>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "host/await.h"
#include "host/endpoint.h"
#include "host/socket_owner.h"
#include "host/tcp_socket.h"
#include "tls/slots.h"
#include "tls/tunnel.h"
#include "tls/tunnel_log.h"

namespace pelmod::tls {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
asio::awaitable<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// The user whose program holds the client's end of `socket`, a connection
// from this computer; nothing when the kernel cannot tell.
std::optional<std::uint32_t> client_owner(const tcp::socket& socket) {
  boost::system::error_code near_ec;
  boost::system::error_code far_ec;
  auto near = from_endpoint(socket.local_endpoint(near_ec));
  auto far = from_endpoint(socket.remote_endpoint(far_ec));
  if (near_ec || far_ec || !near || !far) return std::nullopt;
  return socket_owner(*far, *near);
}

}  // namespace

asio::awaitable<void> serve_tunnel(tcp::acceptor listener, std::string host, std::uint16_t port, Fingerprint pin,
                                   asio::any_io_executor connections, TunnelTimes times) {
  // Cancellation is checked by this loop itself, so that it ends in order.
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto shared_host = std::make_shared<const std::string>(std::move(host));
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor);
  auto slots = std::make_shared<Slots>(executor, kTunnelConnections);
  for (;;) {
    // While every slot is taken, further connections wait in the kernel's queue.
    auto [slot_ec] = co_await slots->async_send(boost::system::error_code{}, kAwait);
    if (slot_ec || co_await cancelled()) co_return;
    Slot slot(slots);
    auto [ec, local] = co_await accept_tcp(listener, connections);
    if (co_await cancelled()) co_return;
    if (ec) {
      warn_tunnel("tunnel accept: {}", ec.message());
      pause.expires_at(std::chrono::steady_clock::now() + times.retry_pause);
      co_await pause.async_wait(kAwait);
      if (co_await cancelled()) co_return;
      continue;
    }
    // The tunnel carries this user's credentials to the server: another
    // user's program is closed out at once, before it costs more than this.
    if (auto owner = client_owner(local); owner != own_user()) {
      if (owner) {
        warn_tunnel("tunnel refused a connection from user {}: it serves only this user's programs", *owner);
      } else {
        warn_tunnel("tunnel refused a connection whose owner the system cannot tell");
      }
      continue;
    }
    asio::co_spawn(asio::make_strand(connections),
                   holding(std::move(slot), tunnel_connection(std::move(local), shared_host, port, pin, times.client)),
                   asio::detached);
  }
}

}  // namespace pelmod::tls
