/*
 * Turns a daemon's HTTP API into results and user sentences: sign in, read JSON with a token, sign
 * out. Each call builds a Request, perform runs it through http_exchange, and classify reduces a
 * transport failure to the few kinds that reach_error has words for. An HTTP error status is no
 * transport failure here: it comes back in Answer for the caller to judge. Request holds views, so
 * the token and body must outlive perform.
 */
#include "client/daemon_client.h"

#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "client/http_exchange.h"
#include "json/reader.h"
#include "json/writer.h"
#include "base/wipe.h"

namespace pelmo_desktop {
namespace {

namespace json = pelmo_core::json;

constexpr std::size_t kBodyLimit = 10 * 1024 * 1024;
constexpr char kLineBreakInToken[] = "The token holds a line break, so it cannot be sent.";

struct Request {
  HttpRequest::Method method = HttpRequest::Method::Get;
  std::string url;
  std::optional<std::string_view> token;  // the bearer token, when one is sent
  std::optional<std::string_view> json_body;
  std::chrono::milliseconds limit;
};

struct Answer {
  long status = 0;
  std::string body;
};

// NUL counts too, since the header line is later passed on as a C string and would end there. The
// length 3 is explicit because the view would otherwise stop at the literal's NUL.
bool has_line_break(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

// A connection failure is split by errno: ECONNREFUSED means the connection was turned down,
// ETIMEDOUT that the system gave up before the request's own limit. Other values break out and
// keep libcurl's text.
RequestFailure classify(const HttpFailure& failure, std::chrono::milliseconds limit) {
  using Kind = HttpFailure::Kind;
  RequestFailure f;
  switch (failure.kind) {
    case Kind::Timeout:
      f.kind = RequestFailure::Kind::ClientTimeout;
      f.limit = limit;
      return f;
    case Kind::HostNotFound:
      f.kind = RequestFailure::Kind::HostNotFound;
      return f;
    case Kind::Connection:
      if (failure.os_errno == ECONNREFUSED) {
        f.kind = RequestFailure::Kind::Refused;
        return f;
      }
      if (failure.os_errno == ETIMEDOUT) {
        f.kind = RequestFailure::Kind::SystemTimeout;
        return f;
      }
      break;
    case Kind::Setup:
      f.text = "cannot make an HTTP client";
      return f;
    case Kind::TooLarge:
      f.text = fmt::format("the answer is larger than {} bytes", kBodyLimit);
      return f;
    // perform sets neither error_status_fails nor on_data, so the first two kinds are not expected
    // here.
    case Kind::ErrorStatus:
    case Kind::Store:
    case Kind::Other:
      break;
  }
  // The detail is the more specific text but may be empty; the summary then stands in.
  f.text = failure.detail.empty() ? failure.summary : failure.detail;
  return f;
}

std::expected<Answer, RequestFailure> perform(const Request& r) {
  HttpRequest request;
  request.method = r.method;
  request.url = r.url;
  request.bearer = r.token;
  request.json_body = r.json_body;
  request.time_limit = r.limit;
  request.body_limit = kBodyLimit;
  HttpOutcome outcome = http_exchange(request);
  if (outcome.failure) return std::unexpected(classify(*outcome.failure, r.limit));
  return Answer{outcome.status, std::move(outcome.body)};
}

// Rounds up, so a shortened limit is not shown as 0 seconds: 8000 ms gives 8, 1500 gives 2, 1
// gives 1.
long seconds_of(std::chrono::milliseconds limit) {
  return static_cast<long>((limit.count() + 999) / 1000);
}

}  // namespace

std::string reach_error(const RequestFailure& failure, std::string_view host, std::string_view address) {
  using Kind = RequestFailure::Kind;
  switch (failure.kind) {
    case Kind::Status:
      if (failure.status == 401) {
        return "The server answered but did not accept this token. Make a token in Pelmo (your account > API "
               "tokens) or with \"pelmo token create\" on the server.";
      }
      if (failure.status == 403) return "The server refused this request from here.";
      return fmt::format("The server at {} answered with HTTP {}; it may not be a Pelmo daemon.", host, failure.status);
    case Kind::Refused:
      return fmt::format("Nothing answered at {}: the port is closed or a firewall blocks it.", host);
    case Kind::SystemTimeout:
      return fmt::format("No answer from {}: this computer has no route to it. Is WireGuard connected?", host);
    case Kind::ClientTimeout:
      return fmt::format("No answer from {} within {} seconds: this computer has no route to it. Is WireGuard connected?",
                         host, seconds_of(failure.limit));
    case Kind::HostNotFound:
      return fmt::format("Cannot find {}: check the name.", host);
    case Kind::Other:
      break;
  }
  return fmt::format("Could not reach {}: {}", address, failure.text);
}

std::expected<std::string, std::string> sign_in(std::string_view base, std::string_view host, std::string_view address,
                                                std::string_view user, std::string_view password, RequestLimit limit) {
  std::string body;
  json::Writer w(body);
  w.begin_object().key("username").string(user).key("password").string(password).key("client").string("desktop");
  w.end_object();
  Request request{HttpRequest::Method::Post, fmt::format("{}/api/auth/login", base), std::nullopt, body, limit.overall};
  auto answer = perform(request);
  // Wiped before the first return, since it holds the password; the request's view of it is no
  // longer used.
  pelmo_core::wipe(body);
  if (!answer) return std::unexpected(reach_error(answer.error(), host, address));
  auto read = json::parse(answer->body);
  // A body that is not JSON becomes an empty Value, so the status still picks the sentence below.
  const json::Value value = read ? std::move(*read) : json::Value();
  // Checked before the error field, so a missing route gives this advice whatever the body says.
  if (answer->status == 404 || answer->status == 405) {
    return std::unexpected("This server is an older Pelmo without accounts: use its token instead.");
  }
  if (answer->status == 200) {
    if (const auto* token = value["token"].as_string()) return *token;
    return std::unexpected("The server's answer had no session.");
  }
  if (const auto* error = value["error"].as_string()) return std::unexpected(*error);
  return std::unexpected(fmt::format("The server answered HTTP {}.", answer->status));
}

std::expected<json::Value, std::string> get_with_token(std::string_view base, std::string_view path,
                                                       std::string_view token, std::string_view host,
                                                       std::string_view address, RequestLimit limit) {
  if (has_line_break(token)) return std::unexpected(kLineBreakInToken);
  Request request{HttpRequest::Method::Get, fmt::format("{}{}", base, path), std::nullopt, std::nullopt, limit.overall};
  // An empty token leaves the header out altogether instead of sending an empty bearer.
  if (!token.empty()) request.token = token;
  auto answer = perform(request);
  if (!answer) return std::unexpected(reach_error(answer.error(), host, address));
  // Checked before parsing, so an error page in HTML is reported by its status and not as bad
  // JSON: 502 gives the "HTTP 502" sentence.
  if (answer->status >= 400) {
    return std::unexpected(
        reach_error(RequestFailure{RequestFailure::Kind::Status, static_cast<int>(answer->status), {}, {}}, host,
                    address));
  }
  auto value = json::parse(answer->body);
  if (!value) return std::unexpected("json: " + value.error().to_string());
  return std::move(*value);
}

void sign_out(std::string_view base, std::string_view token, RequestLimit limit) {
  // Returns silently, as a failed request does here: the caller has no result to check.
  if (has_line_break(token)) return;
  Request request{HttpRequest::Method::Post, fmt::format("{}/api/auth/logout", base), token, std::nullopt, limit.overall};
  (void)perform(request);
}

}  // namespace pelmo_desktop
