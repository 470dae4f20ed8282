/*
 * Brings up a daemon inside the test process in two steps: the state is started on the temporary
 * data folder, then an ApiServer serves it on loopback. A failure of either step throws, so a
 * constructed object is serving. token_for goes round HTTP and writes the account and its token
 * through the store.
 */
#include "daemon_server.h"

#include <chrono>
#include <stdexcept>

#include <gtest/gtest.h>

#include "auth/tokens.h"
#include "series/tier.h"
#include "server/serve.h"
#include "server/start.h"
#include "store/tokens.h"
#include "store/users_sessions.h"

namespace pelmo_test {

DaemonServer::DaemonServer(Options options) : data_dir_(dir_ / "Pelmo") {
  // Port 0 lets several daemons run at once; the real ports are known only from the listeners.
  const auto loopback = *pelmo_core::net::parse_socket_addr("127.0.0.1:0");
  pelmod::server::ServerOptions start;
  start.data_dir = data_dir_;
  start.tiers = pelmo_core::series::desktop_tiers();
  start.max_wait = std::chrono::milliseconds(10);
  start.drain_before_wait = true;
  start.bind = loopback;
  if (options.tls) start.tls_bind = loopback;
  start.require_accounts = options.accounts;
  start.vault_key_file = options.vault_key_file;
  auto state = pelmod::server::start(std::move(start));
  if (!state) throw std::runtime_error("start the daemon: " + state.error().to_string());
  state_ = std::move(*state);
  server_ = std::make_unique<ApiServer>(pelmod::server::serve_setup(*state_));
  if (!server_->serving()) throw std::runtime_error("serve the daemon: " + server_->failure().value_or(""));
}

std::string token_for(DaemonServer& daemon, std::string_view name, std::string_view role) {
  // The store stays locked over both inserts, until the function returns.
  auto db = daemon.state().store->lock();
  auto user = pelmo_core::store::auth::insert_user(**db, name, role, std::nullopt);
  EXPECT_TRUE(user);
  // The store is given the digest and the prefix, so the returned string is where a test gets the
  // full token.
  std::string token = *pelmod::auth::new_api_token();
  EXPECT_TRUE(pelmo_core::store::auth::insert_api_token(**db, user->id, "t", pelmod::auth::token_digest(token),
                                                        pelmod::auth::token_prefix(token), "test"));
  return token;
}

}  // namespace pelmo_test
