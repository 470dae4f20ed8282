#include "server/serve.h"

#include <chrono>
#include <cstring>
#include <exception>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "log.h"
#include "server/connection.h"

namespace pelmod::server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using pelmo_core::Error;
using pelmo_core::Result;
using pelmo_core::net::to_string;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

tcp::endpoint to_endpoint(const pelmo_core::net::SocketAddr& addr) {
  sockaddr_storage storage{};
  socklen_t length = pelmo_core::net::to_sockaddr(addr, storage);
  tcp::endpoint out;
  std::memcpy(out.data(), &storage, length);
  out.resize(length);
  return out;
}

std::optional<pelmo_core::net::SocketAddr> from_endpoint(const tcp::endpoint& endpoint) {
  return pelmo_core::net::from_sockaddr(endpoint.data(), static_cast<socklen_t>(endpoint.size()));
}

spdlog::logger& logger() { return pelmo_core::log::get("pelmod::server"); }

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

// Accept failures tied to one incoming connection are skipped at once; after
// any other the loop pauses a second. Ends (without an error) only when cancelled.
asio::awaitable<Result<void>> plain_loop(tcp::acceptor acceptor, std::shared_ptr<const api::Service> service) {
  asio::steady_timer pause(acceptor.get_executor());
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()), kAwait);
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
    asio::co_spawn(executor, serve_connection(std::move(socket), tls::Peer{*peer}, service), log_task_end);
  }
}

Result<tcp::acceptor> bind_plain(const asio::any_io_executor& executor, const pelmo_core::net::SocketAddr& bind) {
  tcp::acceptor acceptor(executor);
  tcp::endpoint endpoint = to_endpoint(bind);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return pelmo_core::fail(Error(fmt::format("bind {}", to_string(bind)), Error(ec.message())));
  return acceptor;
}

pelmo_core::net::SocketAddr local_addr(const tcp::acceptor& acceptor, const pelmo_core::net::SocketAddr& fallback) {
  boost::system::error_code ec;
  auto local = acceptor.local_endpoint(ec);
  auto addr = ec ? std::nullopt : from_endpoint(local);
  return addr.value_or(fallback);
}

asio::awaitable<Result<void>> serve_all(ServeSetup setup, std::function<void(const Listening&)> listening) {
  auto executor = co_await asio::this_coro::executor;
  auto acceptor = bind_plain(executor, setup.bind);
  if (!acceptor) co_return std::unexpected(acceptor.error());
  logger().info("API on http://{}", to_string(setup.bind));
  Listening bound{local_addr(*acceptor, setup.bind), std::nullopt};

  if (listening) listening(bound);
  auto ended = co_await plain_loop(std::move(*acceptor), setup.service);
  if (!ended) co_return std::unexpected(ended.error().context("serve"));
  co_return Result<void>{};
}

}  // namespace

void spawn_serve(ApiRuntime& runtime, ServeSetup setup, ServeHooks hooks) {
  auto ended = std::move(hooks.ended);
  asio::co_spawn(runtime.context(), serve_all(std::move(setup), std::move(hooks.listening)),
                 [ended = std::move(ended)](std::exception_ptr failure, Result<void> result) {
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
                 });
}

}  // namespace pelmod::server
