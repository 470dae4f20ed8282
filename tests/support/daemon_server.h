#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api_server.h"
#include "base/ip.h"
#include "state/app_state.h"
#include "temp_dir.h"

namespace pelmo_test {

// The real daemon in this process, as the desktop starts it: server::start on
// a private data folder with the desktop's series tiers, then the serve loop on
// a runtime of its own, on loopback ports the system chooses. The engine's
// threads outlive it (the daemon has no orderly stop); the serving ends with it.
class DaemonServer {
 public:
  struct Options {
    bool tls = false;       // an HTTPS listener too (which makes accounts required)
    bool accounts = false;  // accounts even on the loopback-only daemon
    std::optional<std::filesystem::path> vault_key_file = std::nullopt;  // the vault's key-file option
  };

  explicit DaemonServer(Options options);
  DaemonServer() : DaemonServer(Options{}) {}

  pelmod::server::AppState& state() { return *state_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  const pelmo_core::net::SocketAddr& http() const { return server_->http(); }
  const std::optional<pelmo_core::net::SocketAddr>& https() const { return server_->https(); }

 private:
  TempDir dir_;
  std::filesystem::path data_dir_;
  std::optional<pelmod::server::AppState> state_;
  std::unique_ptr<ApiServer> server_;
};

// An API token of a new account `name` with `role`, stored straight into the daemon's database.
std::string token_for(DaemonServer& daemon, std::string_view name, std::string_view role);

}  // namespace pelmo_test
