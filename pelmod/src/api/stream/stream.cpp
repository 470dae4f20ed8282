/*
 * Turns a request for the live stream into either a plain-text refusal or a 101 answer that
 * carries a callback. The handshake is checked before the caller is looked up, so a malformed
 * request gets its 4xx whatever its sign-in. Nothing of the session runs here: the callback owns
 * the accept value, a copy of the state and the caller, and starts the session once it is given
 * the upgraded connection.
 */
#include "api/stream/stream.h"

#include <array>
#include <cstdint>
#include <string>

#include <openssl/sha.h>

#include "api/stream/session.h"
#include "base/base64.h"
#include "base/text.h"
#include "frame/extract.h"

namespace pelmod::api {
namespace {

constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A substring test on the lowered value, so a list such as "keep-alive, Upgrade" passes.
bool contains_upgrade(const std::string& connection) {
  std::string lower;
  for (char c : connection) lower.push_back(ascii_lower(c));
  return lower.find("upgrade") != std::string::npos;
}

// The first handshake check the request fails.
Checked<void> check_handshake(const Request& request) {
  if (request.method != "GET") return std::unexpected(ApiError::text(405, "Request method must be `GET`"));
  const std::string* connection = request.header("connection");
  if (connection == nullptr || !pelmo_core::text::is_utf8(*connection) || !contains_upgrade(*connection)) {
    return std::unexpected(ApiError::text(400, "Connection header did not include 'upgrade'"));
  }
  const std::string* upgrade = request.header("upgrade");
  if (upgrade == nullptr || !equals_ignoring_case(*upgrade, "websocket")) {
    return std::unexpected(ApiError::text(400, "`Upgrade` header did not include 'websocket'"));
  }
  // Only presence is checked; the key is later hashed as it came, without being decoded.
  if (request.header("sec-websocket-key") == nullptr) {
    return std::unexpected(ApiError::text(400, "`Sec-WebSocket-Key` header missing"));
  }
  const std::string* version = request.header("sec-websocket-version");
  if (version == nullptr || !equals_ignoring_case(*version, "13")) {
    return std::unexpected(ApiError::text(400, "`Sec-WebSocket-Version` header did not include '13'"));
  }
  if (!request.upgradable) {
    return std::unexpected(ApiError::text(426, "WebSocket request couldn't be upgraded since no upgrade state was present"));
  }
  return {};
}

}  // namespace

// Encodes the raw 20-byte digest, not its hex form, which gives 28 characters ending in one "=".
std::string websocket_accept(std::string_view key) {
  std::string text(key);
  text += kGuid;
  std::array<std::uint8_t, SHA_DIGEST_LENGTH> digest{};
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return pelmo_core::base64::encode(digest, pelmo_core::base64::Padding::Yes);
}

Checked<Response> open_stream(const server::AppState& state, const Request& request) {
  if (auto handshake = check_handshake(request); !handshake) return std::unexpected(handshake.error());
  // Copied because the callback can run after this call, when the reference may no longer hold.
  server::AppState shared = state;
  auto caller = principal(request);
  if (!caller) return std::unexpected(caller.error());
  Response answer = Response::empty(101);
  // The key header can be dereferenced because check_handshake refused a request without one. The
  // lambda is mutable since it moves its captures out, so it can start just one session.
  answer.take_over = [accept = websocket_accept(*request.header("sec-websocket-key")), shared = std::move(shared),
                      caller = std::move(*caller)](server::UpgradedConnection&& connection) mutable {
    start_stream_session(std::move(connection), std::move(accept), std::move(shared), std::move(caller));
  };
  return answer;
}

}  // namespace pelmod::api
