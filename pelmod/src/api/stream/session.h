#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "api/stream/live_socket.h"
#include "frame/upgrade.h"
#include "auth/principal.h"
#include "state/app_state.h"

// One open live stream: until the connection ends it forwards every broadcast
// text unchanged, sends a "status" message once a second with what changed in
// the engine's snapshot since it last told this client, and closes the stream
// when a re-check every 30 s finds the caller's sign-in ended. What the client
// sends is read, checked and dropped; its pings are answered.
//
// Sessions share the broadcast channel and the status feed, and every text
// they send is written from one shared buffer: a session holds little more
// than the snapshot it last told about. Whatever is ready when a session
// wakes goes out in one write. A client that reads slowly falls behind in its
// own receiver and skips ahead; one that takes nothing for kSendDeadline
// loses its stream, and the sign-in re-check never waits behind a send.
namespace pelmod::api {

// The largest message the session takes from its client. The client has
// nothing to say to the stream, so this stays far below the WebSocket layer's
// usual limits: a larger message ends the session.
inline constexpr std::size_t kClientMessageLimit = 64 * 1024;

// The longest a write may take to reach the client; past it the session
// ends, as for any failed send, and the client reconnects.
inline constexpr std::chrono::seconds kSendDeadline{10};

// Answers the opening handshake on `connection` (101 with `accept`) and runs
// the session on it, on the connection's executor. A connection that fails
// before the session begins is closed silently.
void start_stream_session(server::UpgradedConnection&& connection, std::string accept, server::AppState state,
                          auth::Principal principal);

// The session on an open WebSocket connection, whose client sent `early`
// after its opening handshake; returns when the stream has ended.
boost::asio::awaitable<void> stream_session(LiveSocket socket, std::string early, server::AppState state,
                                            auth::Principal principal);

}  // namespace pelmod::api
