/*
 * Asks a server for its status and for the account behind the login, and answers both as one JSON
 * object. probe checks the address and moves the texts into a job for the blocking pool, where
 * probe_blocking makes up to four requests in order: sign in, status, account, sign out. A failed
 * status ends in an error, a failed account request only in empty fields.
 */
#include "client/probe.h"

#include <memory>

#include "json/writer.h"
#include "client/server_address.h"
#include "commands/shell_runtime.h"
#include "base/text.h"

namespace pelmo_desktop {
namespace {

namespace json = pelmo_core::json;

// A missing or unfit number reads as 0, so an incomplete answer still gives a report.
std::uint64_t count_of(const json::Value& v) { return v.as_u64().value_or(0); }

std::string text_of(const json::Value& v, std::string fallback) {
  const auto* s = v.as_string();
  return s ? *s : fallback;
}

// The blocking job's texts, moved into it. A named type rather than a lambda's
// captures: g++ 12 copies captures made inside a coroutine wrongly.
struct ProbeJob {
  std::string user;
  std::string base;
  std::string host;
  std::string address;
  std::shared_ptr<pelmo_core::SecretText> password;
  std::string token;

  std::expected<ProbeReport, std::string> operator()() {
    return probe_blocking(std::move(user), std::move(base), std::move(host), std::move(address),
                          std::move(*password), std::move(token));
  }
};

}  // namespace

// With {"version": "1.4", "devices": 12} and an account without a user, the report is version 1.4,
// 12 devices, uptime 0 and empty user and role.
ProbeReport probe_report(const json::Value& status, const json::Value& account) {
  ProbeReport r;
  r.version = text_of(status["version"], "?");
  r.devices = count_of(status["devices"]);
  r.uptime_s = count_of(status["uptime_s"]);
  const json::Value& user = account["user"];
  r.user = text_of(user["username"], "");
  r.role = text_of(user["role"], "");
  return r;
}

std::string probe_report_json(const ProbeReport& report) {
  std::string out;
  json::Writer w(out);
  w.begin_object()
      .key("version")
      .string(report.version)
      .key("devices")
      .u64(report.devices)
      .key("uptime_s")
      .u64(report.uptime_s)
      .key("user")
      .string(report.user)
      .key("role")
      .string(report.role)
      .end_object();
  return out;
}

std::expected<ProbeReport, std::string> probe_blocking(std::string user, std::string base, std::string host,
                                                       std::string address, pelmo_core::SecretText password,
                                                       std::string token, RequestLimit limit) {
  const std::string_view name = pelmo_core::text::trim(user);
  // Set only for a session opened here, so that a token the caller passed in is not signed out.
  bool session = false;
  if (!name.empty()) {
    auto signed_in = sign_in(base, host, address, name, password.view(), limit);
    // Cleared before the error return; the clear below covers the path without a user name.
    password.clear();
    if (!signed_in) return std::unexpected(signed_in.error());
    token = std::move(*signed_in);
    session = true;
  }
  password.clear();
  auto status = get_with_token(base, "/api/status", token, host, address, limit);
  std::optional<json::Value> account;
  // Skipped after a failed status; otherwise account gets a value either way, which the
  // dereference at the end relies on.
  if (status) {
    auto me = get_with_token(base, "/api/auth/me", token, host, address, limit);
    account.emplace(me ? std::move(*me) : json::Value());
  }
  // Comes before the status check, so that a probe with a failed status also ends its session.
  if (session) sign_out(base, token, limit);
  if (!status) return std::unexpected(std::move(status.error()));
  return probe_report(*status, *account);
}

boost::asio::awaitable<std::expected<ProbeReport, std::string>> probe(std::string api, std::string token,
                                                                      std::optional<std::string> user,
                                                                      pelmo_core::SecretText password,
                                                                      std::optional<std::string> pin) {
  std::string address(without_trailing_slashes(api));
  auto base = co_await server_base(address, std::move(pin));
  if (!base) co_return std::unexpected(base.error());
  // Braces evaluate left to right, so shown_host reads address before the next member moves it
  // away.
  ProbeJob job{user.value_or(""), std::move(*base), shown_host(address), std::move(address),
               std::make_shared<pelmo_core::SecretText>(std::move(password)), std::move(token)};
  // Made apart from its co_await, as shell_runtime.h asks.
  auto pending = on_blocking_pool(std::move(job));
  auto done = co_await std::move(pending);
  // Only the pool's own failure is handled here; an error of probe_blocking travels inside *done.
  if (!done) co_return std::unexpected(done.error());
  co_return std::move(*done);
}

boost::asio::awaitable<ObjectOutcome> probe_command(ServerArgs args) {
  // Every argument a named value: g++ 12 destroys a temporary passed to a coroutine twice.
  pelmo_core::SecretText password;
  if (args.password) password = std::move(*args.password);
  auto task = probe(std::move(args.api), std::move(args.token), std::move(args.user), std::move(password),
                    std::move(args.pin));
  auto report = co_await std::move(task);
  if (!report) co_return pelmo_core::fail(std::move(report.error()));
  co_return probe_report_json(*report);
}

}  // namespace pelmo_desktop
