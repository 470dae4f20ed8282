// The serve loop's listeners: plain and TLS serving the same routes with each
// client's own address, the log lines, bind failures, what a client that
// wants HTTP/2 gets, how TLS connections end, and a stop asked for.
#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "api_server.h"
#include "frame/router.h"
#include "frame/service.h"
#include "free_port.h"
#include "http_client.h"
#include "io_runner.h"
#include "log_capture.h"
#include "raw_client.h"
#include "series/tier.h"
#include "server/start.h"
#include "temp_dir.h"
#include "tls/client.h"
#include "tls/material.h"

namespace {

using pelmo_core::net::SocketAddr;
using pelmo_core::net::to_string;
using pelmo_test::HttpClient;
using pelmo_test::HttpRequest;
namespace api = pelmod::api;

// Runs the serve loop on loopback and talks to it through plain, TLS and raw clients. The fixture
// makes a certificate for each test and shares it with the servers through `material_`, while
// `peer_service` gives them one route to answer. These servers bind port 0, so the kernel picks a
// free port and the clients ask the server object for it. How a TLS connection ends is read by the
// coroutines `exchange` and `read_to_end`. The stop test instead takes the whole daemon through
// `start` and `serve`, on ports chosen beforehand.
const SocketAddr kAnyPort = *pelmo_core::net::parse_socket_addr("127.0.0.1:0");

// One route that answers with the client's address as the serve loop gave it.
std::shared_ptr<const api::Service> peer_service() {
  api::Router routes;
  routes.route("/peer", "GET", api::answer_now([](const api::Request& request) {
    return api::Response::text(200, to_string(request.peer.addr));
  }));
  return std::make_shared<api::Service>(std::move(routes), api::Service::Layer{});
}

// Members are built before the constructor's body runs, so `dir_` already exists when the
// certificate is written into it. The material is shared as const: a test that needs a damaged one
// has to copy it.
class ServeLoop : public ::testing::Test {
 protected:
  ServeLoop() {
    auto material = pelmod::tls::load_or_create_certificate(dir_.path(), {"127.0.0.1"}, false);
    EXPECT_TRUE(material) << material.error().to_string();
    material_ = std::make_shared<const pelmod::tls::TlsMaterial>(std::move(*material));
  }

  pelmo_test::TempDir dir_;
  std::shared_ptr<const pelmod::tls::TlsMaterial> material_;
};

TEST_F(ServeLoop, BothListenersServeTheSameRoutesWithEachClientsAddress) {
  pelmo_test::LogCapture log("pelmod::server", spdlog::level::info);
  pelmo_test::ApiServer server(pelmod::server::ServeSetup{kAnyPort, kAnyPort, material_, peer_service()});
  ASSERT_TRUE(server.serving()) << server.failure().value_or("");
  ASSERT_TRUE(server.https());
  // The lines carry the address as it was configured, port 0 included, not the port the kernel
  // chose; plain comes before TLS.
  EXPECT_EQ(log.messages(spdlog::level::info),
            (std::vector<std::string>{"API on http://127.0.0.1:0", "API on https://127.0.0.1:0"}));

  for (bool tls : {false, true}) {
    HttpClient client = tls ? HttpClient::tls(*server.https()) : HttpClient::plain(server.http());
    ASSERT_TRUE(client.connected());
    auto answer = client.send(HttpRequest{"GET", "/peer", {}, {}, {}, true});
    ASSERT_TRUE(answer) << tls;
    EXPECT_EQ(answer->status, 200);
    // The client's own end of the connection, port included, must be what the server saw as its
    // peer, so a fixed or wildcard address would not pass.
    EXPECT_EQ(answer->body, to_string(*client.local())) << tls;
    // Kept open for the next request.
    EXPECT_EQ(client.send(HttpRequest{"GET", "/nothing", {}, {}, {}, true})->status, 404);
  }
}

TEST_F(ServeLoop, AClientThatOffersOnlyHttp2SpeaksHttp11) {
  pelmo_test::ApiServer server(pelmod::server::ServeSetup{kAnyPort, kAnyPort, material_, peer_service()});
  HttpClient client = HttpClient::tls(*server.https(), {"h2"});
  ASSERT_TRUE(client.connected());
  // Client and server share no protocol here, and the handshake still succeeds with none agreed;
  // the request below is then answered as HTTP/1.1.
  EXPECT_EQ(client.negotiated_protocol(), "");
  auto answer = client.send(HttpRequest{"GET", "/peer", {}, {}, {}, true});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);

  HttpClient preface = HttpClient::tls(*server.https(), {"h2", "http/1.1"});
  // Offering h2 and then sending the HTTP/2 preface gets no HTTP/1.1 answer that the client can
  // read.
  ASSERT_TRUE(preface.send_raw("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"));
  EXPECT_FALSE(preface.read_answer());
}

TEST_F(ServeLoop, WithoutTlsMaterialOnlyPlainHttpIsServed) {
  pelmo_test::LogCapture log("pelmod::server", spdlog::level::info);
  pelmo_test::ApiServer server(pelmod::server::ServeSetup{kAnyPort, kAnyPort, nullptr, peer_service()});
  ASSERT_TRUE(server.serving());
  EXPECT_FALSE(server.https());
  EXPECT_EQ(log.messages(spdlog::level::info), std::vector<std::string>{"API on http://127.0.0.1:0"});
}

TEST_F(ServeLoop, BindFailures) {
  // Stays alive to the end of the test, so its port remains occupied for the two servers that try
  // to bind it.
  pelmo_test::ApiServer taken(pelmod::server::ServeSetup{kAnyPort, std::nullopt, nullptr, peer_service()});
  ASSERT_TRUE(taken.serving());
  const std::string in_use = fmt::format("bind {}: Address already in use", to_string(taken.http()));

  pelmo_test::ApiServer plain(pelmod::server::ServeSetup{taken.http(), kAnyPort, material_, peer_service()});
  EXPECT_FALSE(plain.serving());
  EXPECT_EQ(plain.failure(), in_use);

  // The plain port was bound and logged, then closed without serving.
  pelmo_test::LogCapture log("pelmod::server", spdlog::level::info);
  // The occupied address is now the TLS one. The log capture starts only after the earlier
  // servers, so the single line expected below comes from this server's plain listener.
  pelmo_test::ApiServer tls(pelmod::server::ServeSetup{kAnyPort, taken.http(), material_, peer_service()});
  EXPECT_FALSE(tls.serving());
  EXPECT_EQ(tls.failure(), in_use);
  EXPECT_EQ(log.messages(spdlog::level::info), std::vector<std::string>{"API on http://127.0.0.1:0"});

  // A copy, so that cutting its DER key to 10 bytes leaves the fixture's `material_` whole. Both
  // ports are free here, which leaves the key as the reason for the failure.
  auto broken = std::make_shared<pelmod::tls::TlsMaterial>(*material_);
  broken->key.der.resize(10);
  pelmo_test::ApiServer refused(pelmod::server::ServeSetup{kAnyPort, kAnyPort, broken, peer_service()});
  EXPECT_FALSE(refused.serving());
  ASSERT_TRUE(refused.failure());
  EXPECT_TRUE(refused.failure()->starts_with("TLS certificate: ")) << *refused.failure();
}

// Reads from the pinned connection until it ends: everything that came, and
// whether the end was the server's closure alert (else the error's text).
struct Read {
  std::string data;
  std::string end;  // empty for the closure alert
};

boost::asio::awaitable<Read> read_to_end(pelmod::tls::PinnedStream& stream) {
  Read out;
  std::array<std::uint8_t, 4096> buf{};
  for (;;) {
    auto n = co_await stream.read_some(buf);
    if (!n) {
      out.end = n.error().to_string();
      co_return out;
    }
    // A read of zero bytes stands for the closure alert and leaves `end` empty; an error fills
    // `end` with its text, and data that came before it is kept.
    if (*n == 0) co_return out;
    out.data.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

// Sends one request over TLS and collects everything up to the end of the connection. The request
// is taken by value because `bytes` points into it across the suspensions, so the coroutine itself
// has to own it. A failure to connect or send is returned in `end`, where the caller's check for
// an empty `end` reports it.
boost::asio::awaitable<Read> exchange(std::uint16_t port, std::string request) {
  auto conn = co_await pelmod::tls::connect_pinned("127.0.0.1", port, std::nullopt);
  if (!conn) co_return Read{{}, conn.error().to_string()};
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size());
  if (auto sent = co_await conn->stream.write_all(bytes); !sent) co_return Read{{}, sent.error().to_string()};
  co_return co_await read_to_end(conn->stream);
}

TEST_F(ServeLoop, TlsConnectionsEndWithTheClosureAlert) {
  pelmo_test::ApiServer server(pelmod::server::ServeSetup{kAnyPort, kAnyPort, material_, peer_service()});
  pelmo_test::IoRunner io;
  struct Case {
    const char* why;
    std::string request;
    std::string answer_start;
  } cases[] = {
      {"the client asked to close", "GET /peer HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200"},
      {"a request that cannot be served", "NOT HTTP\r\n\r\n", "HTTP/1.1 400"},
      {"HTTP/1.0", "GET /peer HTTP/1.0\r\n\r\n", "HTTP/1.0 200"},
  };
  for (const Case& c : cases) {
    Read read = io.run(exchange(server.https()->port, c.request));
    EXPECT_TRUE(read.data.starts_with(c.answer_start)) << c.why << ": " << read.data;
    EXPECT_EQ(read.end, "") << c.why;
  }
}

TEST_F(ServeLoop, StoppingServeEndsItWell) {
  pelmo_test::TempDir dir;
  pelmod::server::ServerOptions options;
  options.data_dir = dir / "Pelmo";
  options.tiers = pelmo_core::series::desktop_tiers();
  options.max_wait = std::chrono::milliseconds(10);
  // The ports are fixed before the start because the clients below connect to these addresses
  // directly.
  const SocketAddr http{pelmo_core::net::IpAddr::v4(127, 0, 0, 1), pelmo_test::free_port()};
  const SocketAddr https{pelmo_core::net::IpAddr::v4(127, 0, 0, 1), pelmo_test::free_port()};
  options.bind = http;
  options.tls_bind = https;
  options.tls_names = {"127.0.0.1"};
  auto state = pelmod::server::start(std::move(options));
  ASSERT_TRUE(state) << state.error().to_string();

  pelmo_test::LogCapture log("pelmod::server", spdlog::level::info);
  std::stop_source stop;
  // Stays empty until `serve` returns, which keeps "never returned" apart from "returned an
  // error". The thread writes it, and the test reads it only after the join.
  std::optional<pelmo_core::Result<void>> served;
  std::thread api([&] { served = pelmod::server::serve(*state, stop.get_token()); });
  // One line for each listener: with two of them logged, both addresses can be connected to.
  ASSERT_TRUE(log.wait_for(spdlog::level::info, [](const auto& lines) { return lines.size() == 2; }));
  // A connection in the middle of a request when the stop comes.
  pelmo_test::RawClient busy(http);
  // The request breaks off inside a header name, so the server never has a whole request to
  // answer.
  ASSERT_TRUE(busy.send("GET /api/status HTTP/1.1\r\nHo"));
  // A 401 is enough here: the TLS listener answers, without a token, while the other connection
  // hangs half sent.
  EXPECT_EQ(pelmo_test::fetch(https, HttpRequest{"GET", "/api/status", {}, {}, {}, true}, true)->status, 401);

  stop.request_stop();
  api.join();
  ASSERT_TRUE(served);
  EXPECT_TRUE(*served) << served->error().to_string();
  // The unfinished request gets no bytes at all, not even an error answer, and its connection does
  // not keep `serve` from returning.
  EXPECT_EQ(busy.read_all(), "");
  EXPECT_FALSE(HttpClient::plain(http).connected());
}

}  // namespace
