// The serve loop's listeners: plain and TLS serving the same routes with each
// client's own address, the log lines, bind failures, and what a client that
// wants HTTP/2 gets.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <fmt/format.h>

#include "api/router.h"
#include "api/service.h"
#include "api_server.h"
#include "http_client.h"
#include "log_capture.h"
#include "temp_dir.h"
#include "tls/material.h"

namespace {

using pelmo_core::net::SocketAddr;
using pelmo_core::net::to_string;
using pelmo_test::HttpClient;
using pelmo_test::HttpRequest;
namespace api = pelmod::api;

const SocketAddr kAnyPort = *pelmo_core::net::parse_socket_addr("127.0.0.1:0");

// One route that answers with the client's address as the serve loop gave it.
std::shared_ptr<const api::Service> peer_service() {
  api::Router routes;
  routes.route("/peer", "GET", api::answer_now([](const api::Request& request) {
    return api::Response::text(200, to_string(request.peer.addr));
  }));
  return std::make_shared<api::Service>(std::move(routes), api::Service::Layer{});
}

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
  EXPECT_EQ(log.messages(spdlog::level::info),
            (std::vector<std::string>{"API on http://127.0.0.1:0", "API on https://127.0.0.1:0"}));

  for (bool tls : {false, true}) {
    HttpClient client = tls ? HttpClient::tls(*server.https()) : HttpClient::plain(server.http());
    ASSERT_TRUE(client.connected());
    auto answer = client.send(HttpRequest{"GET", "/peer", {}, {}, {}, true});
    ASSERT_TRUE(answer) << tls;
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, to_string(*client.local())) << tls;
    // Kept open for the next request.
    EXPECT_EQ(client.send(HttpRequest{"GET", "/nothing", {}, {}, {}, true})->status, 404);
  }
}

TEST_F(ServeLoop, AClientThatOffersOnlyHttp2SpeaksHttp11) {
  pelmo_test::ApiServer server(pelmod::server::ServeSetup{kAnyPort, kAnyPort, material_, peer_service()});
  HttpClient client = HttpClient::tls(*server.https(), {"h2"});
  ASSERT_TRUE(client.connected());
  EXPECT_EQ(client.negotiated_protocol(), "");
  auto answer = client.send(HttpRequest{"GET", "/peer", {}, {}, {}, true});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);

  HttpClient preface = HttpClient::tls(*server.https(), {"h2", "http/1.1"});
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
  pelmo_test::ApiServer taken(pelmod::server::ServeSetup{kAnyPort, std::nullopt, nullptr, peer_service()});
  ASSERT_TRUE(taken.serving());
  const std::string in_use = fmt::format("bind {}: Address already in use", to_string(taken.http()));

  pelmo_test::ApiServer plain(pelmod::server::ServeSetup{taken.http(), kAnyPort, material_, peer_service()});
  EXPECT_FALSE(plain.serving());
  EXPECT_EQ(plain.failure(), in_use);

  // The plain port was bound and logged, then closed without serving.
  pelmo_test::LogCapture log("pelmod::server", spdlog::level::info);
  pelmo_test::ApiServer tls(pelmod::server::ServeSetup{kAnyPort, taken.http(), material_, peer_service()});
  EXPECT_FALSE(tls.serving());
  EXPECT_EQ(tls.failure(), in_use);
  EXPECT_EQ(log.messages(spdlog::level::info), std::vector<std::string>{"API on http://127.0.0.1:0"});

  auto broken = std::make_shared<pelmod::tls::TlsMaterial>(*material_);
  broken->key.der.resize(10);
  pelmo_test::ApiServer refused(pelmod::server::ServeSetup{kAnyPort, kAnyPort, broken, peer_service()});
  EXPECT_FALSE(refused.serving());
  ASSERT_TRUE(refused.failure());
  EXPECT_TRUE(refused.failure()->starts_with("TLS certificate: ")) << *refused.failure();
}

}  // namespace
