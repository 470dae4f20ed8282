// Every request of the desktop's own goes straight to its server while the
// environment names a proxy for everything: the launch-ticket redemption, the
// daemon client's reads and the update transfer. The proxy would otherwise
// see the ticket, the bearer and the token, and answer in the server's place.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <fmt/format.h>

#include "client/daemon_client.h"
#include "proxy_environment.h"
#include "scripted_http.h"
#include "tools/ticket_redemption.h"
#include "update/transfer.h"
#include "update_server.h"

namespace pelmo_desktop {
namespace {

std::string json_answer(std::string_view body) {
  return fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                     body.size(), body);
}

TEST(DirectRequests, APlainServerGetsTheRequestWithItsSecretsAndTheProxyNothing) {
  struct Case {
    const char* what;
    std::string answer;
    std::function<std::string(const std::string& origin)> send;  // gives the failure text, or empty
    std::string expected_start;                                  // of the request the server got
    std::string secret;                                          // that the request carries
  };
  const std::string ticket(64, 'e');
  const Case cases[] = {
      {"launch-ticket redemption", json_answer(R"(["core-1","10.0.0.1","web",null,"admin",null])"),
       [&](const std::string& origin) {
         auto kit = tools::redeem_ticket(origin, ticket, std::string("bearer-1"));
         return kit ? std::string() : kit.error();
       },
       "POST /api/launch/redeem HTTP/1.1\r\n", ticket},
      {"daemon read with a token", json_answer(R"({"version":"1"})"),
       [](const std::string& origin) {
         auto status = get_with_token(origin, "/api/status", "token-1", "127.0.0.1", origin);
         return status ? std::string() : status.error();
       },
       "GET /api/status HTTP/1.1\r\n", "Authorization: Bearer token-1"},
  };
  for (const Case& c : cases) {
    pelmo_desktop_test::ProxyEnvironment proxy;
    pelmo_test::ScriptedHttp server(c.answer);
    EXPECT_EQ(c.send(server.origin()), "") << c.what;
    EXPECT_TRUE(proxy.requests().empty()) << c.what << ": " << proxy.requests().front();
    const auto got = server.requests();
    ASSERT_EQ(got.size(), 1u) << c.what;
    EXPECT_TRUE(got[0].starts_with(c.expected_start)) << c.what << ": " << got[0];
    EXPECT_NE(got[0].find(c.secret), std::string::npos) << c.what << ": " << got[0];
  }
}

TEST(DirectRequests, TheUpdateServerIsAskedItselfNotThroughAProxy) {
  pelmo_test::UpdateServer server;
  server.answer("/pelmo/latest.json", {200, R"({"version":"9.0.0"})"});
  pelmo_desktop_test::ProxyEnvironment proxy;
  update::TransferOptions options;
  options.limit = 1 << 20;
  options.ca_file = server.ca_file();
  auto body = update::https_get(server.url("/pelmo/latest.json"), options);
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(std::string(body->begin(), body->end()), R"({"version":"9.0.0"})");
  EXPECT_TRUE(proxy.requests().empty()) << proxy.requests().front();
  EXPECT_EQ(server.requests(), std::vector<std::string>{"/pelmo/latest.json"});
}

}  // namespace
}  // namespace pelmo_desktop
