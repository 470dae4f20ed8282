// The desktop's requests to a daemon and the sentences for every way they fail,
// against servers on loopback made by the test.
#include "client/daemon_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

#include "desktop_env.h"
#include "fake_http_server.h"

namespace pelmo_desktop {
namespace {

using pelmo_desktop_test::closed_port;
using pelmo_desktop_test::FakeHttpServer;
using namespace std::chrono_literals;

// Expected from get_with_token on a 401, whatever the body says. A sign_in that gets a 401 passes
// on the server's own error text instead.
constexpr char k401[] =
    "The server answered but did not accept this token. Make a token in Pelmo (your account > API tokens) or with "
    "\"pelmo token create\" on the server.";

// Returns the one request the server received. A different count fails the test without ending it,
// so the empty case returns an empty string rather than reading got[0].
std::string only_request(const FakeHttpServer& server) {
  auto got = server.requests();
  EXPECT_EQ(got.size(), 1u);
  return got.empty() ? std::string() : got[0];
}

TEST(DaemonClient, SignInAnswers) {
  pelmo_desktop_test::DesktopHome home;
  struct Case {
    int status;
    std::string body;
    std::string type;
    std::expected<std::string, std::string> want;
  };
  // A 200 counts only with a string token: an empty body and the number 5 both mean no session.
  // 404 and 405 give the older-server sentence even when the body has an error text of its own, as
  // "not here" shows. The 401 repeats the body's error, and the 502, whose body is HTML, falls
  // back to the bare status.
  const std::vector<Case> cases = {
      {200, R"({"token":"ps_abc","expires_at":1,"user":{}})", "application/json", "ps_abc"},
      {200, "", "application/json", std::unexpected("The server's answer had no session.")},
      {200, R"({"token":5})", "application/json", std::unexpected("The server's answer had no session.")},
      {404, R"({"error":"not here"})", "application/json",
       std::unexpected("This server is an older Pelmo without accounts: use its token instead.")},
      {405, "", "text/plain", std::unexpected("This server is an older Pelmo without accounts: use its token instead.")},
      {401, R"({"error":"Wrong user name or password."})", "application/json",
       std::unexpected("Wrong user name or password.")},
      {502, "<html>bad gateway</html>", "text/html", std::unexpected("The server answered HTTP 502.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    FakeHttpServer server(FakeHttpServer::response(c.status, c.body, c.type));
    EXPECT_EQ(sign_in(server.base(), "h", "http://h", "ana", "pw \"1\"", {}), c.want);
  }
}

TEST(DaemonClient, SignInSendsItsJsonBodyWithTheContentTypeAndNoAuthorization) {
  pelmo_desktop_test::DesktopHome home;
  FakeHttpServer server(FakeHttpServer::response(200, R"({"token":"ps_x"})"));
  // Empty credentials are sent as they are, not refused before the request, so the body below
  // holds two empty strings.
  ASSERT_TRUE(sign_in(server.base(), "h", "http://h", "", "", {}));
  const std::string request = only_request(server);
  EXPECT_TRUE(request.starts_with("POST /api/auth/login HTTP/1.1\r\n")) << request;
  EXPECT_NE(request.find("\r\nContent-Type: application/json; charset=utf-8\r\n"), std::string::npos) << request;
  EXPECT_EQ(request.find("Authorization"), std::string::npos);
  // Fixes the order of the keys as well as their values, and that nothing follows the body.
  EXPECT_TRUE(request.ends_with(R"({"username":"","password":"","client":"desktop"})")) << request;
}

TEST(DaemonClient, ReadsSendTheBearerTokenOnlyWhenThereIsOne) {
  pelmo_desktop_test::DesktopHome home;
  for (std::string token : {"", "pk_abc"}) {
    FakeHttpServer server(FakeHttpServer::response(200, R"({"version":"1"})"));
    auto got = get_with_token(server.base(), "/api/status", token, "h", "http://h");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ((*got)["version"], pelmo_core::json::Value("1"));
    const std::string request = only_request(server);
    EXPECT_TRUE(request.starts_with("GET /api/status HTTP/1.1\r\n"));
    // The two checks work together. With a token the exact header must be there; without one, a
    // header such as "Bearer" with nothing after it would pass this check but fail the next, which
    // allows no Authorization at all.
    EXPECT_EQ(request.find("Authorization: Bearer pk_abc\r\n") != std::string::npos, !token.empty()) << request;
    EXPECT_EQ(request.find("Authorization") != std::string::npos, !token.empty()) << request;
  }
}

TEST(DaemonClient, ATokenWithALineBreakNeverLeavesTheComputer) {
  pelmo_desktop_test::DesktopHome home;
  FakeHttpServer server(FakeHttpServer::response(200, "{}"));
  // A carriage return and a line feed together, then each alone: either one is enough to refuse
  // the token.
  for (std::string token : {"pk_a\r\nX-Injected: 1", "pk_a\nb", "pk_a\rb"}) {
    auto got = get_with_token(server.base(), "/api/status", token, "h", "http://h");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "The token holds a line break, so it cannot be sent.");
    // Gives no result to check here, so the empty request list after the loop is what shows that
    // it sent nothing either.
    sign_out(server.base(), token);
  }
  // One server stands for the whole loop, so this covers both calls for all three tokens.
  EXPECT_TRUE(server.requests().empty());
}

TEST(DaemonClient, ReadAnswersThatAreNotUsable) {
  pelmo_desktop_test::DesktopHome home;
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  // The error texts in the 401 and 403 bodies are dropped for fixed sentences. Other failing
  // statuses name the server and the code, and a 200 that is not JSON returns the parser's own
  // message.
  const std::vector<Case> cases = {
      {401, R"({"error":"no"})", k401},
      {403, R"({"error":"no"})", "The server refused this request from here."},
      {404, "<html></html>", "The server at 10.0.0.5:4178/x answered with HTTP 404; it may not be a Pelmo daemon."},
      {500, "", "The server at 10.0.0.5:4178/x answered with HTTP 500; it may not be a Pelmo daemon."},
      {200, "<html>a router's page</html>", "json: expected value at line 1 column 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    FakeHttpServer server(FakeHttpServer::response(c.status, c.body, "text/html"));
    // The name passed for display, path included, appears in the sentences although the request
    // went to the fake server's loopback address.
    auto got = get_with_token(server.base(), "/api/status", "pk", "10.0.0.5:4178/x", "http://10.0.0.5:4178/x");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.want);
  }
}

TEST(DaemonClient, AClosedPortSaysNothingAnswered) {
  pelmo_desktop_test::DesktopHome home;
  const std::string base = "http://127.0.0.1:" + std::to_string(closed_port());
  const std::string host = base.substr(7);
  EXPECT_EQ(get_with_token(base, "/api/status", "", host, base).error(),
            "Nothing answered at " + host + ": the port is closed or a firewall blocks it.");
  EXPECT_EQ(sign_in(base, host, base, "u", "p").error(),
            "Nothing answered at " + host + ": the port is closed or a firewall blocks it.");
}

TEST(DaemonClient, AServerThatNeverAnswersRunsOutTheRequestsLimit) {
  pelmo_desktop_test::DesktopHome home;
  // With an empty response the server takes the request and stays silent, so the client's own
  // limit has to end the wait.
  FakeHttpServer silent("");
  const auto start = std::chrono::steady_clock::now();
  auto got = get_with_token(silent.base(), "/api/status", "", "h:1", "http://h:1", RequestLimit{1s});
  // libcurl keeps the limit to the millisecond and may end it a fraction of
  // one early (999.93 ms was seen); what counts is that it waited it out.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 990ms);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "No answer from h:1 within 1 seconds: this computer has no route to it. Is WireGuard connected?");
  // A limit of 300 ms is reported as 1 seconds, so a wait shorter than a second does not read as
  // 0.
  EXPECT_EQ(sign_in(silent.base(), "h:1", "http://h:1", "u", "p", RequestLimit{300ms}).error(),
            "No answer from h:1 within 1 seconds: this computer has no route to it. Is WireGuard connected?");
}

TEST(DaemonClient, TheDefaultLimitIsEightSecondsAndItsSentenceSaysSo) {
  pelmo_desktop_test::DesktopHome home;
  EXPECT_EQ(RequestLimit{}.overall, 8s);
  // Made by hand, so the sentence for the default limit is checked without waiting eight seconds.
  RequestFailure f{RequestFailure::Kind::ClientTimeout, 0, {}, RequestLimit{}.overall};
  EXPECT_EQ(reach_error(f, "h", "http://h"),
            "No answer from h within 8 seconds: this computer has no route to it. Is WireGuard connected?");
}

TEST(DaemonClient, FailuresThatLoopbackCannotShowHaveTheirSentencesToo) {
  pelmo_desktop_test::DesktopHome home;
  using Kind = RequestFailure::Kind;
  // A timeout reported by the system names no number of seconds, since it was not the request's
  // limit that ran out.
  EXPECT_EQ(reach_error({Kind::SystemTimeout, 0, {}, {}}, "h", "http://h"),
            "No answer from h: this computer has no route to it. Is WireGuard connected?");
  EXPECT_EQ(reach_error({Kind::HostNotFound, 0, {}, {}}, "nas.lan:4178", "http://nas.lan:4178"),
            "Cannot find nas.lan:4178: check the name.");
  // This sentence shows the full address and the underlying message, where the two above show the
  // host name.
  EXPECT_EQ(reach_error({Kind::Other, 0, "Network is unreachable", {}}, "h", "http://h/"),
            "Could not reach http://h/: Network is unreachable");
}

TEST(DaemonClient, OnlyPlainHttpIsSpoken) {
  pelmo_desktop_test::DesktopHome home;
  auto got = get_with_token("https://127.0.0.1:1", "/api/status", "", "127.0.0.1:1", "https://127.0.0.1:1");
  ASSERT_FALSE(got);
  // A refused connection would read "Nothing answered at", so this opening shows that the request
  // failed for another reason. The text after the colon is left open.
  EXPECT_TRUE(got.error().starts_with("Could not reach https://127.0.0.1:1: ")) << got.error();
}

TEST(DaemonClient, AnAnswerThatEndsWithoutAWordIsAFailureToReach) {
  pelmo_desktop_test::DesktopHome home;
  // What the tunnel does when the server's certificate is not the pinned one.
  FakeHttpServer server(" ");
  // The request itself is plain http to the fake server, while the sentence names the https
  // address that the user knows, as it would behind the tunnel.
  auto got = get_with_token(server.base(), "/api/status", "", "h", "https://h");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("Could not reach https://h: ")) << got.error();
}

}  // namespace
}  // namespace pelmo_desktop
