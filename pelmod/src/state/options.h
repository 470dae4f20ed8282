#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/ip.h"
#include "series/tier.h"

namespace pelmod::server {

// What the daemon is started with.
struct ServerOptions {
  std::filesystem::path data_dir;  // database, series, TLS files, vault and host key; created when missing
  std::vector<pelmo_core::series::SeriesTier> tiers;  // every device's series resolutions
  std::chrono::nanoseconds max_wait{std::chrono::milliseconds(10)};  // the engine's longest single poll wait
  bool drain_before_wait = false;  // the engine takes ICMP replies once more before each wait
  std::vector<std::string> tls_names;  // names the certificate is made for; empty: the TLS address
  std::optional<std::filesystem::path> vault_key_file;
  pelmo_core::net::SocketAddr bind;                     // the plain HTTP API
  std::optional<pelmo_core::net::SocketAddr> tls_bind;  // the HTTPS API
  bool require_accounts = false;  // account checks even on a loopback-only daemon
};

// Whether the API requires accounts: when asked to, with a TLS address, or when
// the plain address is not loopback (127.0.0.0/8 or ::1; a mapped IPv4 address
// is not loopback).
bool accounts_required(const ServerOptions& options);

}  // namespace pelmod::server
