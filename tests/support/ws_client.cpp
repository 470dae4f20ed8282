/*
 * Wraps Beast's asynchronous WebSocket calls in blocking methods. The handshake, the reads and the
 * close each start an operation whose handler stores an error code, then run the io_context on the
 * calling thread until that code is there or time is up. Nothing runs between calls, so a pending
 * read moves on only while a method runs the io_context. Handlers of reads refer to the heap-held
 * Impl, which keeps its address when a WsClient is moved.
 */
#include "ws_client.h"

#include <utility>
#include <variant>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

namespace pelmo_test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr auto kLongest = std::chrono::seconds(20);

}  // namespace

struct WsClient::Impl {
  asio::io_context io;
  // Built on io, so it must be declared after it and destroyed before it.
  websocket::stream<tcp::socket> ws{io};
  beast::flat_buffer buffer;
  HeaderList handshake;
  // Stays true from the start of a read until next takes its result, also across calls that time
  // out, so that two reads never overlap.
  bool reading = false;
  std::optional<boost::system::error_code> result;  // of the pending read, once done
  std::optional<boost::system::error_code> end;     // why the stream ended

  // Runs the client's handlers until `done` holds or `deadline` passes.
  template <class Done>
  void run_until(Done done, std::chrono::steady_clock::time_point deadline) {
    // An io_context that ran out of work stays stopped, and would run no handler in later calls
    // without this.
    io.restart();
    // Zero means that the deadline passed or no work is left.
    while (!done() && io.run_one_until(deadline) > 0) {
    }
  }
};

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here because the header sees Impl only as an incomplete type, which unique_ptr cannot
// delete.
WsClient::WsClient(WsClient&&) noexcept = default;
WsClient& WsClient::operator=(WsClient&&) noexcept = default;
WsClient::~WsClient() = default;

std::variant<WsClient, HttpAnswer> WsClient::open(const pelmo_core::net::SocketAddr& to, std::string_view target,
                                                   const Options& options) {
  auto impl = std::make_unique<Impl>();
  boost::system::error_code ec;
  auto address = asio::ip::make_address(pelmo_core::net::to_string(to.ip), ec);
  if (ec) return HttpAnswer{};
  tcp::socket& socket = impl->ws.next_layer();
  socket.open(address.is_v4() ? tcp::v4() : tcp::v6(), ec);
  // TCP settles its window scale while connecting, so a size set later could not change it.
  if (options.receive_buffer) socket.set_option(asio::socket_base::receive_buffer_size(*options.receive_buffer), ec);
  socket.connect(tcp::endpoint(address, to.port), ec);
  if (ec) return HttpAnswer{};
  impl->ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& request) {
    for (const auto& [name, value] : options.headers) request.set(name, value);
  }));
  // A message above 64 MiB makes the read fail, which ends the stream for next.
  impl->ws.read_message_max(64 * 1024 * 1024);
  websocket::response_type answer;
  std::optional<boost::system::error_code> shaken;
  impl->ws.async_handshake(answer, pelmo_core::net::to_string(to), target,
                           [&shaken](boost::system::error_code e) { shaken = e; });
  impl->run_until([&] { return shaken.has_value(); }, std::chrono::steady_clock::now() + kLongest);
  ec = shaken.value_or(asio::error::timed_out);
  // Copied before ec is checked, since a refusal such as 403 fails the handshake and yet leaves
  // its status and headers in answer.
  HttpAnswer seen;
  seen.status = static_cast<int>(answer.result_int());
  for (const auto& field : answer) seen.headers.emplace_back(field.name_string(), field.value());
  seen.body = answer.body();
  if (ec) return seen;
  impl->handshake = std::move(seen.headers);
  return WsClient(std::move(impl));
}

std::optional<std::string> WsClient::next(std::chrono::milliseconds limit) {
  Impl& s = *impl_;
  if (s.end) return std::nullopt;
  if (!s.reading) {
    s.reading = true;
    s.result.reset();
    s.ws.async_read(s.buffer, [&s](boost::system::error_code ec, std::size_t) { s.result = ec; });
  }
  s.run_until([&] { return s.result.has_value(); }, std::chrono::steady_clock::now() + limit);
  // The read stays pending. With a limit of 100 ms and a message after 250 ms, two calls in a row
  // give none and the third returns it.
  if (!s.result) return std::nullopt;
  s.reading = false;
  if (*s.result) {
    // An error is final: later calls return none at once. ended turns true only here, when next
    // has met the error.
    s.end = *s.result;
    return std::nullopt;
  }
  std::string text = beast::buffers_to_string(s.buffer.data());
  // async_read appends to the buffer, so text left in it would come back at the front of the next
  // message.
  s.buffer.consume(s.buffer.size());
  return text;
}

bool WsClient::ended() const { return impl_->end.has_value(); }

// A dropped connection ends with another code, and a stream that has not ended compares unequal.
bool WsClient::closed_by_server() const { return impl_->end == websocket::error::closed; }

const HeaderList& WsClient::handshake_headers() const { return impl_->handshake; }

bool WsClient::send_text(std::string_view text) {
  boost::system::error_code ec;
  impl_->ws.text(true);
  impl_->ws.write(asio::buffer(text.data(), text.size()), ec);
  return !ec;
}

bool WsClient::send_close() {
  Impl& s = *impl_;
  std::optional<boost::system::error_code> done;
  s.ws.async_close(websocket::close_code::normal, [&done](boost::system::error_code ec) { done = ec; });
  // This may also finish a read that next left pending; its result waits in Impl for the next
  // call.
  s.run_until([&] { return done.has_value(); }, std::chrono::steady_clock::now() + kLongest);
  return done && !*done;
}

std::optional<WsClient> open_stream(const pelmo_core::net::SocketAddr& to, std::string_view target,
                                    const WsClient::Options& options) {
  auto opened = WsClient::open(to, target, options);
  if (auto* refused = std::get_if<HttpAnswer>(&opened)) {
    // Records the failure without leaving the test, so the caller must check the empty result.
    ADD_FAILURE() << "the stream " << target << " was refused: " << refused->status << " " << refused->body;
    return std::nullopt;
  }
  return std::move(std::get<WsClient>(opened));
}

}  // namespace pelmo_test
