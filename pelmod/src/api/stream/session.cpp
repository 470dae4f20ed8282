#include "api/stream/session.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/write.hpp>

#include "guard/still_valid.h"
#include "api/stream/status.h"
#include "api/stream/wakeups.h"
#include "api/stream/ws_frames.h"
#include "base/unix_time.h"
#include "host/await.h"

namespace pelmod::api {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using server::BroadcastReceiver;

constexpr auto kStatusPeriod = std::chrono::seconds(1);
constexpr auto kRecheckPeriod = std::chrono::seconds(30);
// How long the session waits for the client's answer to its close frame.
constexpr auto kCloseWait = std::chrono::seconds(5);
// A status tick that finds no new snapshot looks again a while later (drawn
// between these), up to kMostLooks times before the next regular tick.
constexpr int kLookAgainLeastMs = 50;
constexpr int kLookAgainMostMs = 500;
constexpr int kMostLooks = 10;
// What one write takes at most; the rest waits for the next.
constexpr std::size_t kMostFrames = 256;
constexpr std::size_t kMostBytes = 4 * 1024 * 1024;
// Pings not yet answered; older ones are dropped, as a pong may answer the latest ping only.
constexpr std::size_t kMostPings = 8;
constexpr std::size_t kReadSize = 4096;

// g++ 12 mistakes the coroutine frame's own operator delete for a mismatch
// once the frame's allocation is inlined into its caller.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The session's parts. The loop, the client reader and the clock all run on
// the connection's strand, so the plain fields need no lock.
struct Session {
  Session(LiveSocket s, server::AppState st, auth::Principal p)
      : socket(std::move(s)),
        state(std::move(st)),
        principal(std::move(p)),
        wake(std::make_shared<WakeTarget>(socket.get_executor())),
        alarm(socket.get_executor()) {}

  LiveSocket socket;
  server::AppState state;
  auth::Principal principal;
  // The loop's: raised by the broadcast (through the loop's gathered
  // wake-ups), the client reader and the clock.
  std::shared_ptr<WakeTarget> wake;
  // The clock's; cancelled when the next status tick moved closer or the
  // session ended. Everything that moves it runs on the strand, and the clock
  // reads the times afresh whenever it wakes.
  asio::steady_timer alarm;
  std::optional<BroadcastReceiver> receiver;
  std::vector<std::string> pings;             // payloads of the client's pings, to answer
  bool client_gone = false;                   // the client closed, broke the protocol or went away
  std::optional<std::string> client_close;    // the client closed, with this code (two bytes or none)
  bool signed_out = false;                    // the re-check found the caller's sign-in ended
  bool status_due = true;                     // a status tick fell due; the first is at once
  bool ended = false;                         // the loop is done
  Clock::time_point next_status = Clock::now() + kStatusPeriod;
  std::optional<Clock::time_point> sending_since;  // a write is under way, since then
  int looks_left = kMostLooks;                     // looks again before the next regular tick
};

std::minstd_rand& generator() {
  thread_local std::minstd_rand g{std::random_device{}()};
  return g;
}

// Whether a pass of the loop puts the status message before the broadcast
// texts, so that neither is preferred.
bool status_first() { return std::bernoulli_distribution(0.5)(generator()); }

// How long after a tick that found no new snapshot the session looks again.
// Drawn, so that the sessions that move spread over the second instead of
// all ticking together just after the engine publishes: a status message
// being written holds up the broadcast texts behind it.
Clock::duration look_again_delay() {
  return std::chrono::milliseconds(std::uniform_int_distribution<int>(kLookAgainLeastMs, kLookAgainMostMs)(generator()));
}

// Reads the client's frames, answers its pings through the loop and drops
// the rest, until the client closes, breaks the protocol or goes away.
asio::awaitable<void> read_client(std::shared_ptr<Session> s, std::string early) {
  ws::ClientReader reader(kClientMessageLimit);
  std::vector<std::string> pings;
  auto outcome = reader.feed(early, pings);
  std::array<char, kReadSize> buffer{};
  while (outcome == ws::ClientReader::Outcome::Reading) {
    if (!pings.empty()) {
      for (std::string& ping : pings) s->pings.push_back(std::move(ping));
      pings.clear();
      if (s->pings.size() > kMostPings) s->pings.erase(s->pings.begin(), s->pings.end() - kMostPings);
      raise(*s->wake);
    }
    auto [ec, n] = co_await s->socket.async_read_some(asio::buffer(buffer), kAwait);
    if (ec) break;
    outcome = reader.feed(std::string_view(buffer.data(), n), pings);
  }
  if (outcome == ws::ClientReader::Outcome::Closed) s->client_close = std::string(reader.close_code());
  s->client_gone = true;
  raise(*s->wake);
}

// Beside the loop, on one timer: the status ticks, the sign-in re-check every
// 30 s and the deadline of a write. A write never holds up the re-check.
asio::awaitable<void> keep_time(std::shared_ptr<Session> s) {
  Clock::time_point next_recheck = Clock::now() + kRecheckPeriod;
  while (!s->ended) {
    Clock::time_point due = s->signed_out ? s->next_status : std::min(s->next_status, next_recheck);
    if (s->sending_since) due = std::min(due, *s->sending_since + kSendDeadline);
    s->alarm.expires_at(due);
    co_await s->alarm.async_wait(kAwait);
    if (s->ended) break;
    const auto now = Clock::now();
    if (s->sending_since && now >= *s->sending_since + kSendDeadline) {
      s->socket.abort();
      break;
    }
    if (now >= s->next_status) {
      // Ticks missed while the loop was busy come as one: each would bring the newest snapshot.
      while (s->next_status <= now) s->next_status += kStatusPeriod;
      s->status_due = true;
      raise(*s->wake);
    }
    if (s->signed_out || now < next_recheck) continue;
    next_recheck += kRecheckPeriod;
    if (!access::principal_still_valid(s->state, s->principal)) {
      s->signed_out = true;
      // A write under way would hold the close frame back: the connection
      // ends without it, and what the client has not yet taken never reaches it.
      if (s->sending_since) {
        s->socket.abort();
        break;
      }
      raise(*s->wake);
    }
  }
}

std::optional<std::string> encode_status(const std::vector<pelmo_core::engine::DeviceStatus>* told,
                                         const std::vector<pelmo_core::engine::DeviceStatus>& now) {
  return status_update(told, now, static_cast<std::uint64_t>(pelmo_core::unix_now()));
}

// A status tick: what changed since the snapshot the client was told about,
// from the feed. Sending is the caller's.
server::StatusFeed::Update status_tick(Session& s, const server::StatusList& told) {
  static const server::StatusFeed::Encode encode = encode_status;
  auto update = s.state.status_feed->next(s.state.engine, told, encode);
  if (told && update.now == told) {
    // The engine has not published since the last tick: this session's ticks
    // run just ahead of the engine's, and would miss every other snapshot
    // whenever the two drift across each other. Looking again a little later
    // moves the ticks to after the engine's.
    if (s.looks_left > 0) {
      --s.looks_left;
      s.next_status = std::min(s.next_status, Clock::now() + look_again_delay());
      s.alarm.cancel();
    }
  } else {
    s.looks_left = kMostLooks;
  }
  return update;
}

// The frames of one write: each a header and a payload that stays where it
// is (a shared text, or a ping's payload held here) until the write is done.
class Batch {
 public:
  void add(ws::Opcode opcode, std::string_view payload) {
    frames_.push_back({ws::server_header(opcode, payload.size()), payload});
    bytes_ += payload.size();
  }
  void hold(server::LiveText text) { held_.push_back(std::move(text)); }
  bool full() const { return frames_.size() >= kMostFrames || bytes_ >= kMostBytes; }
  bool empty() const { return frames_.empty(); }

  const std::vector<asio::const_buffer>& buffers() {
    buffers_.clear();
    for (const Frame& f : frames_) {
      buffers_.emplace_back(f.header.bytes.data(), f.header.size);
      if (!f.payload.empty()) buffers_.emplace_back(f.payload.data(), f.payload.size());
    }
    return buffers_;
  }

  // Ready for the next write; the vectors keep their room.
  void clear() {
    frames_.clear();
    held_.clear();
    buffers_.clear();
    bytes_ = 0;
  }

 private:
  struct Frame {
    ws::FrameHeader header;
    std::string_view payload;
  };
  std::vector<Frame> frames_;
  std::vector<server::LiveText> held_;
  std::vector<asio::const_buffer> buffers_;
  std::size_t bytes_ = 0;
};

// What is left of `buffers` once their first `done` bytes are written.
std::vector<asio::const_buffer> rest_of(const std::vector<asio::const_buffer>& buffers, std::size_t done) {
  std::vector<asio::const_buffer> rest;
  for (const asio::const_buffer& b : buffers) {
    if (done >= b.size()) {
      done -= b.size();
      continue;
    }
    rest.push_back(b + done);
    done = 0;
  }
  return rest;
}

// Writes to the plain socket, which never blocks, as much of `buffers` as it
// takes now; the bytes written. Nearly every batch fits in the socket's room,
// and writing it here spares the event loop an operation and a resumption per
// write, which at a thousand sessions is most of their cost.
std::size_t write_now(LiveSocket::Plain& socket, const std::vector<asio::const_buffer>& buffers,
                      boost::system::error_code& failed) {
  const std::size_t total = asio::buffer_size(buffers);
  std::size_t done = 0;
  while (done < total) {
    boost::system::error_code ec;
    // One call takes a limited number of buffers, so a long batch takes several.
    const std::size_t n = done == 0 ? socket.write_some(buffers, ec) : socket.write_some(rest_of(buffers, done), ec);
    done += n;
    if (ec == asio::error::would_block || ec == asio::error::try_again) break;
    if (ec) {
      failed = ec;
      break;
    }
  }
  return done;
}

// Writes `batch`; false when the write failed or missed its deadline.
asio::awaitable<bool> send(Session& s, Batch& batch) {
  s.sending_since = Clock::now();
  boost::system::error_code failed;
  if (s.socket.is_tls()) {
    // TLS makes a record of each buffer it is given, so the batch goes in one
    // piece; the copy is released once written, to hold no large buffer between writes.
    std::string flat;
    flat.reserve(asio::buffer_size(batch.buffers()));
    for (const asio::const_buffer& b : batch.buffers()) flat.append(static_cast<const char*>(b.data()), b.size());
    auto [ec, n] = co_await asio::async_write(s.socket, asio::buffer(flat), kAwait);
    failed = ec;
  } else {
    const std::vector<asio::const_buffer>& buffers = batch.buffers();
    const std::size_t done = write_now(s.socket.socket(), buffers, failed);
    if (!failed && done < asio::buffer_size(buffers)) {
      auto [ec, n] = co_await asio::async_write(s.socket, rest_of(buffers, done), kAwait);
      failed = ec;
    }
  }
  s.sending_since.reset();
  co_return !failed;
}

// Sends the close frame and gives the client a moment to answer it.
asio::awaitable<void> close_stream(Session& s) {
  Batch close;
  close.add(ws::Opcode::Close, {});
  if (!co_await send(s, close)) co_return;
  if (s.client_gone) co_return;
  asio::steady_timer limit(s.socket.get_executor());
  limit.expires_after(kCloseWait);
  while (!s.client_gone) {
    auto result = co_await (limit.async_wait(kAwait) || s.wake->channel.async_receive(kAwait));
    if (result.index() == 0) break;
  }
}

asio::awaitable<void> run_session(std::shared_ptr<Session> s) {
  s->receiver.emplace(s->state.events.subscribe());
  s->receiver->set_wake([target = std::weak_ptr(s->wake), executor = s->socket.get_executor(),
                         &wakeups = StreamWakeups::of(s->socket.get_executor())] {
    if (auto t = target.lock()) wakeups.mark(std::move(t), executor);
  });
  server::StatusList told;  // the snapshot the client was last told about; none before the first message
  bool channel_closed = false;
  Batch batch;
  std::vector<std::string> pongs;

  while (!channel_closed) {
    if (s->client_close) {
      // The closing handshake's answer, and nothing more.
      Batch answer;
      answer.add(ws::Opcode::Close, *s->client_close);
      co_await send(*s, answer);
      break;
    }
    if (s->client_gone) break;
    if (s->signed_out) {
      co_await close_stream(*s);
      break;
    }
    // Everything ready goes into one write: the pongs, then the status
    // message and the broadcast texts in an order drawn for each write.
    pongs = std::exchange(s->pings, std::move(pongs));
    for (const std::string& pong : pongs) batch.add(ws::Opcode::Pong, pong);
    std::optional<server::StatusFeed::Update> update;
    auto add_status = [&] {
      if (!s->status_due) return;
      s->status_due = false;
      update = status_tick(*s, told);
      if (update->text) {
        batch.add(ws::Opcode::Text, *update->text);
        batch.hold(update->text);
      }
    };
    const bool status_before = status_first();
    if (status_before) add_status();
    while (!batch.full()) {
      auto got = s->receiver->try_recv();
      // Messages a slow client missed are skipped without notice.
      if (got.status == BroadcastReceiver::Status::Lagged) got = s->receiver->try_recv();
      if (got.status == BroadcastReceiver::Status::Empty) break;
      if (got.status == BroadcastReceiver::Status::Closed) {
        channel_closed = true;
        break;
      }
      batch.add(ws::Opcode::Text, *got.text);
      batch.hold(std::move(got.text));
    }
    if (!status_before) add_status();

    if (batch.empty()) {
      if (update) told = std::move(update->now);
      if (!s->status_due && !channel_closed) co_await s->wake->channel.async_receive(kAwait);
      continue;
    }
    if (!co_await send(*s, batch)) break;
    batch.clear();
    pongs.clear();
    if (update) told = std::move(update->now);
  }
  s->ended = true;
  s->alarm.cancel();
  s->receiver.reset();
  s->socket.close();
}

// The 101 answer of the handshake.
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
  LiveSocket socket(std::move(connection.stream), connection.executor);
  // A short message after a long one goes out at once, not when the client's acknowledgement comes.
  boost::system::error_code ignored;
  socket.socket().set_option(asio::ip::tcp::no_delay(true), ignored);
  const auto early = connection.buffer.data();
  co_await stream_session(std::move(socket), std::string(static_cast<const char*>(early.data()), early.size()),
                          std::move(state), std::move(principal));
}

}  // namespace

void start_stream_session(server::UpgradedConnection&& connection, std::string accept, server::AppState state,
                          auth::Principal principal) {
  auto executor = connection.executor;
  asio::co_spawn(executor,
                 open_session(std::move(connection), std::move(accept), std::move(state), std::move(principal)),
                 asio::detached);
}

asio::awaitable<void> stream_session(LiveSocket socket, std::string early, server::AppState state,
                                     auth::Principal principal) {
  // Writes are tried at once and wait only for what the socket cannot take.
  boost::system::error_code ignored;
  socket.socket().non_blocking(true, ignored);
  auto s = std::make_shared<Session>(std::move(socket), std::move(state), std::move(principal));
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, read_client(s, std::move(early)), asio::detached);
  asio::co_spawn(executor, keep_time(s), asio::detached);
  co_await run_session(std::move(s));
}

#pragma GCC diagnostic pop

}  // namespace pelmod::api
