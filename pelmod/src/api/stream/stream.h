#pragma once

#include <string>
#include <string_view>

#include "frame/errors.h"
#include "frame/http.h"
#include "state/app_state.h"

// GET /api/stream: the WebSocket opening handshake of the live stream. The
// checks and their plain-text refusals come first, in a fixed order, before
// any WebSocket code sees the request; an accepted request is answered 101 and
// its connection becomes one live-stream session (stream_session.h).
namespace pelmod::api {

Checked<Response> open_stream(const server::AppState& state, const Request& request);

// The Sec-WebSocket-Accept value for a Sec-WebSocket-Key: Base64 of the SHA-1
// of the key followed by the protocol's fixed GUID.
std::string websocket_accept(std::string_view key);

}  // namespace pelmod::api
