// A handler that takes its connection over (as the live stream's WebSocket
// upgrade does) gets the stream, the request's head and what the client sent
// after it, on plain and TLS connections alike.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>

#include "frame/router.h"
#include "frame/service.h"
#include "api_server.h"
#include "host/await.h"
#include "http_client.h"
#include "frame/upgrade.h"
#include "temp_dir.h"
#include "tls/material.h"

namespace {

namespace asio = boost::asio;
namespace api = pelmod::api;
using pelmo_test::HttpClient;

// g++ 12 mistakes the coroutine frame's own operator delete for a mismatch
// once the frame's allocation is inlined into its caller.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Switches to a protocol that sends back every byte it gets, after a line
// that names the path it was asked for.
template <class Stream>
asio::awaitable<void> echo(Stream stream, std::string greeting, boost::beast::flat_buffer pending) {
  co_await asio::async_write(stream, asio::buffer(greeting), pelmod::kAwait);
  if (pending.size() > 0) co_await asio::async_write(stream, pending.data(), pelmod::kAwait);
  char chunk[256];
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), pelmod::kAwait);
    if (ec) co_return;
    co_await asio::async_write(stream, asio::buffer(chunk, n), pelmod::kAwait);
  }
}

#pragma GCC diagnostic pop

std::shared_ptr<const api::Service> upgrading_service() {
  api::Router routes;
  routes.route("/up", "GET", api::answer_now([](const api::Request&) {
    api::Response answer = api::Response::text(200, "no upgrade asked for");
    answer.take_over = [](pelmod::server::UpgradedConnection&& conn) {
      std::string greeting = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n" +
                             std::string(conn.head.target()) + "\n";
      std::visit(
          [&](auto& stream) {
            asio::co_spawn(conn.executor, echo(std::move(stream), greeting, std::move(conn.buffer)), asio::detached);
          },
          conn.stream);
    };
    return answer;
  }));
  return std::make_shared<api::Service>(std::move(routes), api::Service::Layer{});
}

TEST(ApiUpgrade, TheTakerGetsTheConnection) {
  pelmo_test::TempDir dir;
  auto material = pelmod::tls::load_or_create_certificate(dir.path(), {"127.0.0.1"}, false);
  ASSERT_TRUE(material);
  const auto any = *pelmo_core::net::parse_socket_addr("127.0.0.1:0");
  pelmo_test::ApiServer server(pelmod::server::ServeSetup{
      any, any, std::make_shared<const pelmod::tls::TlsMaterial>(std::move(*material)), upgrading_service()});
  ASSERT_TRUE(server.serving());

  for (bool tls : {false, true}) {
    HttpClient client = tls ? HttpClient::tls(*server.https()) : HttpClient::plain(server.http());
    // The first bytes of the new protocol travel with the request.
    ASSERT_TRUE(client.send_raw("GET /up?x=1 HTTP/1.1\r\nHost: h\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\nhello "));
    auto switched = client.read_answer(true);
    ASSERT_TRUE(switched) << tls;
    EXPECT_EQ(switched->status, 101);
    ASSERT_TRUE(client.send_raw("world"));
    std::string echoed;
    while (echoed.size() < 19) {
      auto more = client.read_some();
      if (more.empty()) break;
      echoed += more;
    }
    EXPECT_EQ(echoed, "/up?x=1\nhello world") << tls;
  }

  // Without an Upgrade header the answer is written as usual.
  auto plain = pelmo_test::fetch(server.http(), pelmo_test::HttpRequest{"GET", "/up", {}, {}, {}, true});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 200);
  EXPECT_EQ(plain->body, "no upgrade asked for");
}

}  // namespace
