// How the serve loop reads requests off a connection, tried with what a
// hostile or broken client sends: doubtful body framing (request smuggling),
// a client too slow to send its head, pipelined requests, a refused request
// whose body is still coming, and both answers to "Expect: 100-continue".
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "api_server.h"
#include "frame/router.h"
#include "frame/service.h"
#include "http_client.h"
#include "raw_client.h"

namespace {

using pelmo_test::HttpClient;
using pelmo_test::HttpRequest;
namespace api = pelmod::api;
using namespace std::chrono_literals;

// "/open" and "/echo" for everyone; anything under "/locked" is refused with 401 before its body is read.
std::shared_ptr<const api::Service> service() {
  api::Router routes;
  routes.route("/open", "GET", api::answer_now([](const api::Request&) { return api::Response::text(200, "open"); }));
  routes.route("/locked", "GET", api::answer_now([](const api::Request&) { return api::Response::text(200, "in"); }));
  routes.route("/locked", "POST", api::answer_now([](const api::Request&) { return api::Response::text(200, "in"); }));
  routes.route("/echo", "POST", api::answer_now([](const api::Request& q) {
    return api::Response::text(200, fmt::format("{} bytes: {}", q.body.size(), q.body));
  }));
  auto guard = [](api::Request& q) -> std::optional<api::Response> {
    if (q.path.starts_with("/locked")) return api::Response::empty(401);
    return std::nullopt;
  };
  return std::make_shared<api::Service>(std::move(routes), guard);
}

pelmod::server::ServeSetup setup(pelmod::server::HttpLimits limits = {}) {
  pelmod::server::ServeSetup s{*pelmo_core::net::parse_socket_addr("127.0.0.1:0"), std::nullopt, nullptr, service()};
  s.limits = limits;
  return s;
}

TEST(ServeFraming, ATransferEncodingThatDoesNotEndInChunkedIsRefusedAndCloses) {
  pelmo_test::ApiServer server(setup());
  // Each carries a second request in what a proxy in front would take for its body.
  const std::string smuggled = "GET /open HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* framing;
  } cases[] = {
      {"Transfer-Encoding: gzip\r\n"},
      {"Transfer-Encoding: identity\r\n"},
      {"Transfer-Encoding: chunked, identity\r\n"},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n"},
      {"Content-Length: 32\r\nTransfer-Encoding: chunked\r\n"},
      {"Transfer-Encoding: chunked\r\nContent-Length: 32\r\n"},
  };
  for (const Case& c : cases) {
    HttpClient client = HttpClient::plain(server.http());
    ASSERT_TRUE(client.send_raw(fmt::format("POST /echo HTTP/1.1\r\nHost: x\r\n{}\r\n{}", c.framing, smuggled)));
    auto answer = client.read_answer();
    ASSERT_TRUE(answer) << c.framing;
    EXPECT_EQ(answer->status, 400) << c.framing;
    EXPECT_FALSE(client.read_answer()) << c.framing << "the smuggled request was answered";
    EXPECT_TRUE(client.peer_closed()) << c.framing;
  }

  // In HTTP/1.0 even a chunked coding is doubtful framing.
  HttpClient old = HttpClient::plain(server.http());
  ASSERT_TRUE(old.send_raw("POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"));
  auto refused = old.read_answer();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_TRUE(old.peer_closed());

  // A body that is chunked and only chunked is read as such, and the connection goes on.
  HttpClient sound = HttpClient::plain(server.http());
  ASSERT_TRUE(sound.send_raw("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" +
                             smuggled));
  auto echoed = sound.read_answer();
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->body, "3 bytes: abc");
  auto next = sound.read_answer();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "open");
}

TEST(ServeFraming, AClientTooSlowWithItsHeadIsClosed) {
  pelmod::server::HttpLimits limits;
  limits.idle = 300ms;
  pelmo_test::ApiServer server(setup(limits));
  HttpClient slow = HttpClient::plain(server.http());
  ASSERT_TRUE(slow.send_raw("GET /open HTTP/1.1\r\nHo"));
  auto started = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(slow.send_raw("st: x\r\n"));  // trickling bytes buy no time
  EXPECT_FALSE(slow.read_answer());
  EXPECT_TRUE(slow.peer_closed());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

  // Between requests too.
  HttpClient idle = HttpClient::plain(server.http());
  ASSERT_EQ(idle.send(HttpRequest{"GET", "/open", {}, {}, {}, true})->status, 200);
  EXPECT_TRUE(idle.peer_closed());
}

TEST(ServeFraming, PipelinedRequestsWithBodiesAreAnsweredInOrder) {
  pelmo_test::ApiServer server(setup());
  HttpClient client = HttpClient::plain(server.http());
  ASSERT_TRUE(client.send_raw(
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
      "GET /open HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nde\r\n0\r\n\r\n"
      "GET /open HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  for (const char* expected : {"3 bytes: abc", "open", "2 bytes: de", "open"}) {
    auto answer = client.read_answer();
    ASSERT_TRUE(answer) << expected;
    EXPECT_EQ(answer->body, expected);
  }
  EXPECT_TRUE(client.peer_closed());
}

TEST(ServeFraming, ARefusedRequestsBodyIsNeverReadAsARequest) {
  pelmo_test::ApiServer server(setup());
  // The refusal comes at once, before the body; the body is not taken for the next request.
  HttpClient client = HttpClient::plain(server.http());
  ASSERT_TRUE(client.send_raw("POST /locked HTTP/1.1\r\nHost: x\r\nContent-Length: 32\r\n\r\n"
                              "GET /open HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto answer = client.read_answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 401);
  EXPECT_EQ(*answer->header("connection"), "close");
  EXPECT_FALSE(client.read_answer());

  // A client still sending a large body gets its answer all the same.
  pelmo_test::RawClient raw(server.http());
  ASSERT_TRUE(raw.send("POST /locked HTTP/1.1\r\nHost: x\r\nContent-Length: 4194304\r\n\r\n"));
  ASSERT_TRUE(raw.send(std::string(1024 * 1024, 'a')));
  raw.shutdown_send();
  std::string rest = raw.read_all();
  EXPECT_TRUE(rest.starts_with("HTTP/1.1 401")) << rest.substr(0, 100);
}

TEST(ServeFraming, ExpectContinueIsAnsweredOnlyForAnAdmittedRequest) {
  pelmo_test::ApiServer server(setup());
  // Admitted: "100 Continue" first, then the body is read and answered.
  HttpClient admitted = HttpClient::plain(server.http());
  ASSERT_TRUE(admitted.send_raw("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n"));
  auto go_on = admitted.read_answer();
  ASSERT_TRUE(go_on);
  EXPECT_EQ(go_on->status, 100);
  ASSERT_TRUE(admitted.send_raw("hi"));
  auto echoed = admitted.read_answer();
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->body, "2 bytes: hi");

  // Refused: the final answer straight away, without "100 Continue", and the connection ends unread.
  HttpClient refused = HttpClient::plain(server.http());
  ASSERT_TRUE(refused.send_raw("POST /locked HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n"));
  auto answer = refused.read_answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 401);
  EXPECT_TRUE(refused.peer_closed());
}

}  // namespace
