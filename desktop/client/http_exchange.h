#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pelmo_desktop {

// The desktop's one HTTP client: a blocking libcurl exchange on a new
// connection, for the requests to daemons (plain HTTP) and to the update
// server (https). Every socket is close-on-exec. Never through a proxy that
// the environment may name: the tunnel, the daemons and the update server are
// reached directly, so no proxy sees a token, a ticket or a bearer, or
// answers in a server's place. Run it on the blocking pool.

// Called for every piece of a body as it arrives: its length and the whole
// body's length when the server gave one.
using OnChunk = std::function<void(std::uint64_t length, std::optional<std::uint64_t> total)>;
// Takes every piece of a body as it arrives, in place of keeping it in the
// outcome; false ends the exchange.
using OnData = std::function<bool(std::span<const char> piece)>;

struct HttpRequest {
  enum class Method { Get, Post };
  enum class Scheme { Http, Https };  // the only scheme the exchange may use

  Method method = Method::Get;
  Scheme scheme = Scheme::Http;
  std::string url;
  // Sent as "Authorization: Bearer {}". The caller checks it can stand in a header.
  std::optional<std::string_view> bearer;
  // A POST's body, sent as "application/json; charset=utf-8" from the
  // caller's buffer, so no copy of a password is left behind. A POST without
  // one carries an empty body and no content type.
  std::optional<std::string_view> json_body;
  std::chrono::milliseconds time_limit{8'000};  // for the whole exchange
  std::size_t body_limit = 10 * 1024 * 1024;    // a longer answer is a failure
  bool follow_redirects = false;  // at most 5, to the same scheme only
  bool error_status_fails = false;  // a status of 400 or more ends the exchange unread
  std::string user_agent;
  std::filesystem::path ca_file;  // certificates trusted in place of the system's; tests only
  OnChunk on_chunk;               // may be empty
  OnData on_data;                 // empty: the body is kept in the outcome
};

// Why an exchange gave no whole answer.
struct HttpFailure {
  enum class Kind {
    Setup,         // the client could not be made
    TooLarge,      // the answer passed body_limit
    Store,         // on_data refused a piece
    ErrorStatus,   // error_status_fails and the status was 400 or more
    Timeout,       // the exchange's own time limit
    HostNotFound,
    Connection,    // connecting, sending or receiving failed; see os_errno
    Other,
  };
  Kind kind = Kind::Other;
  int os_errno = 0;     // the system's reason, for Connection
  std::string summary;  // libcurl's sentence for the failure, which never names the address
  std::string detail;   // libcurl's own description, which may name it; empty when it gave none
};

struct HttpOutcome {
  long status = 0;  // 0 when no answer's head arrived
  // The answer's body, whole when there is no failure and no on_data. It grows by hand, so no
  // buffer that held part of a secret is dropped unwiped; the caller wipes it
  // when it may hold one.
  std::string body;
  std::optional<HttpFailure> failure;
};

HttpOutcome http_exchange(const HttpRequest& request);

}  // namespace pelmo_desktop
