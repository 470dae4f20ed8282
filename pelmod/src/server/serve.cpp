#include "server/serve.h"

#include <chrono>
#include <exception>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "host/accept_gate.h"
#include "host/await.h"
#include "host/endpoint.h"
#include "base/log.h"
#include "server/connection.h"
#include "host/socket_owner.h"
#include "host/tcp_listen.h"
#include "host/tcp_socket.h"
#include "state/server_log.h"
#include "tls/listen.h"

namespace pelmod::server {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using pelmo_core::Error;
using pelmo_core::Result;
using pelmo_core::net::to_string;

// A connection task that failed outside its own handling is logged, never rethrown into the runtime.
void log_task_end(const std::exception_ptr& failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    logger().error("connection task failed: {}", e.what());
  } catch (...) {
    logger().error("connection task failed");
  }
}

using Shared = std::shared_ptr<const ConnectionSetup>;

// The client of `socket`, and for a client on this computer whose program holds its end.
template <class Socket>
tls::Peer peer_of(const Socket& socket, const pelmo_core::net::SocketAddr& client) {
  tls::Peer peer{client};
  if (!client.ip.unmapped().is_loopback()) return peer;
  boost::system::error_code ec;
  auto local = socket.local_endpoint(ec);
  auto near = ec ? std::nullopt : from_endpoint(local);
  auto owner = near ? socket_owner(client, *near) : std::nullopt;
  peer.user = owner == own_user() ? tls::Peer::User::Own : tls::Peer::User::Other;
  return peer;
}

// Accept failures tied to one incoming connection are skipped at once; after
// any other the loop pauses a second. Ends (without an error) only when cancelled.
asio::awaitable<Result<void>> plain_loop(tcp::acceptor acceptor, Shared setup) {
  asio::steady_timer pause(acceptor.get_executor());
  for (;;) {
    if (!co_await setup->gate->admit()) co_return Result<void>{};
    // A named value: g++ 12 destroys some temporaries of a co_await expression twice.
    asio::any_io_executor strand = asio::make_strand(acceptor.get_executor());
    auto [ec, socket] = co_await accept_tcp(acceptor, strand);
    if (ec == asio::error::operation_aborted) co_return Result<void>{};
    if (ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
        ec == asio::error::connection_refused) {
      continue;
    }
    if (ec) {
      logger().warn("HTTP accept: {}", ec.message());
      pause.expires_after(std::chrono::seconds(1));
      auto [pause_ec] = co_await pause.async_wait(kAwait);
      if (pause_ec == asio::error::operation_aborted) co_return Result<void>{};
      continue;
    }
    boost::system::error_code peer_ec;
    auto remote = socket.remote_endpoint(peer_ec);
    auto peer = peer_ec ? std::nullopt : from_endpoint(remote);
    if (!peer) continue;
    auto executor = socket.get_executor();
    tls::Peer client = peer_of(socket, *peer);
    asio::co_spawn(executor, serve_connection(std::move(socket), client, setup), log_task_end);
  }
}

// The same serving over the TLS listener's handshaken connections, each on a
// strand of `io`.
asio::awaitable<Result<void>> tls_loop(tls::TlsListener listener, Shared setup, asio::any_io_executor io) {
  for (;;) {
    auto conn = co_await listener.accept();
    if (!conn) co_return Result<void>{};
    tls::Peer client = peer_of(conn->stream.next_layer(), conn->peer);
    asio::co_spawn(asio::make_strand(io), serve_connection(std::move(conn->stream), client, setup), log_task_end);
  }
}

pelmo_core::net::SocketAddr local_addr(const tcp::acceptor& acceptor, const pelmo_core::net::SocketAddr& fallback) {
  boost::system::error_code ec;
  auto local = acceptor.local_endpoint(ec);
  auto addr = ec ? std::nullopt : from_endpoint(local);
  return addr.value_or(fallback);
}

// g++ 12 takes the frame of this coroutine for a mismatched new/delete pair
// (a false report about Asio's frame allocator), so that check is off here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Runs on a strand; the listeners, handshakes and connections run on `io`, the
// runtime's own context, in parallel.
asio::awaitable<Result<void>> serve_all(asio::any_io_executor io, ServeSetup setup,
                                        std::function<void(const Listening&)> listening) {
  auto shared = std::make_shared<const ConnectionSetup>(
      ConnectionSetup{setup.service, setup.limits, std::make_shared<AcceptGate>(setup.descriptor_reserve)});
  auto acceptor = listen_tcp(io, setup.bind);
  if (!acceptor) co_return std::unexpected(acceptor.error());
  logger().info("API on http://{}", to_string(setup.bind));
  Listening bound{local_addr(*acceptor, setup.bind), std::nullopt};

  if (!setup.tls_bind || !setup.tls) {
    if (listening) listening(bound);
    auto ended = co_await plain_loop(std::move(*acceptor), shared);
    if (!ended) co_return std::unexpected(ended.error().context("serve"));
    co_return Result<void>{};
  }

  // Nothing is served before both listeners stand; a failure here closes the plain one unused.
  auto listener = tls::listen_on(io, *setup.tls_bind, *setup.tls, setup.accept, shared->gate);
  if (!listener) co_return std::unexpected(listener.error());
  logger().info("API on https://{}", to_string(*setup.tls_bind));
  bound.https = listener->local_addr();
  if (listening) listening(bound);
  // The first loop to end ends serving, and the other is cancelled, which
  // closes its listener. Only a stop asked for from outside ends both well: a
  // loop that ends on its own leaves half the API unserved.
  auto ended = co_await (plain_loop(std::move(*acceptor), shared) || tls_loop(std::move(*listener), shared, io));
  auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
  const bool plain = ended.index() == 0;
  Result<void> result = plain ? std::get<0>(std::move(ended)) : std::get<1>(std::move(ended));
  if (result && cancelled == asio::cancellation_type::none) {
    result = pelmo_core::fail(plain ? "the HTTP listener stopped while HTTPS was served"
                                    : "the HTTPS listener stopped while HTTP was served");
  }
  if (!result) co_return std::unexpected(result.error().context(plain ? "serve" : "serve TLS"));
  co_return Result<void>{};
}
#pragma GCC diagnostic pop

}  // namespace

void spawn_serve(ApiRuntime& runtime, ServeSetup setup, ServeHooks hooks) {
  auto ended = std::move(hooks.ended);
  // The loops, the `||` that ends one when the other ends, and the runtime's
  // stop all use the loops' cancellation slots, which are not thread-safe:
  // they take turns on one strand.
  asio::any_io_executor io = runtime.context().get_executor();
  asio::any_io_executor strand = asio::make_strand(io);
  asio::co_spawn(strand, serve_all(io, std::move(setup), std::move(hooks.listening)),
                 asio::bind_cancellation_slot(
                     runtime.stop_slot(strand),
                     [ended = std::move(ended), &runtime](std::exception_ptr failure, Result<void> result) {
                       runtime.task_ended();
                       if (failure) {
                         try {
                           std::rethrow_exception(failure);
                         } catch (const std::exception& e) {
                           result = pelmo_core::fail(Error("serve", Error(e.what())));
                         } catch (...) {
                           result = pelmo_core::fail("serve");
                         }
                       }
                       if (!result && ended) ended(result.error());
                     }));
}

}  // namespace pelmod::server
