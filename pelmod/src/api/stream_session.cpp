#include "api/stream_session.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>

#include "access/still_valid.h"
#include "api/stream_status.h"
#include "store/clock.h"

namespace pelmod::api {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using server::BroadcastReceiver;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr auto kStatusPeriod = std::chrono::seconds(1);
constexpr auto kRecheckPeriod = std::chrono::seconds(30);
// How long a close handshake the session began may wait for the client's reply.
constexpr auto kCloseWait = std::chrono::seconds(5);

// The WebSocket layer opens on this stand-in for the client's handshake: the
// checks were made on the real one, whose key the layer would refuse when it
// is not 16 Base64-coded bytes, and the real answer is already written.
constexpr std::string_view kOpening =
    "GET / HTTP/1.1\r\nHost: pelmo\r\nConnection: upgrade\r\nUpgrade: websocket\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// g++ 12 mistakes the coroutine frame's own operator delete for a mismatch
// once the frame's allocation is inlined into its caller.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Raised by the broadcast hook (on the sender's thread), the client reader
// and the watch; holds at most one wake-up.
using Wake = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

enum Source : std::uint8_t { StatusTick, Broadcast, Recheck, ClientFrame, kSources };

// The session's parts. The loop, the client reader and the watch all run on
// the connection's strand, so the plain fields need no lock.
struct Session {
  Session(WebSocket socket, server::AppState s, auth::Principal p)
      : ws(std::move(socket)),
        state(std::move(s)),
        principal(std::move(p)),
        wake(ws.get_executor(), 1),
        watch_wake(ws.get_executor(), 1) {}

  WebSocket ws;
  server::AppState state;
  auth::Principal principal;
  Wake wake;
  Wake watch_wake;  // a send began while the watch had no deadline, or the session ended
  std::optional<BroadcastReceiver> receiver;  // declared after `wake`, which its hook uses
  bool client_gone = false;                   // the client closed, broke the protocol or went away
  bool signed_out = false;                    // the re-check found the caller's sign-in ended
  bool ended = false;                         // the loop is done
  std::optional<Clock::time_point> sending_since;  // a frame is being written, since then
  bool deadline_armed = false;                     // the watch wakes for the current send's deadline
};

// Where a pass of the loop starts looking, so that no source is preferred.
Source first_to_look_at() {
  thread_local std::minstd_rand generator{std::random_device{}()};
  return static_cast<Source>(std::uniform_int_distribution<int>(0, kSources - 1)(generator));
}

// Reads the client's frames and drops them (the layer answers pings itself)
// until the client closes or the stream fails.
asio::awaitable<void> drain_client(std::shared_ptr<Session> s) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await s->ws.async_read(buffer, kAwait);
    if (ec) break;
    buffer.clear();
  }
  s->client_gone = true;
  s->wake.try_send(boost::system::error_code{});
}

// Ends the connection under a write that is under way, which then fails.
void cut(Session& s) { beast_close_socket(s.ws.next_layer()); }

// Beside the loop, so that neither waits behind a frame the client does not
// take: the sign-in re-check every 30 s, and the deadline of each send.
asio::awaitable<void> watch(std::shared_ptr<Session> s) {
  asio::steady_timer alarm(s->ws.get_executor());
  Clock::time_point next_recheck = Clock::now() + kRecheckPeriod;
  while (!s->ended) {
    Clock::time_point due = next_recheck;
    s->deadline_armed = s->sending_since.has_value();
    if (s->sending_since) due = std::min(due, *s->sending_since + kSendDeadline);
    alarm.expires_at(due);
    co_await (alarm.async_wait(kAwait) || s->watch_wake.async_receive(kAwait));
    if (s->ended) break;
    const auto now = Clock::now();
    if (s->sending_since && now >= *s->sending_since + kSendDeadline) {
      cut(*s);
      break;
    }
    if (now < next_recheck) continue;
    next_recheck += kRecheckPeriod;
    if (!access::principal_still_valid(s->state, s->principal)) {
      s->signed_out = true;
      // A frame under way would hold the close frame back: the connection ends without it.
      if (s->sending_since) {
        cut(*s);
      } else {
        s->wake.try_send(boost::system::error_code{});
      }
      break;
    }
  }
}

// Writes `text` from the caller's buffer (one shared by every session that
// sends it); false when the write failed or missed its deadline.
asio::awaitable<bool> send_text(Session& s, std::string_view text) {
  s.sending_since = Clock::now();
  if (!s.deadline_armed) s.watch_wake.try_send(boost::system::error_code{});
  auto [ec, n] = co_await s.ws.async_write(asio::buffer(text.data(), text.size()), kAwait);
  s.sending_since.reset();
  co_return !ec;
}

// The next broadcast message, the closed channel, or nothing yet; messages a
// slow client missed are skipped without notice.
std::optional<BroadcastReceiver::Received> next_broadcast(BroadcastReceiver& receiver) {
  for (;;) {
    auto got = receiver.try_recv();
    if (got.status == BroadcastReceiver::Status::Lagged) continue;
    if (got.status == BroadcastReceiver::Status::Empty) return std::nullopt;
    return got;
  }
}

std::optional<std::string> encode_status(const std::vector<pelmo_core::engine::DeviceStatus>* told,
                                         const std::vector<pelmo_core::engine::DeviceStatus>& now) {
  return status_update(told, now, static_cast<std::uint64_t>(pelmo_core::store::unix_now()));
}

asio::awaitable<void> run_session(std::shared_ptr<Session> s) {
  s->receiver.emplace(s->state.events.subscribe());
  s->receiver->set_wake([wake = &s->wake] { wake->try_send(boost::system::error_code{}); });
  asio::steady_timer alarm(s->ws.get_executor());
  const server::StatusFeed::Encode encode = encode_status;
  server::StatusList told;  // the snapshot the client was last told about; none before the first message
  // Ticks keep their schedule: ticks missed while busy fire one after another.
  Clock::time_point next_status = Clock::now();
  std::optional<BroadcastReceiver::Received> pending;

  for (;;) {
    if (!pending) pending = next_broadcast(*s->receiver);
    const auto now = Clock::now();
    const std::array<bool, kSources> ready = {now >= next_status, pending.has_value(), s->signed_out,
                                              s->client_gone};
    if (std::ranges::none_of(ready, [](bool r) { return r; })) {
      alarm.expires_at(next_status);
      co_await (alarm.async_wait(kAwait) || s->wake.async_receive(kAwait));
      continue;
    }
    Source source = first_to_look_at();
    while (!ready[source]) source = static_cast<Source>((source + 1) % kSources);

    if (source == StatusTick) {
      next_status += kStatusPeriod;
      auto update = s->state.status_feed->next(s->state.engine, told, encode);
      if (update.text && !co_await send_text(*s, *update.text)) break;
      told = std::move(update.now);
    } else if (source == Broadcast) {
      auto got = *std::exchange(pending, std::nullopt);
      if (got.status == BroadcastReceiver::Status::Closed) break;
      if (!co_await send_text(*s, *got.text)) break;
    } else if (source == Recheck) {
      co_await s->ws.async_close(websocket::close_reason{}, kAwait);
      break;
    } else {
      break;
    }
  }
  s->ended = true;
  s->watch_wake.try_send(boost::system::error_code{});
  s->receiver.reset();
  beast_close_socket(s->ws.next_layer());
}

// The 101 answer of the handshake, written before the WebSocket layer takes the stream.
template <class Stream>
asio::awaitable<bool> write_switch(Stream& stream, const std::string& accept) {
  http::response<http::empty_body> answer{http::status::switching_protocols, 11};
  // Named in lower case, as every other answer of the API names its headers.
  answer.set("connection", "upgrade");
  answer.set("upgrade", "websocket");
  answer.set("sec-websocket-accept", accept);
  auto [ec, n] = co_await http::async_write(stream, answer, kAwait);
  co_return !ec;
}

asio::awaitable<void> open_session(server::UpgradedConnection connection, std::string accept,
                                   server::AppState state, auth::Principal principal) {
  const bool switched =
      co_await std::visit([&](auto& stream) { return write_switch(stream, accept); }, connection.stream);
  if (!switched) co_return;
  WebSocket ws(LiveSocket(std::move(connection.stream), connection.executor));
  ws.read_message_max(kClientMessageLimit);
  ws.auto_fragment(false);
  ws.text(true);
  ws.set_option(websocket::stream_base::timeout{kCloseWait, websocket::stream_base::none(), false});
  std::string opening(kOpening);
  const auto pending = connection.buffer.data();
  opening.append(static_cast<const char*>(pending.data()), pending.size());
  ws.next_layer().discard_writes(true);
  auto [ec] = co_await ws.async_accept(asio::buffer(opening), kAwait);
  ws.next_layer().discard_writes(false);
  if (ec) co_return;
  co_await stream_session(std::move(ws), std::move(state), std::move(principal));
}

}  // namespace

void start_stream_session(server::UpgradedConnection&& connection, std::string accept, server::AppState state,
                          auth::Principal principal) {
  auto executor = connection.executor;
  asio::co_spawn(executor,
                 open_session(std::move(connection), std::move(accept), std::move(state), std::move(principal)),
                 asio::detached);
}

asio::awaitable<void> stream_session(WebSocket ws, server::AppState state, auth::Principal principal) {
  auto s = std::make_shared<Session>(std::move(ws), std::move(state), std::move(principal));
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, drain_client(s), asio::detached);
  asio::co_spawn(executor, watch(s), asio::detached);
  co_await run_session(std::move(s));
}

#pragma GCC diagnostic pop

}  // namespace pelmod::api
