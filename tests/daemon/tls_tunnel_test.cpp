/*
 * Runs the tunnel end to end on the loopback interface: a RawClient plays the browser and connects
 * to the plain acceptor in Tunnel, whose tasks carry the bytes over TLS to a server with a pinned
 * certificate. The server is one of the small coroutines here or, in the last test, a whole
 * ApiServer. Coroutines are spawned on an IoRunner while the test body makes blocking client
 * calls. They hold raw pointers to objects of the test body, so the order of declaration matters:
 * the IoRunner and what the tasks use come first, the Tunnel last.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "api_server.h"
#include "frame/router.h"
#include "frame/service.h"
#include "host/await.h"
#include "host/endpoint.h"
#include "io_runner.h"
#include "log_capture.h"
#include "raw_client.h"
#include "temp_dir.h"
#include "tls/listen.h"
#include "tls/tunnel.h"

using namespace pelmod::tls;
namespace asio = boost::asio;
using asio::ip::tcp;
using pelmo_core::net::IpAddr;
using pelmo_core::net::SocketAddr;
using pelmo_test::IoRunner;
using pelmo_test::LogCapture;
using pelmo_test::RawClient;

namespace {

// Port 0 lets the system pick a free port; the real one is read back from the listener or
// acceptor.
const SocketAddr kTunnelLoopback{IpAddr::v4(127, 0, 0, 1), 0};
const std::string kResponse = "HTTP/1.1 200 OK\r\ncontent-length: 5\r\nconnection: close\r\n\r\nhello";

// Made on the first call and then shared by the tests of this process, so they all pin the same
// fingerprint. The folder is declared before the material because the certificate is created in
// it.
const TlsMaterial& tunnel_material() {
  static pelmo_test::TempDir dir;
  static TlsMaterial m = *load_or_create_certificate(dir.path(), {"127.0.0.1"}, false);
  return m;
}

// What the HTTP server saw of one request.
struct Seen {
  std::string request;
  bool closure_alert = false;  // the request ended with the client's TLS closure alert
};

// Reads the whole request, up to the client's end, and only then answers and closes.
asio::awaitable<void> answer_after_end(std::shared_ptr<TlsConnection> conn, std::promise<Seen>* seen) {
  Seen s;
  std::array<char, 4096> buf;
  for (;;) {
    auto [ec, n] = co_await conn->stream.async_read_some(asio::buffer(buf), pelmod::kAwait);
    // A read may deliver bytes together with an error, so they are stored before ec is looked at.
    s.request.append(buf.data(), n);
    if (ec) {
      // Asio's TLS stream reports eof when the peer sent its closure alert; a connection cut
      // without one gives a different error.
      s.closure_alert = ec == asio::error::eof;
      break;
    }
  }
  // The results of the write and the shutdown are dropped, so the promise is fulfilled even if
  // they fail and the test's get() does not wait for ever.
  co_await asio::async_write(conn->stream, asio::buffer(kResponse), pelmod::kAwait);
  co_await conn->stream.async_shutdown(pelmod::kAwait);
  seen->set_value(s);
}

asio::awaitable<void> tunnel_echo(std::shared_ptr<TlsConnection> conn) {
  std::array<char, 16384> buf;
  for (;;) {
    auto [ec, n] = co_await conn->stream.async_read_some(asio::buffer(buf), pelmod::kAwait);
    if (ec) break;
    auto [wec, w] = co_await asio::async_write(conn->stream, asio::buffer(buf.data(), n), pelmod::kAwait);
    // After a failed write there is no one to say goodbye to, so the shutdown is skipped; the end
    // of reading, in contrast, leads to it.
    if (wec) co_return;
  }
  co_await conn->stream.async_shutdown(pelmod::kAwait);
}

asio::awaitable<void> serve_one(TlsListener* listener, std::promise<Seen>* seen) {
  auto conn = co_await listener->accept();
  if (conn) co_await answer_after_end(std::make_shared<TlsConnection>(std::move(*conn)), seen);
}

asio::awaitable<void> tunnel_serve_echo(TlsListener* listener) {
  while (auto conn = co_await listener->accept()) {
    // Each connection gets a detached task, so the loop can accept the next one at once. The
    // shared pointer lives in the coroutine's frame and keeps the connection alive until its task
    // ends.
    asio::co_spawn(co_await asio::this_coro::executor, tunnel_echo(std::make_shared<TlsConnection>(std::move(*conn))),
                   asio::detached);
  }
}

// The desktop's side: a plain listener on 127.0.0.1 with one tunnel task per connection.
asio::awaitable<void> tunnel_listener(tcp::acceptor* acceptor, std::uint16_t port, Fingerprint pin) {
  // The tasks are detached and may outlast this loop, so each shares ownership of the host name.
  auto host = std::make_shared<const std::string>("127.0.0.1");
  for (;;) {
    auto [ec, local] = co_await acceptor->async_accept(pelmod::kAwait);
    if (ec) co_return;
    asio::co_spawn(acceptor->get_executor(), tunnel_connection(std::move(local), host, port, pin), asio::detached);
  }
}

// The acceptor is bound and listening before the task is spawned, so addr() is valid and clients
// can connect as soon as the constructor returns. The task keeps a pointer to the acceptor member,
// so the object must stay where it is. Members are destroyed in reverse order: stop goes before
// the acceptor.
struct Tunnel {
  Tunnel(IoRunner& io, std::uint16_t server_port, Fingerprint pin)
      : acceptor(io.executor(), pelmod::to_endpoint(kTunnelLoopback)), stop(io) {
    io.spawn(tunnel_listener(&acceptor, server_port, pin));
  }
  SocketAddr addr() const { return *pelmod::from_endpoint(acceptor.local_endpoint()); }
  tcp::acceptor acceptor;
  pelmo_test::StopFirst stop;  // declared after everything the tasks use, in every test
};

TlsListener tunnel_start(IoRunner& io) { return std::move(*io.run(listen(kTunnelLoopback, tunnel_material()))); }

}  // namespace

TEST(Tunnel, CarriesAnExchangeAndHalfClosesEachWay) {
  IoRunner io;
  TlsListener server = tunnel_start(io);
  std::promise<Seen> seen;
  // The future is taken before the task starts, and get() below also waits until the server has
  // finished with the connection.
  auto seen_future = seen.get_future();
  io.spawn(serve_one(&server, &seen));
  Tunnel tunnel(io, server.local_addr().port, *parse_fingerprint(tunnel_material().fingerprint));

  RawClient browser(tunnel.addr());
  ASSERT_TRUE(browser.connected());
  const std::string request = "GET / HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n";
  ASSERT_TRUE(browser.send(request));
  // Closes just the sending side. The tunnel must turn this end of a TCP stream into a TLS closure
  // alert, which closure_alert checks below.
  browser.shutdown_send();
  // The server answers only after the browser's end has reached it, so the
  // answer travels while one direction is already closed.
  EXPECT_EQ(browser.read_all(), kResponse);
  Seen s = seen_future.get();
  EXPECT_EQ(s.request, request);
  EXPECT_TRUE(s.closure_alert);
}

TEST(Tunnel, CopiesLargeStreamsBothWaysAtOnce) {
  IoRunner io;
  TlsListener server = tunnel_start(io);
  io.spawn(tunnel_serve_echo(&server));
  Tunnel tunnel(io, server.local_addr().port, *parse_fingerprint(tunnel_material().fingerprint));

  std::string data(1 << 20, '\0');
  // i * 131 alone would repeat every 256 bytes; adding i / 977 shifts the pattern as it goes, so
  // blocks swapped or repeated by the copying are noticed.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + i / 977);
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(std::make_unique<RawClient>(tunnel.addr()));
  // The echo sends while it still receives. A client that wrote its whole megabyte before reading
  // could fill the buffers on the way and block, so each one writes from its own thread. The
  // threads refer to elements of clients, which must not grow from here on.
  std::vector<std::thread> writers;
  for (auto& c : clients) {
    ASSERT_TRUE(c->connected());
    writers.emplace_back([&c, &data] {
      c->send(data);
      c->shutdown_send();
    });
  }
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of data.
  for (auto& c : clients) EXPECT_TRUE(c->read_all() == data);
  for (auto& w : writers) w.join();
}

TEST(Tunnel, AWrongPinClosesEachLocalConnection) {
  LogCapture log("pelmod::tls");
  IoRunner io;
  TlsListener server = tunnel_start(io);
  io.spawn(tunnel_serve_echo(&server));
  Fingerprint wrong = *parse_fingerprint(tunnel_material().fingerprint);
  // Flipping one bit is enough: the other 255 bits still match, so a comparison of less than the
  // whole fingerprint could let this pin through.
  wrong[0] ^= 0x80;
  Tunnel tunnel(io, server.local_addr().port, wrong);
  for (int i = 0; i < 2; ++i) {
    RawClient browser(tunnel.addr());
    ASSERT_TRUE(browser.connected());
    // The local connection is accepted before the server's certificate is known, so the refusal
    // appears as an end without a single byte.
    EXPECT_EQ(browser.read_all(), "");
  }
  std::string where = "127.0.0.1:" + std::to_string(server.local_addr().port);
  std::string line = "tunnel to " + where + ": " + where + " presented certificate " + tunnel_material().fingerprint +
                     ", not the one trusted for it (certificate verify failed)";
  // One warning is due for each of the two connections. The client may see its connection close
  // before the line is logged, hence the wait.
  EXPECT_TRUE(log.wait_for(spdlog::level::warn, [&](auto& lines) {
    return lines == std::vector<std::string>{line, line};
  })) << fmt::format("{}", fmt::join(log.messages(spdlog::level::warn), "\n"));
}

TEST(Tunnel, CarriesKeepAliveRequestsToTheServeLoopAndEndsWhenItCloses) {
  pelmod::api::Router routes;
  routes.route("/hi", "GET", pelmod::api::answer_now([](const pelmod::api::Request& q) {
    return pelmod::api::Response::text(200, "hi " + q.query.value_or(""));
  }));
  pelmo_test::ApiServer server(pelmod::server::ServeSetup{
      kTunnelLoopback, kTunnelLoopback, std::make_shared<const TlsMaterial>(tunnel_material()),
      std::make_shared<pelmod::api::Service>(std::move(routes), pelmod::api::Service::Layer{})});
  ASSERT_TRUE(server.serving()) << server.failure().value_or("");
  IoRunner io;
  Tunnel tunnel(io, server.https()->port, *parse_fingerprint(tunnel_material().fingerprint));

  RawClient browser(tunnel.addr());
  ASSERT_TRUE(browser.connected());
  // The browser keeps its side open: the end comes from the server, after the
  // answer to the request that asked to close, and it is a clean one.
  ASSERT_TRUE(browser.send("GET /hi?1 HTTP/1.1\r\nHost: x\r\n\r\nGET /hi?2 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  // Both requests went out in one send, and read_all returns when the server closes. The last
  // answer must end the stream, with nothing after it.
  std::string got = browser.read_all();
  EXPECT_NE(got.find("hi 1"), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("hi 2")) << got;
}

