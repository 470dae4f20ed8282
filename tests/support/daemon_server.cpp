#include "daemon_server.h"

#include <chrono>
#include <stdexcept>

#include "series/tier.h"
#include "server/serve.h"
#include "server/start.h"

namespace pelmo_test {

DaemonServer::DaemonServer(Options options) : data_dir_(dir_ / "Pelmo") {
  const auto loopback = *pelmo_core::net::parse_socket_addr("127.0.0.1:0");
  pelmod::server::ServerOptions start;
  start.data_dir = data_dir_;
  start.tiers = pelmo_core::series::desktop_tiers();
  start.max_wait = std::chrono::milliseconds(10);
  start.drain_before_wait = true;
  start.bind = loopback;
  if (options.tls) start.tls_bind = loopback;
  start.require_accounts = options.accounts;
  auto state = pelmod::server::start(std::move(start));
  if (!state) throw std::runtime_error("start the daemon: " + state.error().to_string());
  state_ = std::move(*state);
  server_ = std::make_unique<ApiServer>(pelmod::server::serve_setup(*state_));
  if (!server_->serving()) throw std::runtime_error("serve the daemon: " + server_->failure().value_or(""));
}

}  // namespace pelmo_test
