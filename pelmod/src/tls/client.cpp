/*
 * Opens TLS connections to a server that is judged by its certificate's fingerprint, and reads and
 * writes over them. connect_pinned moves the attempt to a new strand, where the name is resolved,
 * TCP connects and the handshake runs, under one time limit for the first two and another for the
 * last. OpenSSL never touches the socket: it works on two memory buffers, which fill() feeds from
 * the network and flush() empties to it. Those buffers, the write flag and the TLS object have no
 * lock, so every operation on a stream must run on its strand.
 */
#include "tls/client.h"

#include <array>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <openssl/err.h>

#include "base/ip.h"
#include "host/await.h"
#include "host/tcp_socket.h"
#include "tls/openssl.h"
#include "tls/pinned.h"

namespace pelmod::tls {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using boost::system::error_code;
using pelmo_core::Error;
using pelmo_core::Result;
using pelmo_core::fail;

// Large enough for one whole TLS record with its header and expansion.
constexpr std::size_t kRecordBuffer = 16 * 1024 + 512;
constexpr std::size_t kMaxDnsName = 253;
constexpr std::size_t kMaxDnsLabel = 63;

// "6 seconds" as the messages say it; shortened limits read in milliseconds.
std::string describe(std::chrono::steady_clock::duration d) {
  // 6000 ms reads "6 seconds" and 1000 ms "1 second", while 1500 ms stays "1500 ms" because it is
  // no whole number of seconds.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 != 0) return fmt::format("{} ms", ms);
  return ms == 1000 ? "1 second" : fmt::format("{} seconds", ms / 1000);
}

bool is_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// A host name as TLS server names allow it: dot-separated labels of letters,
// digits, "-" and "_", no label empty, longer than 63 or with a "-" at either
// end, 253 characters at most (one final "." allowed), and not all digits in
// the last label (that is a malformed IPv4 address, not a name).
bool is_dns_name(std::string_view name) {
  // Strips one dot only: "host.." becomes "host.", whose last label is empty and is refused below.
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > kMaxDnsName) return false;
  std::string_view last;
  while (true) {
    std::size_t dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    if (label.empty() || label.size() > kMaxDnsLabel || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!is_label_char(c)) return false;
    }
    last = label;
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  return last.find_first_not_of("0123456789") != std::string_view::npos;
}

// Only SSL_ERROR_SSL comes with a reason in the error queue. For other errors the queue is
// emptied, so that old entries do not colour the next call's result. Must run on the thread of the
// failed call, before any wait.
std::string failure_text(int ssl_error, std::string_view fallback) {
  if (ssl_error == SSL_ERROR_SSL) return ossl::take_error(fallback);
  ERR_clear_error();
  return std::string(fallback);
}

// Takes the place of OpenSSL's own chain verification: issuer, dates and names are not examined
// here, and the answer is that of `pinned` for the leaf's exact DER bytes. A missing leaf or a
// failed encoding is refused.
int verify_callback(X509_STORE_CTX* store, void* arg) {
  auto* pinned = static_cast<Pinned*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  int len = leaf == nullptr ? 0 : i2d_X509(leaf, nullptr);
  if (len > 0) {
    Der der(static_cast<std::size_t>(len));
    unsigned char* p = der.data();
    if (i2d_X509(leaf, &p) == len && pinned->verify_server_cert(der)) {
      X509_STORE_CTX_set_error(store, X509_V_OK);
      return 1;
    }
  }
  // Gives OpenSSL a reason for the refusal, which it turns into the alert sent to the server.
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

using Resolved = asio::experimental::concurrent_channel<void(error_code, tcp::resolver::results_type)>;

// Resolution runs as a task of its own: a resolver that hangs must not hold the
// caller past its time limit, and the system resolver cannot be interrupted.
asio::awaitable<void> resolve(std::string host, std::string port, tcp::resolver::flags flags,
                              std::shared_ptr<Resolved> out) {
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] = co_await resolver.async_resolve(host, port, flags, kAwait);
  // The channel has room for the one result, so this does not wait for a receiver. Shared
  // ownership keeps the channel alive even when the caller has timed out and gone.
  out->try_send(ec, std::move(results));
}

}  // namespace

// Lives on the heap, so the buffers and the socket keep their addresses when the PinnedStream is
// moved.
struct PinnedStream::Impl {
  explicit Impl(const asio::any_io_executor& strand, std::optional<Fingerprint> want)
      : executor(strand), socket(strand), pinned(std::make_shared<Pinned>(want)), flushed(strand) {
    // Never expires by itself: the timer serves as a condition variable, and a wait on it ends
    // when flush() cancels it.
    flushed.expires_at(asio::steady_timer::time_point::max());
  }

  // Sets up the client TLS state over two memory buffers.
  Result<void> start_tls(const std::string& host, bool sni);
  asio::awaitable<Result<void>> handshake();
  // Sends what TLS has written so far; one writer at a time, later ones wait for it.
  asio::awaitable<error_code> flush();
  // Reads what the socket has into TLS's input.
  asio::awaitable<error_code> fill();

  asio::any_io_executor executor;  // a strand
  tcp::socket socket;
  std::shared_ptr<Pinned> pinned;  // outlives ctx, whose verify callback points at it
  ossl::Ctx ctx;
  ossl::Ssl ssl;
  BIO* net_in = nullptr;   // owned by ssl: bytes from the server, for TLS to read
  BIO* net_out = nullptr;  // owned by ssl: bytes TLS wrote, to send to the server
  // True while a send is using out_buf; set and cleared on the strand only.
  bool writing = false;
  asio::steady_timer flushed;  // cancelled after every write, to wake waiting writers
  error_code write_error;      // the first failed write; every later flush reports it
  // fill() has no guard like `writing`, so only one read or handshake may be under way at a time.
  std::array<std::uint8_t, kRecordBuffer> in_buf{};
  std::array<std::uint8_t, kRecordBuffer> out_buf{};
};

Result<void> PinnedStream::Impl::start_tls(const std::string& host, bool sni) {
  // Old entries in the thread's queue would otherwise be reported as the cause of a failure below.
  ERR_clear_error();
  ctx.reset(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return fail(ossl::take_error("cannot make a TLS context"));
  SSL_CTX* c = ctx.get();
  if (SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) == 0 || SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION) == 0) {
    return fail(ossl::take_error("cannot set the protocol versions"));
  }
  // No earlier session is kept or offered, so the handshake is a full one, in which the server
  // shows its certificate to the callback.
  SSL_CTX_set_options(c, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
  // Needed for the callback to count: without SSL_VERIFY_PEER a client carries on even when
  // verification fails.
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(c, verify_callback, pinned.get());

  ssl.reset(SSL_new(c));
  if (!ssl) return fail(ossl::take_error("cannot make a TLS connection"));
  // An empty memory BIO asks for a retry, which OpenSSL reports as SSL_ERROR_WANT_READ; the loops
  // below take that as the sign to call fill().
  net_in = BIO_new(BIO_s_mem());
  net_out = BIO_new(BIO_s_mem());
  if (net_in == nullptr || net_out == nullptr) {
    // Nothing owns the BIOs until SSL_set_bio, so they are freed by hand; BIO_free accepts null.
    BIO_free(net_in);
    BIO_free(net_out);
    net_in = net_out = nullptr;
    return fail(ossl::take_error("out of memory"));
  }
  SSL_set_bio(ssl.get(), net_in, net_out);
  SSL_set_connect_state(ssl.get());
  // The server name extension may carry DNS names only, so the caller passes false for an IP
  // address.
  if (sni && SSL_set_tlsext_host_name(ssl.get(), host.c_str()) != 1) {
    return fail(ossl::take_error("cannot set the server name"));
  }
  return {};
}

asio::awaitable<error_code> PinnedStream::Impl::flush() {
  for (;;) {
    // A failed write leaves a gap in the TLS byte stream, so nothing may be sent after it.
    if (write_error) co_return write_error;
    if (writing) {
      co_await flushed.async_wait(kAwait);
      // Starts over after waking, since another waiter may have begun a write first or the last
      // write may have failed.
      continue;
    }
    std::size_t pending = BIO_ctrl_pending(net_out);
    // With no write under way and nothing pending, the caller's bytes have been sent, by this call
    // or by another one.
    if (pending == 0) co_return error_code{};
    // Takes at most one buffer per round: 40000 pending bytes go out as 16896, 16896 and 6208.
    int n = BIO_read(net_out, out_buf.data(), static_cast<int>(std::min(pending, out_buf.size())));
    if (n <= 0) co_return error_code{};
    // Set before the wait, so that no other flush overwrites out_buf or sends later bytes ahead of
    // these.
    writing = true;
    auto [ec, sent] = co_await asio::async_write(socket, asio::buffer(out_buf.data(), static_cast<std::size_t>(n)),
                                                 kAwait);
    writing = false;
    flushed.cancel();
    if (ec) write_error = ec;
  }
}

asio::awaitable<error_code> PinnedStream::Impl::fill() {
  auto [ec, n] = co_await socket.async_read_some(asio::buffer(in_buf), kAwait);
  if (ec) co_return ec;
  // A memory BIO grows as needed and takes all `n` bytes.
  BIO_write(net_in, in_buf.data(), static_cast<int>(n));
  co_return error_code{};
}

asio::awaitable<Result<void>> PinnedStream::Impl::handshake() {
  for (;;) {
    ERR_clear_error();
    int r = SSL_do_handshake(ssl.get());
    // SSL_get_error also looks at the thread's error queue, so it must follow its call directly,
    // with the queue cleared beforehand.
    int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl.get(), r);
    // The error queue belongs to this thread; read it before the next wait.
    std::string failure = err == SSL_ERROR_NONE || err == SSL_ERROR_WANT_READ ? std::string()
                                                                              : failure_text(err, "handshake failed");
    // Our next flight, or the alert that tells the server why we stop.
    if (error_code ec = co_await flush(); ec && failure.empty()) co_return fail(ec.message());
    // Checked after the flush, because the last handshake step can leave a message that the server
    // still waits for.
    if (r == 1) co_return Result<void>{};
    if (err != SSL_ERROR_WANT_READ) co_return fail(failure);
    if (error_code ec = co_await fill(); ec) {
      co_return fail(ec == asio::error::eof ? std::string("tls handshake eof") : ec.message());
    }
  }
}

// The members below are defined here because unique_ptr needs the complete Impl to delete it. A
// moved-from stream holds no Impl and must not be used.
PinnedStream::PinnedStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PinnedStream::PinnedStream(PinnedStream&&) noexcept = default;
PinnedStream& PinnedStream::operator=(PinnedStream&&) noexcept = default;
PinnedStream::~PinnedStream() = default;

const asio::any_io_executor& PinnedStream::executor() const { return impl_->executor; }

// Ends pending socket operations with an error and sends no closure alert; shutdown_send() is the
// orderly way.
void PinnedStream::close() {
  error_code ignored;
  impl_->socket.close(ignored);
}

// Returns data that TLS already holds before it waits for the socket. A result of 0 means the
// server ended its side with a closure alert.
asio::awaitable<Result<std::size_t>> PinnedStream::read_some(std::span<std::uint8_t> out) {
  Impl& s = *impl_;
  for (;;) {
    ERR_clear_error();
    std::size_t n = 0;
    int r = SSL_read_ex(s.ssl.get(), out.data(), out.size(), &n);
    int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(s.ssl.get(), r);
    std::string failure;
    // The text is taken before the flush, since the coroutine may resume on another thread with
    // another error queue.
    if (err != SSL_ERROR_NONE && err != SSL_ERROR_WANT_READ && err != SSL_ERROR_ZERO_RETURN) {
      failure = failure_text(err, "TLS read failed");
    }
    // Reading can make TLS answer (a key update, an alert).
    if (BIO_ctrl_pending(s.net_out) > 0) {
      if (error_code ec = co_await s.flush(); ec && failure.empty()) co_return fail(ec.message());
    }
    if (r == 1) co_return n;
    if (err == SSL_ERROR_ZERO_RETURN) co_return std::size_t{0};
    if (err != SSL_ERROR_WANT_READ) co_return fail(failure);
    if (error_code ec = co_await s.fill(); ec) {
      // A bare TCP close is an error, so that a caller can tell cut-off data from a complete
      // answer.
      co_return fail(ec == asio::error::eof ? std::string("connection closed without a TLS closure alert")
                                            : ec.message());
    }
  }
}

// Returns once the socket has accepted all the bytes, which does not mean that the server has read
// them. Empty data succeeds without a TLS call.
asio::awaitable<Result<void>> PinnedStream::write_all(std::span<const std::uint8_t> data) {
  Impl& s = *impl_;
  while (!data.empty()) {
    ERR_clear_error();
    std::size_t n = 0;
    int r = SSL_write_ex(s.ssl.get(), data.data(), data.size(), &n);
    // Output goes to a growing memory buffer, so a full socket cannot cause this; a failed write
    // is not retried.
    if (r != 1) co_return fail(failure_text(SSL_get_error(s.ssl.get(), r), "TLS write failed"));
    data = data.subspan(n);
    if (error_code ec = co_await s.flush(); ec) co_return fail(ec.message());
  }
  co_return Result<void>{};
}

// Closes the sending direction only; read_some() can still fetch what the server sends.
asio::awaitable<Result<void>> PinnedStream::shutdown_send() {
  Impl& s = *impl_;
  ERR_clear_error();
  int r = SSL_shutdown(s.ssl.get());
  // SSL_shutdown returns 0 when our alert is written but the server's has not come, which is
  // success here; only a negative result is a failure.
  std::string failure = r < 0 ? failure_text(SSL_get_error(s.ssl.get(), r), "TLS shutdown failed") : std::string();
  if (error_code ec = co_await s.flush(); ec) co_return fail(ec.message());
  if (!failure.empty()) co_return fail(failure);
  error_code ec;
  // Must follow the flush, or the closure alert could no longer be sent.
  s.socket.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return fail(ec.message());
  co_return Result<void>{};
}

namespace {

// `socket` is a reference, so its owner must outlive this coroutine; connect_here keeps it in
// `impl`.
asio::awaitable<Result<void>> connect_tcp(tcp::socket& socket, std::shared_ptr<Resolved> resolved,
                                          std::string where) {
  auto [ec, results] = co_await resolved->async_receive(kAwait);
  if (ec) co_return fail(Error(fmt::format("connect to {}", where), Error(ec.message())));
  if (results.empty()) {
    co_return fail(Error(fmt::format("connect to {}", where), Error("could not resolve to any address")));
  }
  // Each address in turn, as asio::async_connect would, but on sockets opened
  // close-on-exec, which Asio's own are not.
  error_code last;
  for (const auto& entry : results) {
    error_code ignored;
    socket.close(ignored);
    last = open_tcp(socket, entry.endpoint().protocol());
    // An address family the system cannot open is passed over, and the next address gets its turn.
    if (last) continue;
    auto [cec] = co_await socket.async_connect(entry.endpoint(), kAwait);
    if (!cec) co_return Result<void>{};
    last = cec;
    // An abort means that the time limit ended the attempt, so the remaining addresses are not
    // tried.
    if (cec == asio::error::operation_aborted) break;
  }
  // Reports the error of the last address tried; those of earlier ones are lost.
  co_return fail(Error(fmt::format("connect to {}", where), Error(last.message())));
}

asio::awaitable<Result<PinnedConnection>> connect_here(std::string host, std::uint16_t port,
                                                       std::optional<Fingerprint> pin, ClientTimes times) {
  const std::string where = fmt::format("{}:{}", host, port);
  auto strand = co_await asio::this_coro::executor;
  auto impl = std::make_unique<PinnedStream::Impl>(strand, pin);

  // An address literal skips the name check, is parsed without a DNS query, and is not sent as a
  // server name.
  bool is_ip = pelmo_core::net::parse_ip(host).has_value();
  if (!is_ip && !is_dns_name(host)) co_return fail(fmt::format("{} is not a valid host name", host));

  auto resolved = std::make_shared<Resolved>(strand, 1);
  tcp::resolver::flags flags = tcp::resolver::numeric_service;
  if (is_ip) flags |= tcp::resolver::numeric_host;
  asio::co_spawn(strand, resolve(host, std::to_string(port), flags, resolved), asio::detached);

  asio::steady_timer timer(strand);
  // One limit for resolution and all connection attempts together, not one for each address.
  timer.expires_after(times.connect);
  // The operator cancels the loser and waits for it to end, so connect_tcp no longer uses the
  // socket afterwards.
  auto connected = co_await (connect_tcp(impl->socket, resolved, where) || timer.async_wait(kAwait));
  if (connected.index() == 1) {
    co_return fail(fmt::format("no answer from {} within {}", where, describe(times.connect)));
  }
  if (auto& r = std::get<0>(connected); !r) co_return std::unexpected(r.error());

  error_code ignored;
  // A failure is ignored, as the connection works without the option, only with possible delays
  // for small writes.
  impl->socket.set_option(tcp::no_delay(true), ignored);

  timer.expires_after(times.handshake);
  Result<void> shook = impl->start_tls(host, !is_ip);
  bool timed_out = false;
  if (shook) {
    auto outcome = co_await (impl->handshake() || timer.async_wait(kAwait));
    timed_out = outcome.index() == 1;
    if (!timed_out) shook = std::move(std::get<0>(outcome));
  }
  // Read whatever the outcome, because a refused certificate is needed for the error text.
  std::optional<Der> seen = impl->pinned->seen();
  std::string fingerprint = seen ? fingerprint_text(*seen) : std::string();

  if (timed_out) co_return fail(fmt::format("TLS with {} timed out", where));
  if (!shook) {
    // Only a certificate that really differs from the pin is called untrusted.
    if (pin && seen && fingerprint_of(*seen) != *pin) {
      co_return fail(fmt::format("{} presented certificate {}, not the one trusted for it ({})", where, fingerprint,
                                 shook.error().message()));
    }
    co_return fail(fmt::format("TLS with {}: {}", where, shook.error().message()));
  }
  co_return PinnedConnection{PinnedStream(std::move(impl)), std::move(fingerprint)};
}

// Runs on the connection's strand; the result goes to `out` since a coroutine
// handed to another executor must return a default-constructible value.
asio::awaitable<void> connect_on_strand(std::string host, std::uint16_t port, std::optional<Fingerprint> pin,
                                        ClientTimes times, std::optional<Result<PinnedConnection>>* out) {
  out->emplace(co_await connect_here(std::move(host), port, pin, times));
}

}  // namespace

asio::awaitable<Result<PinnedConnection>> connect_pinned(std::string host, std::uint16_t port,
                                                         std::optional<Fingerprint> pin, ClientTimes times) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // Built before `host` is moved into the task.
  const std::string where = fmt::format("{}:{}", host, port);
  std::optional<Result<PinnedConnection>> out;
  // The task writes through a pointer into this frame, which stays valid because the wait lasts
  // until the task ends. An exception inside it arrives as `failure`.
  auto [failure] = co_await asio::co_spawn(strand, connect_on_strand(std::move(host), port, pin, times, &out), kAwait);
  if (failure || !out) co_return fail(fmt::format("TLS with {}: the connection attempt failed", where));
  co_return std::move(*out);
}

// Connects without a pin and returns the fingerprint of the certificate shown.
asio::awaitable<Result<std::string>> fetch_certificate(std::string host, std::uint16_t port, ClientTimes times) {
  auto conn = co_await connect_pinned(std::move(host), port, std::nullopt, times);
  if (!conn) co_return std::unexpected(conn.error());
  // The result is ignored: the fingerprint is already known, and the stream closes with `conn`.
  co_await conn->stream.shutdown_send();
  co_return std::move(conn->fingerprint);
}

}  // namespace pelmod::tls
