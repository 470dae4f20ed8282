#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "api/live_socket.h"
#include "api/upgrade.h"
#include "auth/principal.h"
#include "state/app_state.h"

// One open live stream: until the connection ends it forwards every broadcast
// text unchanged, sends a "status" message once a second with what changed in
// the engine's snapshot since it last told this client, and closes the stream
// when a re-check every 30 s finds the caller's sign-in ended. What the client
// sends is read and dropped. Sessions share only the broadcast channel and the
// snapshot: a client that reads slowly falls behind in its own receiver and
// skips ahead, and holds no more than one message in the daemon.
namespace pelmod::api {

using WebSocket = boost::beast::websocket::stream<LiveSocket, false>;

// The largest message the session takes from its client. The client has
// nothing to say to the stream, so this stays far below the WebSocket layer's
// usual limits: a larger message ends the session.
inline constexpr std::size_t kClientMessageLimit = 64 * 1024;

// Answers the opening handshake on `connection` (101 with `accept`), makes it
// the server side of a WebSocket and runs the session on it, on the
// connection's executor. A connection that fails before the session begins
// is closed silently.
void start_stream_session(server::UpgradedConnection&& connection, std::string accept, server::AppState state,
                          auth::Principal principal);

// The session on an open WebSocket; returns when the stream has ended.
boost::asio::awaitable<void> stream_session(WebSocket ws, server::AppState state, auth::Principal principal);

}  // namespace pelmod::api
