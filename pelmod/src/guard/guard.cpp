/*
 * Decides for each API request whether it goes on, and with which principal. Checks run from cheap
 * to costly: the page's origin, then either the loopback rules of an engine without accounts or
 * credentials and role. An empty result lets the request through, a response ends it. Refusals for
 * origin, locality or missing sign-in go to the refusal log alone; a refusal by role has a known
 * principal and goes to the audit table, under a throttle.
 */
#include "guard/guard.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "guard/audit.h"
#include "guard/refusal_log.h"
#include "guard/role_table.h"
#include "frame/errors.h"
#include "guard/bearer.h"
#include "auth/role.h"
#include "auth/tokens.h"
#include "base/ip.h"
#include "base/text.h"

namespace pelmod::access {
namespace {

// Header values the guard reads must be visible ASCII (blank included) or tabs.
bool is_visible_text(std::string_view value) {
  return std::ranges::all_of(value, [](char c) { return (c >= 0x20 && c <= 0x7e) || c == '\t'; });
}

const std::string* visible_header(const api::Request& request, std::string_view name) {
  const std::string* value = request.header(name);
  // A header with other bytes in it is treated as if it were absent.
  return value != nullptr && is_visible_text(*value) ? value : nullptr;
}

// Same length and same bytes, in time that does not depend on where they differ.
bool same_key(std::string_view presented, std::string_view key) {
  // The length test must come first, because CRYPTO_memcmp reads key.size() bytes from both sides.
  return presented.size() == key.size() && CRYPTO_memcmp(presented.data(), key.data(), key.size()) == 0;
}

constexpr std::string_view kOtherUser =
    "This engine runs without accounts and answers only the programs of the user who started it.";

api::Response refuse(std::uint16_t status, std::string_view message) {
  return api::ApiError(status, message).into_response();
}

// Why a request with accounts required admits nobody, for the operator's log line.
std::string refusal_reason(const std::optional<PresentedCredential>& presented) {
  if (!presented || presented->kind == PresentedCredential::Kind::HostKey) return "no session or token";
  const std::string& token = presented->text;
  // Shape is judged before the prefix, so a cut-off "ps_" token is reported as malformed, not as
  // an expired session. The message gives the length and leaves the token itself out of the log.
  if (!auth::is_token_shaped(token)) return fmt::format("a malformed token ({} characters)", token.size());
  if (token.starts_with("ps_")) return "an expired or unknown session";
  return "an unknown or revoked token";
}

// Puts a refusal by role on record, at most RecordThrottle::kPerWindow a
// window for one principal: a caller with an account could otherwise grow the
// append-only table as fast as it can send. The first record after unrecorded
// ones is preceded by their sum.
void record_denial(api::Store& store, AccessState& access, const auth::Principal& principal, std::string_view method,
                   std::string_view path) {
  // The key joins user id and name, with "-" where there is no id, so each principal has its own
  // allowance.
  const std::string key =
      fmt::format("{} {}", principal.user_id ? std::to_string(*principal.user_id) : "-", principal.username);
  std::optional<auth::RecordThrottle::Unrecorded> left;
  if (auto denials = access.denials.lock()) {
    left = (*denials)->admit(key, std::chrono::steady_clock::now());
  } else {
    left = auth::RecordThrottle::Unrecorded{};  // without the throttle every refusal is recorded
  }
  // Over the allowance nothing is written; the caller still gets its 403 from guard().
  if (!left) return;
  const std::string role = fmt::format("role {}", auth::role_name(principal.role));
  if (left->count > 0) {
    // The cast cuts off fractions, so one is added to cover the whole span: 59.4 s is given as 60,
    // and less than a second as 1 rather than 0.
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left->over).count() + 1;
    audit(store, principal, "access.denied", "",
          fmt::format("{}; {} more refused requests in the last {} s", role, left->count, seconds));
  }
  audit(store, principal, "access.denied", fmt::format("{} {}", shown(method), shown(path)), role);
}

}  // namespace

std::optional<std::string> foreign_origin(const api::Request& request) {
  const std::string* origin = visible_header(request, "origin");
  // A request without an Origin header is not held to come from another page.
  if (origin == nullptr) return std::nullopt;
  const std::string* host_value = visible_header(request, "host");
  std::string_view host = host_value != nullptr ? std::string_view(*host_value) : std::string_view();
  std::size_t scheme = origin->find("://");
  if (scheme != std::string::npos && !host.empty() &&
      api::equals_ignoring_case(std::string_view(*origin).substr(scheme + 3), host)) {
    return std::nullopt;
  }
  return *origin;
}

bool host_is_loopback(const api::Request& request) {
  const std::string* value = visible_header(request, "host");
  std::string_view host = value != nullptr ? std::string_view(*value) : std::string_view();
  std::string_view name;
  if (host.starts_with('[')) {
    host.remove_prefix(1);
    name = host.substr(0, host.find(']'));
  } else {
    name = host.substr(0, host.find(':'));
  }
  // An absent Host leaves the name empty and counts as loopback here; guard() checks the peer's
  // address separately.
  if (name.empty() || name == "localhost") return true;
  auto ip = pelmo_core::net::parse_ip(name);
  // Other names do not parse as an address and so are not loopback; they are not resolved.
  return ip && ip->is_loopback();
}

std::optional<PresentedCredential> request_credentials(const api::Request& request) {
  if (const std::string* value = visible_header(request, "authorization")) {
    std::string_view v = *value;
    if (v.starts_with("Bearer ")) {
      return PresentedCredential{PresentedCredential::Kind::Bearer, std::string(pelmo_core::text::trim(v.substr(7)))};
    }
    if (v.starts_with("Host ")) {
      return PresentedCredential{PresentedCredential::Kind::HostKey, std::string(pelmo_core::text::trim(v.substr(5)))};
    }
  }
  // Reached also when an Authorization header has another scheme. Only the stream path may carry
  // its token in the query.
  if (request.path != "/api/stream" || !request.query) return std::nullopt;
  std::string_view rest = *request.query;
  for (;;) {
    std::size_t amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    // The first "token=" piece wins and its value is taken as sent, without decoding:
    // "a=1&token=ps_x" skips "a=1" and yields "ps_x".
    if (piece.starts_with("token=")) {
      return PresentedCredential{PresentedCredential::Kind::Bearer, std::string(piece.substr(6))};
    }
    if (amp == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(amp + 1);
  }
}

std::optional<api::Response> guard(api::Store& store, AccessState& access, api::Request& request) {
  const pelmo_core::net::IpAddr& ip = request.peer.addr.ip;
  const std::string& path = request.path;
  // Paths outside "/api/" pass without a principal, so nothing served there can count on one.
  if (path.size() < 5 || !path.starts_with("/api/")) return std::nullopt;
  const std::string& method = request.method;
  const std::string who = pelmo_core::net::to_string(ip);

  // Stands before the split on accounts, so it covers both modes and the sign-in request as well.
  if (auto origin = foreign_origin(request)) {
    log_refusal(method, path, who, "sent by a page at " + shown(*origin));
    return refuse(403, "This API does not answer other web pages.");
  }

  if (!access.accounts_required) {
    // The Host names this computer, and so must the peer: a loopback listener
    // is the mode's premise, the peer check keeps it should that ever change.
    if (!host_is_loopback(request)) {
      log_refusal(method, path, who, "Host is not loopback");
      return refuse(403, "This engine answers only at 127.0.0.1 or localhost.");
    }
    if (!ip.unmapped().is_loopback()) {
      log_refusal(method, path, who, "peer is not loopback");
      return refuse(403, "This engine answers only at 127.0.0.1 or localhost.");
    }
    // Another user's program on this computer is no more the administrator than a stranger is.
    if (request.peer.user == tls::Peer::User::Other) {
      log_refusal(method, path, who, "the client runs as another user");
      return refuse(403, kOtherUser);
    }
    request.principal = auth::Principal::local(ip);
    return std::nullopt;
  }

  // Signing in cannot require a credential, so it leaves before the lookup and carries no
  // principal.
  if (method == "POST" && path == "/api/auth/login") return std::nullopt;

  const auto presented = request_credentials(request);
  std::optional<auth::Principal> principal;
  if (presented && presented->kind == PresentedCredential::Kind::HostKey) {
    // The host key counts for this one method and path; elsewhere the match is false even with the
    // right key.
    bool matched = method == "POST" && path == "/api/reload" && same_key(presented->text, access.host_key);
    principal = auth::Principal::host(matched, request.peer.addr);
  } else if (presented) {
    auto resolved = auth::resolve_bearer(store, access, presented->text, ip);
    // A store failure keeps its own status, so the client does not take it for a rejected token
    // and sign in again.
    if (!resolved) return resolved.error().into_response();
    principal = std::move(*resolved);
  }

  if (!principal) {
    log_refusal(method, path, who, refusal_reason(presented));
    return refuse(401, "Sign in, or send an API token.");
  }
  // 401 means that nobody was recognised, 403 that the principal is known but its role is too low.
  if (!role_allows(principal->role, method, path)) {
    record_denial(store, access, *principal, method, path);
    return refuse(403, "Your role cannot do this; ask an administrator.");
  }
  // Set only after the role check, so a refused request never carries a principal from here.
  request.principal = std::move(principal);
  return std::nullopt;
}

}  // namespace pelmod::access
