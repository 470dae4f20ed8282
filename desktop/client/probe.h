#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "client/daemon_client.h"
#include "commands/dispatch.h"
#include "json/value.h"
#include "base/wipe.h"

namespace pelmo_desktop {

// What the connect page's test of a server reports.
struct ProbeReport {
  std::string version = "?";
  std::uint64_t devices = 0;
  std::uint64_t uptime_s = 0;
  std::string user;
  std::string role;

  bool operator==(const ProbeReport&) const = default;
};

// The report from the answers of GET /api/status and GET /api/auth/me (null
// when that failed): members of the wrong kind take their defaults.
ProbeReport probe_report(const pelmo_core::json::Value& status, const pelmo_core::json::Value& account);

// {"version","devices","uptime_s","user","role"}, compact.
std::string probe_report_json(const ProbeReport& report);

// The blocking exchanges of one probe: a sign-in for a temporary session when
// `user` (trimmed) is not empty, then the status and the account with that
// session or `token`, then the sign-out of the session.
std::expected<ProbeReport, std::string> probe_blocking(std::string user, std::string base, std::string host,
                                                       std::string address, pelmo_core::SecretText password,
                                                       std::string token, RequestLimit limit = {});

// The command "probe": checks the address (and for https the certificate
// against `pin`, which leaves the tunnel pointed at this server), then runs
// probe_blocking on the blocking pool. Changes no settings and logs nothing.
boost::asio::awaitable<std::expected<ProbeReport, std::string>> probe(std::string api, std::string token,
                                                                      std::optional<std::string> user,
                                                                      pelmo_core::SecretText password,
                                                                      std::optional<std::string> pin);

// The dispatcher's body of "probe": the report as compact JSON.
boost::asio::awaitable<ObjectOutcome> probe_command(ServerArgs args);

}  // namespace pelmo_desktop
