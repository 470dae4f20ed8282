#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "json/value.h"

namespace pelmo_desktop {

// The desktop's own requests to a daemon: blocking, one new libcurl client per
// request, plain HTTP only (an https server is reached through the local
// tunnel), one overall limit for the whole exchange, no redirects, no proxy,
// no retry, answers read up to 10 MiB. Run them on the blocking pool.

// The overall limit of each request. Tests shorten it.
struct RequestLimit {
  std::chrono::milliseconds overall = std::chrono::seconds(8);
};

// Why a request got no usable answer.
struct RequestFailure {
  enum class Kind { Status, Refused, SystemTimeout, ClientTimeout, HostNotFound, Other };
  Kind kind = Kind::Other;
  int status = 0;                 // for Status
  std::string text;               // the client's own description, for Other
  std::chrono::milliseconds limit{0};  // the request's limit, for ClientTimeout
};

// The user's sentence for `failure`; `host` is the server's shown name (the
// address after "://"), `address` the address as the user gave it.
std::string reach_error(const RequestFailure& failure, std::string_view host, std::string_view address);

// POST {base}/api/auth/login with {"username", "password", "client": "desktop"}:
// the session token, or the user's sentence for why there is none.
std::expected<std::string, std::string> sign_in(std::string_view base, std::string_view host, std::string_view address,
                                                std::string_view user, std::string_view password,
                                                RequestLimit limit = {});

// GET {base}{path} with "Authorization: Bearer {token}" (none for an empty
// token): the answer as JSON. A status of 400 or more and a transport failure
// give reach_error's sentence; a body that is not JSON "json: {reader's message}".
// A token that holds a line break is refused before anything is sent.
std::expected<pelmo_core::json::Value, std::string> get_with_token(std::string_view base, std::string_view path,
                                                                   std::string_view token, std::string_view host,
                                                                   std::string_view address, RequestLimit limit = {});

// POST {base}/api/auth/logout with the session token and no body; the answer
// is not read and a failure is dropped.
void sign_out(std::string_view base, std::string_view token, RequestLimit limit = {});

}  // namespace pelmo_desktop
