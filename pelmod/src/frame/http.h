#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/principal.h"
#include "tls/peer.h"

namespace pelmod::server {
struct UpgradedConnection;
}

// The request and answer records that handlers see: the serve loop turns the
// wire form into these and back, so no handler depends on the HTTP library.
namespace pelmod::api {

struct Header {
  std::string name;
  std::string value;
};

// How much of the request body the serve loop read before the handler ran.
enum class BodyState : std::uint8_t {
  Read,      // `body` holds all of it (empty when there was none)
  TooLarge,  // longer than kBodyLimit; not read
  Failed,    // reading stopped; `body_failure` says why
};

// The longest body the serve loop reads: 2 MiB.
inline constexpr std::size_t kBodyLimit = 2 * 1024 * 1024;

struct Request {
  std::string method;                 // as sent ("GET", "POST", "propfind", ...)
  std::string path;                   // the target's path as sent: no decoding; "/" when it has none
  std::optional<std::string> query;   // the text after the first "?", as sent
  std::vector<Header> headers;        // in arrival order
  std::string body;
  BodyState body_state = BodyState::Read;
  std::string body_failure;
  tls::Peer peer;                     // the connection's client address
  std::optional<auth::Principal> principal;  // attached by the guard
  // The serve loop can hand this request's connection to a handler (see
  // Response::take_over): it carries an Upgrade header and nothing ends the
  // connection after it.
  bool upgradable = false;
  // Path parameters of the matched route in path order: name and the segment as sent.
  std::vector<std::pair<std::string, std::string>> params;

  // The value of the first header called `name` (ASCII case ignored), or nothing.
  const std::string* header(std::string_view name) const;
};

struct Response {
  Response() = default;
  Response(const Response&) = default;
  Response(Response&&) noexcept = default;
  // The body replaced, when secret, is wiped first.
  Response& operator=(const Response& other);
  Response& operator=(Response&& other) noexcept;
  ~Response();

  std::uint16_t status = 200;
  // Headers of the answer; the serve loop adds the content length itself.
  std::vector<Header> headers;
  std::string body;
  // A body the program holds for its whole run (the UI files): sent in place
  // of `body` when not empty, without a copy.
  std::string_view static_body;
  // A body shared by many answers (an answer cache's): sent in place of `body`
  // when set, without a copy, and kept alive until written.
  std::shared_ptr<const std::string> shared_body;
  // Set by a handler that takes over a request carrying an Upgrade header (the
  // live stream's WebSocket upgrade): the serve loop then writes nothing and
  // hands it the connection (frame/upgrade.h), which answers for itself. For
  // a request without that header it is ignored and the answer is written.
  std::function<void(server::UpgradedConnection&&)> take_over;
  // The body holds a password or a token: every copy of the answer wipes its
  // body's whole buffer when it goes, and the serve loop writes it from here
  // without a copy of its own.
  bool secret = false;

  // `body` (compact JSON) as "application/json".
  static Response json(std::uint16_t status, std::string body);
  // `body` as "text/plain; charset=utf-8".
  static Response text(std::uint16_t status, std::string body);
  // No body and no content type.
  static Response empty(std::uint16_t status);

  Response& with_header(std::string name, std::string value);
  // The value of the first header called `name` (ASCII case ignored), or nothing.
  const std::string* header(std::string_view name) const;
};

// ASCII case-insensitive equality, as header names compare.
bool equals_ignoring_case(std::string_view a, std::string_view b);

}  // namespace pelmod::api
