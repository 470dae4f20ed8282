#pragma once

#include <chrono>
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
// sends is read and dropped. Sessions share the broadcast channel and the
// status feed, and every text they send is one shared buffer: a session holds
// little more than the snapshot it last told about. A client that reads slowly
// falls behind in its own receiver and skips ahead; one that takes nothing for
// kSendDeadline loses its stream, and the sign-in re-check never waits behind
// a send.
namespace pelmod::api {

using WebSocket = boost::beast::websocket::stream<LiveSocket, false>;

// The largest message the session takes from its client. The client has
// nothing to say to the stream, so this stays far below the WebSocket layer's
// usual limits: a larger message ends the session.
inline constexpr std::size_t kClientMessageLimit = 64 * 1024;

// The longest a frame may take to be written to the client; past it the
// session ends, as for any failed send, and the client reconnects.
inline constexpr std::chrono::seconds kSendDeadline{10};

// Answers the opening handshake on `connection` (101 with `accept`), makes it
// the server side of a WebSocket and runs the session on it, on the
// connection's executor. A connection that fails before the session begins
// is closed silently.
void start_stream_session(server::UpgradedConnection&& connection, std::string accept, server::AppState state,
                          auth::Principal principal);

// The session on an open WebSocket; returns when the stream has ended.
boost::asio::awaitable<void> stream_session(WebSocket ws, server::AppState state, auth::Principal principal);

}  // namespace pelmod::api
