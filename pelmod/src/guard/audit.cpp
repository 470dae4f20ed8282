/*
 * Writes audit records and reads them back in pages. The writers funnel into audit_locked(), which
 * logs the record before trying to store it, so the log still has the line when the append fails.
 * Writing returns no error to the caller, while reading reports its failures as API errors. The
 * store lock is taken once per operation, and callers that already hold it must use the locked
 * variant directly.
 */
#include "guard/audit.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "frame/query.h"
#include "frame/json_answer.h"
#include "guard/access_log.h"
#include "store/records_json.h"
#include "base/log.h"
#include "store/credentials_audit.h"
#include "base/text.h"

namespace pelmod::access {
namespace {

constexpr std::uint32_t kDefaultPage = 200;
constexpr std::uint32_t kLargestPage = 1000;

// How the caller was admitted, as the detail's ending says it.
std::string admission_suffix(const auth::Via& via) {
  struct Suffix {
    std::string operator()(const auth::Via::Local&) const { return " (local engine)"; }
    std::string operator()(const auth::Via::Session&) const { return {}; }
    std::string operator()(const auth::Via::Token& token) const { return fmt::format(" (API token #{})", token.id); }
    std::string operator()(const auth::Via::Host&) const { return " (CLI on the host)"; }
  };
  // The visitor has no catch-all, so a new way of admission does not compile until it gets its own
  // ending here.
  return std::visit(Suffix{}, via.kind);
}

// The prefix filter an action query asks for: lower-case letters, "." and "_" only.
std::optional<std::string> action_filter(const std::optional<std::string>& action) {
  if (!action) return std::nullopt;
  std::string_view wanted = pelmo_core::text::trim(*action);
  // One unusable character drops the whole filter rather than being cut out: " auth." is trimmed
  // and filters by "auth.", but "Auth." lists everything.
  bool usable = !wanted.empty() && std::ranges::all_of(wanted, [](char c) {
    return (c >= 'a' && c <= 'z') || c == '.' || c == '_';
  });
  if (!usable) return std::nullopt;
  return std::string(wanted);
}

std::uint32_t page_size(std::optional<std::uint32_t> limit) {
  if (!limit) return kDefaultPage;
  // A limit of 0 becomes 1 and 5000 becomes 1000; neither is an error.
  return std::clamp<std::uint32_t>(*limit, 1, kLargestPage);
}

}  // namespace

std::string quote_text(std::string_view text) {
  std::string inner;
  inner.reserve(text.size());
  for (char c : text) {
    // Quotes and backslashes are escaped before the control characters. In the other order, the
    // backslashes that the control escapes bring in would be doubled.
    if (c == '"' || c == '\\') inner += '\\';
    inner += c;
  }
  std::string out = "\"";
  pelmo_core::text::append_escaped_controls(out, inner);
  out += '"';
  return out;
}

std::string quote_unless_plain(std::string_view text) {
  // all_of is true for an empty range, so emptiness is tested first; an empty name then shows as a
  // pair of quotes instead of vanishing from the detail.
  bool plain = !text.empty() && std::ranges::all_of(text, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-_.@:/").find(c) != std::string_view::npos;
  });
  return plain ? std::string(text) : quote_text(text);
}

void audit_locked(pelmo_core::store::Connection& connection, const auth::Principal& principal,
                  std::string_view action, std::string_view target, std::string_view detail) {
  std::string full = std::string(detail) + admission_suffix(principal.via);
  // A peer on an IPv4-mapped IPv6 address is recorded as the IPv4 address it is.
  std::string ip = pelmo_core::net::to_string(principal.ip.unmapped());
  logger().info("audit: {} {} {}: {} from {}", principal.username, action, target, full, ip);
  // The stored detail is made valid UTF-8 and trimmed, whereas the log line above carries the text
  // as it came. Trimming also removes the suffix's leading blank when the detail is empty.
  std::string clean = pelmo_core::text::to_utf8_lossy(full);
  auto appended = pelmo_core::store::auth::append_audit(connection, principal.username, principal.user_id, action,
                                                        target, pelmo_core::text::trim(clean), ip);
  if (!appended) logger().error("audit log: {}", appended.error().message());
}

void audit(api::Store& store, const auth::Principal& principal, std::string_view action, std::string_view target,
           std::string_view detail) {
  auto connection = store.lock();
  if (!connection) {
    logger().error("audit log: database lock poisoned; lost {} {} by {}", action, target, principal.username);
    return;
  }
  // The connection stays in scope during this call, which is the lock that audit_locked()
  // requires.
  audit_locked(**connection, principal, action, target, detail);
}

void audit(const server::AppState& state, const auth::Principal& principal, std::string_view action,
           std::string_view target, std::string_view detail) {
  audit(*state.store, principal, action, target, detail);
}

api::Checked<api::Response> list_audit(api::Store& store, const api::Request& request) {
  std::optional<std::int64_t> before;
  std::optional<std::string> action;
  std::optional<std::uint32_t> limit;
  if (auto read = api::read_query(request, {{"before", &before}, {"action", &action}, {"limit", &limit}}); !read) {
    return std::unexpected(read.error());
  }
  auto filter = action_filter(action);

  // The lambda limits how long the connection is held: it is given up before the rows are turned
  // into the answer, so other users of the store need not wait for that.
  auto entries = [&]() -> api::Checked<std::vector<pelmo_core::store::AuditEntry>> {
    auto connection = api::lock_store(store);
    if (!connection) return std::unexpected(connection.error());
    auto rows = pelmo_core::store::auth::list_audit(**connection, before, filter, page_size(limit));
    if (!rows) return std::unexpected(api::store_error(rows.error()));
    return std::move(*rows);
  }();
  if (!entries) return std::unexpected(entries.error());

  return api::record_answer(200, *entries);
}

}  // namespace pelmod::access
