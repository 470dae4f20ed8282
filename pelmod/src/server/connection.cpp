#include "server/connection.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/log.h"
#include "frame/upgrade.h"
#include "host/await.h"
#include "server/owed_replies.h"
#include "server/read_buffer.h"
#include "state/server_log.h"

namespace pelmod::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;
using Clock = std::chrono::steady_clock;

// The most that one write hands the socket: between the pieces of a long
// answer its worker serves the other connections, so a short answer never
// waits for a long one to be copied out whole.
constexpr std::size_t kWritePiece = 256 * 1024;

const boost::system::error_category& http_category() {
  return http::make_error_code(http::error::end_of_stream).category();
}

tcp::socket& socket_of(tcp::socket& s) { return s; }
tcp::socket& socket_of(TlsStream& s) { return s.next_layer(); }

// Closes the connection's socket when one step takes longer than its limit,
// which makes the step fail. Arming it again replaces the earlier limit. It
// lives in the connection's frame and runs on the connection's strand.
class Watchdog {
 public:
  Watchdog(const asio::any_io_executor& executor, tcp::socket& socket) : timer_(executor), socket_(&socket) {}
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog() { state_->alive = false; }

  void arm(Clock::duration limit) {
    std::uint64_t round = ++state_->round;
    timer_.expires_after(limit);
    timer_.async_wait([state = state_, round, socket = socket_](boost::system::error_code ec) {
      // A wait that was replaced, or outlived its connection, does nothing.
      if (ec || !state->alive || state->round != round) return;
      boost::system::error_code ignored;
      socket->close(ignored);
    });
  }

  // Closes the socket from any thread, unless the connection has gone or has
  // moved on from the step armed now.
  std::function<void()> closer() {
    return [executor = timer_.get_executor(), state = state_, round = state_->round, socket = socket_] {
      asio::post(executor, [state, round, socket] {
        if (!state->alive || state->round != round) return;
        boost::system::error_code ignored;
        socket->close(ignored);
      });
    };
  }

 private:
  struct State {
    bool alive = true;
    std::uint64_t round = 0;  // the current arming
  };
  asio::steady_timer timer_;
  tcp::socket* socket_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The request target's path and query as sent. An absolute target
// ("http://host/p?q") gives its path; one without a path gives "/".
void split_target(std::string_view target, api::Request& request) {
  std::size_t mark = target.find('?');
  std::string_view path = target.substr(0, mark);
  if (mark != std::string_view::npos) request.query = std::string(target.substr(mark + 1));
  if (!path.starts_with('/') && path != "*") {
    std::size_t scheme = path.find("://");
    std::size_t slash = scheme == std::string_view::npos ? std::string_view::npos : path.find('/', scheme + 3);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
  }
  request.path = path.empty() ? "/" : std::string(path);
}

// The HTTP/2 connection preface's first line, whether the parser took it as a
// request line or refused its version.
bool opens_with_http2_preface(const ReadBuffer& buffer, const http::request_parser<http::empty_body>& head,
                              const boost::system::error_code& ec) {
  if (!ec) {
    const auto& h = head.get();
    return h.method_string() == "PRI" && h.target() == "*" && h.version() == 20;
  }
  constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n";
  auto data = buffer.data();
  std::string_view seen(static_cast<const char*>(data.data()), data.size());
  return seen.starts_with(kPreface);
}

// Runs the handler and waits for its answer, which may come from any thread.
asio::awaitable<api::Response> call(const api::Handler& handler, api::Request request) {
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(api::Response)>(
      [&handler, &request](auto completion) {
        // Counted as work, so that the runtime stays up while the handler waits elsewhere.
        auto executor = asio::prefer(asio::get_associated_executor(completion), asio::execution::outstanding_work.tracked);
        // And counted as owed until the reply is gone (declared first, it ends last): the
        // thread that answers (a hashing worker, say) may hold it while the runtime ends,
        // and the runtime's context must outlive the executor it holds.
        using Executor = decltype(executor);
        using Completion = decltype(completion);
        struct Pending {
          OwedReplies::Owed owed;
          Executor work;
          Completion done;
        };
        auto owed = asio::use_service<OwedReplies>(asio::query(executor, asio::execution::context)).owe();
        api::Reply reply([pending = Pending{std::move(owed), std::move(executor), std::move(completion)}](
                             api::Response answer) mutable {
          // The counted executor travels with the answer and ends on the connection's thread.
          auto target = asio::prefer(pending.work, asio::execution::outstanding_work.untracked);
          asio::post(target, [done = std::move(pending.done), answer = std::move(answer),
                              work = std::move(pending.work)]() mutable { std::move(done)(std::move(answer)); });
        });
        try {
          handler(std::move(request), std::move(reply));
        } catch (const std::exception& e) {
          logger().error("API handler failed: {}", e.what());
        } catch (...) {
          logger().error("API handler failed");
        }
      },
      asio::use_awaitable);
}

// Writes `answer`'s status and headers with `text` as its body, whose type the
// body kind `Body` fixes.
template <class Body, class Stream>
asio::awaitable<bool> write_answer_as(Stream& stream, Watchdog& dog, const HttpLimits& limits,
                                      const api::Response& answer, typename Body::value_type text, unsigned version,
                                      bool head_only, bool keep_alive) {
  http::response<Body> res{static_cast<http::status>(answer.status), version};
  for (const auto& h : answer.headers) res.insert(h.name, h.value);
  res.keep_alive(keep_alive);
  const bool bodiless = answer.status < 200 || answer.status == 204 || answer.status == 304;
  if (!bodiless) {
    res.content_length(text.size());
    // A HEAD answer keeps the GET answer's length and leaves out its body.
    if (!head_only) res.body() = std::move(text);
  }
  dog.arm(limits.transfer);
  http::response_serializer<Body> writer(res);
  writer.limit(kWritePiece);
  auto [ec, written] = co_await http::async_write(stream, writer, kAwait);
  co_return !ec;
}

template <class Stream>
asio::awaitable<bool> write_answer(Stream& stream, Watchdog& dog, const HttpLimits& limits, api::Response answer,
                                   unsigned version, bool head_only, bool keep_alive) {
  if (answer.shared_body || !answer.static_body.empty() || answer.secret) {
    // Held bytes go out as they are, a span over them, never a copy; a secret
    // body stays in its answer, which wipes it once written (or dropped).
    std::string_view bytes = answer.shared_body           ? std::string_view(*answer.shared_body)
                             : answer.static_body.empty() ? std::string_view(answer.body)
                                                          : answer.static_body;
    boost::span<const char> held(bytes.data(), bytes.size());
    co_return co_await write_answer_as<http::span_body<const char>>(stream, dog, limits, answer, held, version, head_only,
                                                                    keep_alive);
  }
  std::string body = std::move(answer.body);
  co_return co_await write_answer_as<http::string_body>(stream, dog, limits, answer, std::move(body), version, head_only,
                                                        keep_alive);
}

// Sends the TLS closure alert without waiting for the client's, so that a
// client can tell the end of the answers from a cut connection.
asio::awaitable<void> close_tls(tcp::socket&, Watchdog&, const HttpLimits&) { co_return; }
asio::awaitable<void> close_tls(TlsStream& stream, Watchdog& dog, const HttpLimits& limits) {
  if (!stream.next_layer().is_open()) co_return;
  SSL_set_shutdown(stream.native_handle(), SSL_get_shutdown(stream.native_handle()) | SSL_RECEIVED_SHUTDOWN);
  dog.arm(limits.linger);
  co_await stream.async_shutdown(kAwait);
}

// Ends the connection. With `linger` the answer arrives even when the client
// is still sending: our side is shut first, then what keeps coming is read and
// dropped for a little while, then the socket closes.
template <class Stream>
asio::awaitable<void> end_connection(Stream& stream, Watchdog& dog, const HttpLimits& limits, bool linger) {
  co_await close_tls(stream, dog, limits);
  tcp::socket& socket = socket_of(stream);
  boost::system::error_code ec;
  if (linger) socket.shutdown(tcp::socket::shutdown_send, ec);
  if (linger && !ec) {
    dog.arm(limits.linger);
    std::array<char, 16 * 1024> scratch{};
    std::size_t drained = 0;
    while (drained < limits.linger_bytes) {
      auto [read_ec, n] = co_await socket.async_read_some(asio::buffer(scratch), kAwait);
      if (read_ec) break;
      drained += n;
    }
  }
  socket.close(ec);
}

// An empty answer to a request that cannot be served, then the end of the connection.
template <class Stream>
asio::awaitable<void> refuse_and_close(Stream& stream, Watchdog& dog, const HttpLimits& limits, std::uint16_t status,
                                       unsigned version) {
  bool written = co_await write_answer(stream, dog, limits, api::Response::empty(status), version, false, false);
  co_await end_connection(stream, dog, limits, written);
}

// Whether the body's framing is plain (RFC 9112 6.1, 6.3): a Transfer-Encoding
// must end in chunked, come without a Content-Length and not in HTTP/1.0, or
// the body could be read as a next request.
bool framing_is_sound(const http::request_parser<http::empty_body>& head) {
  const auto& h = head.get();
  if (h.find(http::field::transfer_encoding) == h.end()) return true;
  return head.chunked() && h.find(http::field::content_length) == h.end() && h.version() >= 11;
}

template <class Stream>
asio::awaitable<void> serve_requests(Stream& stream, tls::Peer peer, const ConnectionSetup& setup) {
  auto executor = co_await asio::this_coro::executor;
  const HttpLimits& limits = setup.limits;
  Watchdog dog(executor, socket_of(stream));
  ReadBuffer buffer;
  for (bool first = true;; first = false) {
    http::request_parser<http::empty_body> head;
    head.header_limit(static_cast<std::uint32_t>(limits.header_bytes));
    head.body_limit(boost::none);
    dog.arm(limits.idle);
    // While it waits for a request, the connection's descriptor may be taken back for a new one.
    AcceptGate::Idle waiting;
    if (setup.gate) waiting = setup.gate->idle(dog.closer());
    auto [ec, head_bytes] = co_await http::async_read_header(stream, buffer, head, kAwait);
    waiting = AcceptGate::Idle();
    // An HTTP/2 client opens with "PRI * HTTP/2.0": this server speaks HTTP/1.1 only.
    if (first && opens_with_http2_preface(buffer, head, ec)) break;
    if (ec) {
      // A client that went away gets nothing; one that sent no HTTP gets 400
      // (431 for a head past the limit) and the connection ends.
      if (ec.category() != http_category() || ec == http::error::end_of_stream ||
          ec == http::error::partial_message) {
        break;
      }
      co_await refuse_and_close(stream, dog, limits, ec == http::error::header_limit ? 431 : 400, 11);
      co_return;
    }

    const auto& h = head.get();
    // Targets are ASCII: paths and queries reach the guard, the logs and the audit log as sent.
    if (!std::ranges::all_of(h.target(), [](char c) { return c > 0x20 && c < 0x7f; }) || !framing_is_sound(head)) {
      co_await refuse_and_close(stream, dog, limits, 400, h.version());
      co_return;
    }

    api::Request request;
    request.method = std::string(h.method_string());
    split_target(h.target(), request);
    for (const auto& field : h) {
      request.headers.push_back(api::Header{std::string(field.name_string()), std::string(field.value())});
    }
    request.peer = peer;
    const unsigned version = h.version();
    const bool head_only = request.method == "HEAD";
    const auto length = head.content_length();
    const bool has_body = head.chunked() || length.value_or(0) > 0;
    const std::string* expect = request.header("expect");
    const bool expects_continue = expect != nullptr && api::equals_ignoring_case(*expect, "100-continue");
    bool close_after = !h.keep_alive();
    // Kept for a handler that takes the connection over.
    std::optional<http::request<http::empty_body>> upgrade_head;
    if (request.header("upgrade") != nullptr) upgrade_head = h;

    std::variant<const api::Handler*, api::Response> admitted = api::Response::empty(500);
    try {
      admitted = setup.service->admit(request);
    } catch (const std::exception& e) {
      logger().error("API request guard failed: {}", e.what());
    }

    api::Response answer;
    if (auto* refusal = std::get_if<api::Response>(&admitted)) {
      answer = std::move(*refusal);
      // The body was not read: the connection cannot carry another request.
      if (has_body) close_after = true;
    } else {
      if (has_body && length && *length > api::kBodyLimit) {
        request.body_state = api::BodyState::TooLarge;
        close_after = true;
      } else if (has_body) {
        if (expects_continue) {
          http::response<http::empty_body> go_on{http::status::continue_, version};
          dog.arm(limits.transfer);
          auto [cont_ec, cont_bytes] = co_await http::async_write(stream, go_on, kAwait);
          if (cont_ec) break;
        }
        http::request_parser<WipedStringBody> full(std::move(head));
        full.body_limit(api::kBodyLimit);
        dog.arm(limits.transfer);
        auto [body_ec, body_bytes] = co_await http::async_read(stream, buffer, full, kAwait);
        if (body_ec == http::error::body_limit) {
          request.body_state = api::BodyState::TooLarge;
          close_after = true;
        } else if (body_ec) {
          if (body_ec.category() != http_category() || body_ec == http::error::partial_message) break;
          request.body_state = api::BodyState::Failed;
          request.body_failure = body_ec.message();
          close_after = true;
        } else {
          request.body = std::move(full.get().body());
        }
      }
      request.upgradable = upgrade_head.has_value() && !close_after;
      answer = co_await call(*std::get<const api::Handler*>(admitted), std::move(request));
    }

    if (answer.take_over && upgrade_head && !close_after) {
      // What followed the head goes with the connection; the read buffer wipes its copy.
      beast::flat_buffer pending;
      auto unread = buffer.data();
      pending.commit(asio::buffer_copy(pending.prepare(unread.size()), unread));
      buffer.consume(buffer.size());
      answer.take_over(UpgradedConnection{std::move(stream), std::move(*upgrade_head), std::move(pending), peer, executor});
      co_return;
    }

    bool written = co_await write_answer(stream, dog, limits, std::move(answer), version, head_only, !close_after);
    if (!written) break;
    if (close_after) {
      co_await end_connection(stream, dog, limits, true);
      co_return;
    }
  }
  co_await end_connection(stream, dog, limits, false);
}

template <class Stream>
asio::awaitable<void> serve_guarded(Stream stream, tls::Peer peer, std::shared_ptr<const ConnectionSetup> setup) {
  try {
    co_await serve_requests(stream, peer, *setup);
  } catch (const std::exception& e) {
    logger().error("connection from {}: {}", pelmo_core::net::to_string(peer.addr), e.what());
  }
}

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket socket, tls::Peer peer, std::shared_ptr<const ConnectionSetup> setup) {
  return serve_guarded(std::move(socket), peer, std::move(setup));
}

asio::awaitable<void> serve_connection(TlsStream stream, tls::Peer peer, std::shared_ptr<const ConnectionSetup> setup) {
  return serve_guarded(std::move(stream), peer, std::move(setup));
}

}  // namespace pelmod::server
