#pragma once

#include <optional>
#include <string>

#include "state/access_state.h"
#include "frame/helpers.h"
#include "frame/http.h"

// The one gate of the HTTP API. Paths outside "/api/" pass untouched. For the
// others it refuses requests sent by other web pages; without accounts it
// admits only callers that name and are this computer and run as the daemon's
// own user, as the local administrator; with accounts it admits a session or
// API token (or, for POST /api/reload only, the host key) and applies the role
// table, letting the sign-in itself through. Warnings go to the log target pelmod::access.
namespace pelmod::access {

// What a request presents to prove who calls.
struct PresentedCredential {
  enum class Kind : std::uint8_t { Bearer, HostKey };
  Kind kind = Kind::Bearer;
  std::string text;
};

// The Origin text when the request was sent by a web page of another site:
// the text after the origin's "://" differs from the Host header (ASCII case
// ignored), or there is no "://" or no Host. None without an Origin header or
// when its value is not visible ASCII.
std::optional<std::string> foreign_origin(const api::Request& request);

// Whether the Host header names this computer: "localhost", an IPv4 address
// 127.x.y.z, the IPv6 address ::1, or no name at all; a port may follow.
bool host_is_loopback(const api::Request& request);

// The first Authorization header's "Bearer " or "Host " value (exactly that
// case, trimmed); for GET /api/stream without one, the first "token=" value of
// the query, unchanged. None otherwise.
std::optional<PresentedCredential> request_credentials(const api::Request& request);

// Lets the request through (nothing; with `request.principal` attached when
// the path is under "/api/"), or gives the refusal: 403 "This API does not
// answer other web pages.", 403 "This engine answers only at 127.0.0.1 or
// localhost.", 403 "This engine runs without accounts and answers only the
// programs of the user who started it." (a loopback client's socket belongs to
// another user), 401 "Sign in, or send an API token.", 403 "Your role cannot do
// this; ask an administrator." (after the audit record "access.denied"), or a
// store failure of bearer resolution.
std::optional<api::Response> guard(api::Store& store, AccessState& access, api::Request& request);

}  // namespace pelmod::access
