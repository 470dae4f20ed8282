/*
 * Checks redeem_ticket from outside, by the kit or the error sentence it returns and by the bytes
 * it sends. Most tests put a ScriptedHttp in the server's place, which gives the same answer
 * whatever the ticket, so each can fix one exact reply, a stall or an oversized body. The last
 * test uses a LaunchServer, which issues tickets for a device and takes them back. Errors fall
 * into three groups that the tests tell apart: server not reached, launch refused, and answer not
 * understood.
 */
#include "tools/ticket_redemption.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "launch_server.h"
#include "scripted_http.h"

namespace pelmo_desktop::tools {
namespace {

using namespace std::chrono_literals;

// The parentheses matter: with braces this would be a string of two characters instead of 64.
const std::string kTicket(64, 'a');

// Content-Length is taken from the body, so it fits here; the tests that need a missing or false
// length write their raw answer by hand.
std::string answer(int status, std::string_view reason, std::string_view body, std::string_view type = "application/json") {
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", status,
                     reason, type, body.size(), body);
}

TEST(TicketRedemption, OnlyA200IsAKitAndEveryOtherAnswerIsOneSentence) {
  struct Case {
    std::string raw;
    std::string text;
  };
  // A JSON object with a string under "error" supplies the sentence itself, even for a 201. No
  // body, HTML, a number under "error", an array or broken JSON give the general sentence with the
  // status. For a 200 the parser's message is shown: the first of those bodies is 36 characters
  // long, so the missing field is reported at its closing brace, column 36.
  const Case cases[] = {
      {answer(201, "Created", R"({"error":"Made, but no."})"), "Made, but no."},
      {answer(404, "Not Found", R"({"error":"This launch ticket is unknown, used or expired. Try the launch again."})"),
       "This launch ticket is unknown, used or expired. Try the launch again."},
      {"HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n", "The server refused the launch (HTTP 204)."},
      {answer(502, "Bad Gateway", "<html><body>bad gateway</body></html>", "text/html"),
       "The server refused the launch (HTTP 502)."},
      {answer(403, "Forbidden", R"({"error":7})"), "The server refused the launch (HTTP 403)."},
      {answer(403, "Forbidden", R"(["error"])"), "The server refused the launch (HTTP 403)."},
      {answer(403, "Forbidden", R"({"error":"no",)"), "The server refused the launch (HTTP 403)."},
      {answer(200, "OK", R"({"name":"core-1","purpose":"winbox"})"),
       "The server's answer was not understood: json: missing field `address` at line 1 column 36"},
      {answer(200, "OK", "<html></html>", "text/html"),
       "The server's answer was not understood: json: expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    // A server has one answer for its whole life, so each case gets a new one.
    pelmo_test::ScriptedHttp server(c.raw);
    auto kit = redeem_ticket(server.origin(), kTicket, std::nullopt);
    ASSERT_FALSE(kit) << c.raw;
    EXPECT_EQ(kit.error(), c.text) << c.raw;
  }
}

TEST(TicketRedemption, TheRequestCarriesTheTicketAndTheBearerWhenThereIsOne) {
  // The kit is given as an array here, so its values go by position: the fifth, "admin", is the
  // username.
  pelmo_test::ScriptedHttp server(answer(200, "OK", R"(["core-1","10.0.0.1","web",null,"admin",null])"));
  auto kit = redeem_ticket(server.origin(), kTicket, std::string("tok-1"));
  ASSERT_TRUE(kit) << kit.error();
  EXPECT_EQ(kit->username, "admin");
  ASSERT_TRUE(redeem_ticket(server.origin(), kTicket, std::string()));
  ASSERT_TRUE(redeem_ticket(server.origin(), kTicket, std::nullopt));
  // The calls ran one after another and a request is recorded before its answer is written, so all
  // three are here in call order: with a token, with an empty one, with none.
  const auto sent = server.requests();
  ASSERT_EQ(sent.size(), 3u);
  for (const auto& request : sent) {
    EXPECT_TRUE(request.starts_with("POST /api/launch/redeem HTTP/1.1\r\n")) << request;
    EXPECT_NE(request.find("\r\nContent-Type: application/json; charset=utf-8\r\n"), std::string::npos) << request;
    // Matching up to the very end shows that the body holds the ticket and nothing else.
    EXPECT_TRUE(request.ends_with("\r\n\r\n{\"ticket\":\"" + kTicket + "\"}")) << request;
  }
  EXPECT_NE(sent[0].find("\r\nAuthorization: Bearer tok-1\r\n"), std::string::npos) << sent[0];
  EXPECT_EQ(sent[1].find("Authorization"), std::string::npos) << sent[1];
  EXPECT_EQ(sent[2].find("Authorization"), std::string::npos) << sent[2];
}

TEST(TicketRedemption, NoAnswerIsCouldNotReach) {
  pelmo_test::ScriptedHttp server(answer(200, "OK", "{}"));
  // A line break, a tab and a NUL cannot go into the header. The length 3 is needed because the
  // string would otherwise end at the NUL.
  for (const std::string& bearer : {std::string("a\r\nX-Injected: 1"), std::string("a\tb"), std::string("a\0b", 3)}) {
    auto kit = redeem_ticket(server.origin(), kTicket, bearer);
    ASSERT_FALSE(kit);
    EXPECT_TRUE(kit.error().starts_with("Could not reach the server: ")) << kit.error();
  }
  // Though the error speaks of reaching the server, the request was given up before anything was
  // sent.
  EXPECT_TRUE(server.requests().empty());

  // The first origin names a port where the server is listening, so it is the https scheme that
  // makes it fail, not a closed port.
  const std::string unreachable[] = {
      fmt::format("https://127.0.0.1:{}", server.port()),  // plain HTTP only: TLS goes through the tunnel
      "http://127.0.0.1:1",
      "http://no such host",
  };
  for (const auto& origin : unreachable) {
    auto kit = redeem_ticket(origin, kTicket, std::nullopt);
    ASSERT_FALSE(kit) << origin;
    EXPECT_TRUE(kit.error().starts_with("Could not reach the server: ")) << kit.error();
  }
}

TEST(TicketRedemption, AServerThatStallsRunsOutOfTime) {
  // The empty answer writes nothing and the connection stays open, so the client waits for a
  // status line until its 300 ms are over.
  pelmo_test::ScriptedHttp silent("", true);
  auto before_head = redeem_ticket(silent.origin(), kTicket, std::nullopt, 300ms);
  ASSERT_FALSE(before_head);
  EXPECT_TRUE(before_head.error().starts_with("Could not reach the server: ")) << before_head.error();

  // The head promises 100 bytes and 8 arrive. As the status is already known, running out of time
  // now counts as an answer not understood, not as a server not reached.
  pelmo_test::ScriptedHttp in_body("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"name\":", true);
  auto in_the_body = redeem_ticket(in_body.origin(), kTicket, std::nullopt, 300ms);
  ASSERT_FALSE(in_the_body);
  EXPECT_TRUE(in_the_body.error().starts_with("The server's answer was not understood: ")) << in_the_body.error();
}

TEST(TicketRedemption, AnAnswerAboveTenMebibytesIsNotRead) {
  // 10 * 1024 * 1024 + 1 = 10,485,761 bytes, one more than ten mebibytes.
  const std::string big(10 * 1024 * 1024 + 1, ' ');
  pelmo_test::ScriptedHttp ok(answer(200, "OK", big));
  auto kit = redeem_ticket(ok.origin(), kTicket, std::nullopt);
  ASSERT_FALSE(kit);
  EXPECT_TRUE(kit.error().starts_with("The server's answer was not understood: ")) << kit.error();
  // Spaces after the object keep it valid JSON, so a body read in full would give the sentence
  // "x"; the general sentence shows that it was not used.
  pelmo_test::ScriptedHttp refused(answer(400, "Bad Request", R"({"error":"x"})" + big));
  EXPECT_EQ(redeem_ticket(refused.origin(), kTicket, std::nullopt).error(), "The server refused the launch (HTTP 400).");
}

TEST(TicketRedemption, TheDaemonGrantsATicketOnceToItsIssuer) {
  pelmo_test::LaunchServer server;
  // The quotes in the password must be escaped in the JSON answer and come back unchanged in the
  // kit.
  const auto device = server.device("core-1", "127.0.0.7", "admin", "s3cret \"pw\"");
  const auto ticket = server.ticket(device, "winbox");
  auto kit = redeem_ticket(server.origin(), ticket, server.token());
  ASSERT_TRUE(kit) << kit.error();
  EXPECT_EQ(kit->name, "core-1");
  EXPECT_EQ(kit->address, "127.0.0.7");
  EXPECT_EQ(kit->purpose, "winbox");
  EXPECT_EQ(kit->access, "full");
  EXPECT_EQ(kit->username, "admin");
  ASSERT_TRUE(kit->password);
  EXPECT_EQ(kit->password->view(), "s3cret \"pw\"");
  // The same ticket and token as before: the first redemption has used the ticket up.
  EXPECT_EQ(redeem_ticket(server.origin(), ticket, server.token()).error(),
            "This launch ticket is unknown, used or expired. Try the launch again.");
  // A fresh ticket is used, so the refusal comes from the missing token and not from a spent
  // ticket.
  EXPECT_EQ(redeem_ticket(server.origin(), server.ticket(device, "web"), std::nullopt).error(),
            "Sign in, or send an API token.");
}

}  // namespace
}  // namespace pelmo_desktop::tools
