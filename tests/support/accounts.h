#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon_server.h"
#include "http_client.h"

namespace pelmo_test {

// An account stored straight into the daemon's database, with the hash of
// `password` when one is given (hashes are made once per password per test
// program); its id.
std::uint32_t add_account(DaemonServer& daemon, std::string_view name, std::string_view role,
                          const std::optional<std::string>& password = std::nullopt);

// One request to `to` with the bearer `token` (none when empty) and a JSON
// `body` (none when empty). A lost connection fails the test and reads as status 0.
HttpAnswer call(const pelmo_core::net::SocketAddr& to, std::string_view method, std::string_view target,
                std::string_view token = {}, std::string_view body = {});
HttpAnswer call(DaemonServer& daemon, std::string_view method, std::string_view target, std::string_view token = {},
                std::string_view body = {});

// The body of a sign-in of `name` with `password`.
std::string login_body(std::string_view name, std::string_view password);

// A new session of `name`: its token (the test fails when the sign-in does).
std::string sign_in(DaemonServer& daemon, std::string_view name, std::string_view password);

// What the audit log holds, oldest first.
struct AuditRow {
  std::string actor;
  std::optional<std::int64_t> actor_id;
  std::string action;
  std::string target;
  std::string detail;
  std::string ip;
};
std::vector<AuditRow> audit_rows(DaemonServer& daemon, std::string_view action_prefix = {});

// The first column of the first row of `sql` on the daemon's database (NULL and no row read as none).
std::optional<std::int64_t> query_integer(DaemonServer& daemon, std::string_view sql);
std::int64_t query_count(DaemonServer& daemon, std::string_view sql);

}  // namespace pelmo_test
