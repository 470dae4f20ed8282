// The request guard in front of a served route table, over real connections:
// what passes untouched, other web pages, loopback-only use, credentials and
// their refusal reasons, the sign-in and host-key exceptions, the live
// stream's query token, and the role table's refusals with their audit rows.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "guard/audit.h"
#include "guard/guard.h"
#include "guard/refusal_log.h"
#include "auth/record_throttle.h"
#include "access_world.h"
#include "frame/router.h"
#include "frame/service.h"
#include "api_server.h"
#include "as_user.h"
#include "http_client.h"
#include "log_capture.h"
#include "temp_dir.h"

namespace {

using pelmo_test::HeaderList;
using pelmo_test::HttpAnswer;
using pelmo_test::HttpRequest;
namespace api = pelmod::api;

// Handed to add_session as the expiry, so the viewer's session stays live in the tests that sign
// in with it and a refusal there has another cause.
constexpr pelmo_core::store::Time kFarFuture = 4'000'000'000;

// Builds a table of just two routes behind the guard. Any other path the guard lets through ends
// as the router's 404, so across these tests 404 (or 405 for a wrong method) means admitted, while
// 401, 403 and 500 come from the guard.
std::shared_ptr<const api::Service> guarded_service(pelmo_test::AccessWorld& world) {
  api::Router routes;
  auto store = world.store_handle();
  routes.route("/api/admin/audit", "GET", api::answer_now([store](const api::Request& request) {
    return pelmod::access::list_audit(*store, request);
  }));
  // Shows the principal the guard attached.
  routes.route("/api/whoami", "GET", api::answer_now([](const api::Request& request) {
    // A request that got through with no principal would show as "nobody", which no test expects,
    // instead of dereferencing null.
    return api::Response::text(200, request.principal ? request.principal->username : "nobody");
  }));
  auto access = world.access_handle();
  // An empty result from the guard sends the request on to the routes; a response ends it there.
  // The request is passed by mutable reference because the guard stores the principal in it.
  return std::make_shared<api::Service>(std::move(routes), [store, access](api::Request& request) {
    return pelmod::access::guard(*store, *access, request);
  });
}

class GuardTest : public ::testing::Test {
 protected:
  // Members are built in declaration order: world_ must exist before guarded_service(world_) takes
  // its handles, and the log capture is in place before the server can refuse anything.
  // Destruction runs in reverse, so the server goes first. Port 0 lets the system choose a free
  // port, which keeps parallel runs apart.
  explicit GuardTest(bool accounts)
      : world_(accounts),
        warnings_("pelmod::access", spdlog::level::info),
        server_(pelmod::server::ServeSetup{*pelmo_core::net::parse_socket_addr("127.0.0.1:0"), std::nullopt, nullptr,
                                           guarded_service(world_)}) {}

  // A host of nullopt leaves the Host header to the HTTP helper, an empty string sends it empty,
  // and send_host = false leaves it out altogether. These are three different inputs to the guard.
  HttpAnswer call(std::string method, std::string target, HeaderList headers = {}, std::optional<std::string> host = {},
                  bool send_host = true) {
    // Method and target are copied, not moved, because the failure message below still prints
    // them. A failed fetch is recorded and yields a default answer, so the caller's checks go on
    // without touching an empty optional.
    auto answer = pelmo_test::fetch(server_.http(), HttpRequest{method, target, std::move(headers), {}, host, send_host});
    EXPECT_TRUE(answer) << method << " " << target;
    return answer.value_or(HttpAnswer{});
  }
  HttpAnswer with_auth(std::string method, std::string target, std::string authorization) {
    return call(std::move(method), std::move(target), {{"Authorization", std::move(authorization)}});
  }
  // Tests take back() right after an answer arrives, so they rely on the guard writing its line
  // before the answer goes out.
  std::vector<std::string> warnings() const { return warnings_.messages(spdlog::level::warn); }
  std::string client() const { return "127.0.0.1"; }

  pelmo_test::AccessWorld world_;
  pelmo_test::LogCapture warnings_;
  pelmo_test::ApiServer server_;
};

// A world without accounts: admitted requests act as the principal "local", whatever they carry.
class LoopbackGuard : public GuardTest {
 protected:
  LoopbackGuard() : GuardTest(false) {}
};

// A world with accounts. The administrator holds an API token and the viewer a session, so the two
// credential kinds and the two roles are both at hand. The users are added while the server
// already runs; it sees them because it works on the same store.
class AccountsGuard : public GuardTest {
 protected:
  AccountsGuard() : GuardTest(true) {
    admin_ = world_.add_user("ann", "admin");
    viewer_ = world_.add_user("vic", "viewer");
    admin_token_ = world_.add_api_token(admin_);
    viewer_session_ = world_.add_session(viewer_, 1, kFarFuture);
  }

  std::uint32_t admin_ = 0;
  std::uint32_t viewer_ = 0;
  std::string admin_token_;
  std::string viewer_session_;
};

// The message goes into the JSON unescaped, so callers must pass text without quotes or
// backslashes. The ASSERT leaves only this helper, not the calling test, and keeps the next line
// from dereferencing null.
void expect_error(const HttpAnswer& a, int status, std::string_view message) {
  EXPECT_EQ(a.status, status);
  EXPECT_EQ(a.body, fmt::format("{{\"error\":\"{}\"}}", message));
  ASSERT_NE(a.header("content-type"), nullptr);
  EXPECT_EQ(*a.header("content-type"), "application/json");
}

TEST_F(LoopbackGuard, OnlyHostsOfThisComputerAreAnswered) {
  // The whole 127 block counts, with or without a port. An unclosed "[::1" and an empty value are
  // let in as well.
  const char* loopback[] = {"localhost:4178", "127.0.0.1:4178", "127.5.6.7", "[::1]:4178", "[::1", "localhost", ""};
  for (const char* host : loopback) {
    HttpAnswer a = call("GET", "/api/whoami", {}, host);
    EXPECT_EQ(a.status, 200) << host;
    EXPECT_EQ(a.body, "local") << host;
  }
  EXPECT_EQ(call("GET", "/api/whoami", {}, std::nullopt, false).body, "local");

  const char* foreign[] = {"LOCALHOST", "localhost.", "192.168.1.10:4178", "[::ffff:127.0.0.1]:80", "127.0.0.01",
                           "example.com", "128.0.0.1"};
  for (const char* host : foreign) {
    expect_error(call("GET", "/api/whoami", {}, host), 403, "This engine answers only at 127.0.0.1 or localhost.");
  }
  EXPECT_EQ(warnings().back(), "refused GET /api/whoami from 127.0.0.1: Host is not loopback");
}

// Calls the guard directly, since a real connection to the test server can't come from an outside
// address. The Host is a good one in each round, so the peer address alone decides.
TEST_F(LoopbackGuard, ThePeerMustBeThisComputerToo) {
  // A loopback listener never meets another peer; should one arrive, naming localhost does not let it in.
  for (auto peer : {"192.0.2.1:5000", "[2001:db8::1]:5000", "127.0.0.1:5000", "[::1]:5000", "[::ffff:127.0.0.1]:5000"}) {
    api::Request request;
    request.method = "GET";
    request.path = "/api/whoami";
    request.headers = {{"host", "localhost:4178"}};
    request.peer.addr = *pelmo_core::net::parse_socket_addr(peer);
    auto answer = pelmod::access::guard(world_.store(), world_.access(), request);
    bool loopback = request.peer.addr.ip.unmapped().is_loopback();
    EXPECT_EQ(answer.has_value(), !loopback) << peer;
    if (answer) {
      EXPECT_EQ(answer->status, 403);
      EXPECT_EQ(warnings().back(), fmt::format("refused GET /api/whoami from {}: peer is not loopback",
                                               pelmo_core::net::to_string(request.peer.addr.ip)));
    } else {
      EXPECT_EQ(request.principal->username, "local");
    }
  }
}

TEST_F(LoopbackGuard, AnotherUsersProgramIsRefused) {
  if (auto why = pelmo_test::other_user_unavailable()) GTEST_SKIP() << *why;
  // Another user's program on this computer, over IPv4 and IPv6, asks for the saved passwords.
  pelmo_test::ApiServer v6(pelmod::server::ServeSetup{*pelmo_core::net::parse_socket_addr("[::1]:0"), std::nullopt,
                                                      nullptr, guarded_service(world_)});
  ASSERT_TRUE(v6.serving());
  // Written by hand because the exchange runs under another user id. "Connection: close" makes the
  // end of the answer the end of the stream, which the ends_with checks depend on.
  const std::string ask = "GET /api/whoami HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  const std::string refusal =
      R"({"error":"This engine runs without accounts and answers only the programs of the user who started it."})";
  for (const auto& at : {server_.http(), v6.http()}) {
    auto theirs = pelmo_test::exchange_as_user(at, pelmo_test::kNobody, pelmo_test::kNogroup, ask);
    ASSERT_TRUE(theirs) << pelmo_core::net::to_string(at);
    EXPECT_TRUE(theirs->starts_with("HTTP/1.1 403 ")) << *theirs;
    EXPECT_NE(theirs->find("content-type: application/json\r\n"), std::string::npos) << *theirs;
    EXPECT_TRUE(theirs->ends_with("\r\n\r\n" + refusal)) << *theirs;
    // at.ip is the server's address, but over loopback the client connects from the same one, so
    // it also names the client.
    EXPECT_EQ(warnings().back(), fmt::format("refused GET /api/whoami from {}: the client runs as another user",
                                             pelmo_core::net::to_string(at.ip)));

    // The daemon's own user, from another program as well.
    auto own = pelmo_test::exchange_as_user(at, ::geteuid(), ::getegid(), ask);
    ASSERT_TRUE(own);
    EXPECT_TRUE(own->starts_with("HTTP/1.1 200 ")) << *own;
    EXPECT_TRUE(own->ends_with("\r\n\r\nlocal")) << *own;
  }
}

// With accounts the client's user id is not held against it; the token decides, and the answer
// names the token's owner.
TEST_F(AccountsGuard, AnotherUsersProgramSignsInLikeAnyone) {
  if (auto why = pelmo_test::other_user_unavailable()) GTEST_SKIP() << *why;
  const std::string ask = "GET /api/whoami HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + admin_token_ +
                          "\r\nConnection: close\r\n\r\n";
  auto theirs = pelmo_test::exchange_as_user(server_.http(), pelmo_test::kNobody, pelmo_test::kNogroup, ask);
  ASSERT_TRUE(theirs);
  EXPECT_TRUE(theirs->starts_with("HTTP/1.1 200 ")) << *theirs;
  EXPECT_TRUE(theirs->ends_with("\r\n\r\nann")) << *theirs;
}

TEST_F(LoopbackGuard, CredentialsAreIgnored) {
  EXPECT_EQ(call("GET", "/api/whoami", {{"Authorization", "Bearer nonsense"}}).body, "local");
  EXPECT_EQ(call("GET", "/api/whoami", {{"Authorization", "Host x"}}).body, "local");
  // Every route is open to the local administrator.
  EXPECT_EQ(call("GET", "/api/admin/audit").status, 200);
  // 404 rather than 401 or 403: even a DELETE to an unknown path reaches the routes.
  EXPECT_EQ(call("DELETE", "/api/nothing").status, 404);
}

// The guard's reach is the exact prefix "/api/", compared with case. "/api" without the slash and
// "/API/status" fall outside, so neither a foreign Origin nor a foreign Host stops them; "/api/"
// itself is inside.
TEST_F(LoopbackGuard, PathsOutsideTheApiAreNotGuarded) {
  HeaderList other_page = {{"Origin", "http://evil.example"}};
  EXPECT_EQ(call("GET", "/app.js", other_page).status, 404);
  EXPECT_EQ(call("GET", "/api", other_page).status, 404);
  EXPECT_EQ(call("GET", "/API/status", other_page, "example.com").status, 404);
  expect_error(call("GET", "/api/", other_page), 403, "This API does not answer other web pages.");
}

struct OriginCase {
  std::string origin;
  std::optional<std::string> host;  // none: no Host header
  bool foreign;
};

const OriginCase kOrigins[] = {
    {"http://LocalHost:4178", "localhost:4178", false},
    {"http://127.0.0.1", "127.0.0.1", false},
    {"ftp://localhost", "localhost", false},  // the scheme is not compared
    {"http://localhost:4178/", "localhost:4178", true},
    {"null", "localhost:4178", true},
    {"http://localhost:4178", std::nullopt, true},
    {"https://localhost", "localhost:443", true},
    {"http://localhost:4178", "localhost", true},
    {"http://other:4178", "localhost:4178", true},
};

TEST_F(LoopbackGuard, OtherWebPagesAreRefused) {
  for (const auto& c : kOrigins) {
    // The empty string only fills the argument when no Host is sent. Each row's Host, or its
    // absence, would pass the loopback check by itself, so a 403 here is due to the Origin.
    HttpAnswer a = call("GET", "/api/whoami", {{"Origin", c.origin}}, c.host.value_or(""), c.host.has_value());
    if (c.foreign) {
      expect_error(a, 403, "This API does not answer other web pages.");
      EXPECT_EQ(warnings().back(), fmt::format("refused GET /api/whoami from 127.0.0.1: sent by a page at {}", c.origin));
    } else {
      EXPECT_EQ(a.status, 200) << c.origin;
    }
  }
  // An Origin that is not visible ASCII counts as none.
  EXPECT_EQ(call("GET", "/api/whoami", {{"Origin", "http://\xc3\xa9vil"}}).status, 200);
}

// A valid administrator token does not rescue a request from a foreign page: the answer is 403,
// not the 200 the token would earn elsewhere.
TEST_F(AccountsGuard, OtherWebPagesAreRefusedBeforeCredentials) {
  for (const auto& c : kOrigins) {
    HeaderList headers = {{"Origin", c.origin}, {"Authorization", "Bearer " + admin_token_}};
    HttpAnswer a = call("GET", "/api/whoami", headers, c.host.value_or(""), c.host.has_value());
    if (c.foreign) {
      expect_error(a, 403, "This API does not answer other web pages.");
    } else {
      EXPECT_EQ(a.body, "ann") << c.origin;
    }
  }
}

TEST_F(AccountsGuard, CredentialsAndTheirRefusalReasons) {
  struct Case {
    std::optional<std::string> authorization;
    std::string reason;  // empty: admitted
  };
  // As long as a real bare token but never issued, so it gets past the shape check and fails at
  // the lookup.
  const std::string hex(64, 'c');
  // The scheme must be "Bearer" in that case, followed by a space; otherwise the header counts as
  // no credential. The shape then picks the lookup: "ps_" means a session, "pt_" or 64 bare
  // characters an API token. 66 characters fit none of these and are malformed. The host key gets
  // no credit on this path, and blanks around a token are dropped.
  const Case cases[] = {
      {std::nullopt, "no session or token"},
      {"bearer " + admin_token_, "no session or token"},
      {"Basic YW5uOnNlY3JldA==", "no session or token"},
      {"Bearer\t" + admin_token_, "no session or token"},
      {"Bearer    ", "no session or token"},  // the line's final blanks are not part of the value
      {"Bearer " + std::string(66, 'a'), "a malformed token (66 characters)"},
      {"Bearer ps_" + hex, "an expired or unknown session"},
      {"Bearer pt_" + hex, "an unknown or revoked token"},
      {"Bearer " + hex, "an unknown or revoked token"},
      {"Host " + std::string(pelmo_test::AccessWorld::kHostKey), "no session or token"},
      {"Bearer " + admin_token_, ""},
      {"Bearer   " + admin_token_ + "  ", ""},
      {"Bearer " + viewer_session_, ""},
  };
  for (const auto& c : cases) {
    HeaderList headers;
    // nullopt sends no header at all. Rows with an empty reason do hold a value, which makes the
    // dereference below valid.
    if (c.authorization) headers.emplace_back("Authorization", *c.authorization);
    HttpAnswer a = call("GET", "/api/whoami", headers);
    if (c.reason.empty()) {
      EXPECT_EQ(a.status, 200) << *c.authorization;
      continue;
    }
    // The client reads the same text for each failure; the exact reason goes to the log alone.
    expect_error(a, 401, "Sign in, or send an API token.");
    EXPECT_EQ(warnings().back(), fmt::format("refused GET /api/whoami from 127.0.0.1: {}", c.reason));
  }
}

TEST_F(AccountsGuard, ABearerOfBlanksIsAnEmptyToken) {
  // Blanks at the end of a header line never arrive over the wire; a request
  // record can still hold them.
  api::Request request;
  request.method = "GET";
  request.path = "/api/whoami";
  request.headers = {{"authorization", "Bearer    "}};
  request.peer.addr = server_.http();
  auto answer = pelmod::access::guard(world_.store(), world_.access(), request);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 401);
  EXPECT_EQ(warnings().back(), "refused GET /api/whoami from 127.0.0.1: a malformed token (0 characters)");
}

// Without a credential an unknown path gives 401, the same as a known one, so the route table
// can't be probed from outside. Once signed in, the router's own answers appear: 404 for no such
// path, 405 for PATCH on a GET route.
TEST_F(AccountsGuard, UnknownPathsNeedACredentialFirst) {
  expect_error(call("GET", "/api/nothing"), 401, "Sign in, or send an API token.");
  EXPECT_EQ(with_auth("GET", "/api/nothing", "Bearer " + admin_token_).status, 404);
  EXPECT_EQ(with_auth("PATCH", "/api/admin/audit", "Bearer " + admin_token_).status, 405);
}

TEST_F(AccountsGuard, SignInPassesWithoutACredential) {
  // Passed on to the route table (which has no sign-in route here: 404).
  EXPECT_EQ(call("POST", "/api/auth/login").status, 404);
  // The credential is not even looked at here: a broken token would otherwise give 401. The
  // exception holds for this method and this exact path, so a trailing slash or a GET needs
  // signing in.
  EXPECT_EQ(with_auth("POST", "/api/auth/login", "Bearer broken").status, 404);
  EXPECT_EQ(call("POST", "/api/auth/login/").status, 401);
  EXPECT_EQ(call("GET", "/api/auth/login").status, 401);
}

TEST_F(AccountsGuard, TheHostKeyOpensOnlyTheReload) {
  const std::string key = "Host " + std::string(pelmo_test::AccessWorld::kHostKey);
  EXPECT_EQ(with_auth("POST", "/api/reload", key).status, 404);  // admitted; the route comes with its handler
  // Blanks around the key are dropped, as they are for bearer tokens.
  EXPECT_EQ(with_auth("POST", "/api/reload", "Host  " + std::string(pelmo_test::AccessWorld::kHostKey) + " ").status,
            404);
  EXPECT_EQ(with_auth("POST", "/api/reload/", key).status, 401);
  EXPECT_EQ(with_auth("GET", "/api/reload", key).status, 401);
  // The whole key must match: one character too many or one too few is refused. The scheme word is
  // matched with its case too.
  EXPECT_EQ(with_auth("POST", "/api/reload", key + "0").status, 401);
  EXPECT_EQ(with_auth("POST", "/api/reload", key.substr(0, key.size() - 1)).status, 401);
  EXPECT_EQ(with_auth("POST", "/api/reload", "host " + std::string(pelmo_test::AccessWorld::kHostKey)).status, 401);
}

TEST_F(AccountsGuard, TheLiveStreamAlsoReadsTheQueryToken) {
  // The token need not be the first parameter. On any other path, as the next line shows, the
  // query is ignored.
  EXPECT_EQ(call("GET", "/api/stream?x=1&token=" + viewer_session_).status, 404);  // admitted
  EXPECT_EQ(call("GET", "/api/whoami?token=" + viewer_session_).status, 401);
  // The header wins over the query.
  HttpAnswer both = with_auth("GET", "/api/stream?token=" + viewer_session_, "Bearer nonsense");
  // The valid query token is not a fallback: once a header is present it is judged alone, and
  // "nonsense" has the 8 characters the log reports.
  EXPECT_EQ(both.status, 401);
  EXPECT_EQ(warnings().back(), "refused GET /api/stream from 127.0.0.1: a malformed token (8 characters)");
  // Not trimmed, not decoded.
  EXPECT_EQ(call("GET", "/api/stream?token=%20" + viewer_session_).status, 401);
  // No log line holds a query string or a token.
  for (const auto& line : warnings()) {
    EXPECT_EQ(line.find("token="), std::string::npos) << line;
    EXPECT_EQ(line.find(viewer_session_), std::string::npos) << line;
  }
}

// The flood: a viewer sends refused admin requests as fast as it can. The
// record keeps the first ten of the window; the rest are counted.
TEST_F(AccountsGuard, OnePrincipalsRefusalsGoOnRecordAtABoundedRate) {
  const std::string viewer = "Bearer " + viewer_session_;
  // Each request names another device, so the bound can't be one per target. All 300 must still
  // get their 403: the throttle limits what is recorded, not what is refused.
  for (int i = 0; i < 300; ++i) ASSERT_EQ(with_auth("DELETE", fmt::format("/api/devices/{}", i), viewer).status, 403);
  EXPECT_EQ(world_.count("SELECT COUNT(*) FROM audit_log WHERE action = 'access.denied'"),
            static_cast<std::int64_t>(pelmod::auth::RecordThrottle::kPerWindow));
  // A token of the same account shares its bound.
  std::string token = world_.add_api_token(viewer_);
  // By now the account has used up its allowance, so this refusal leaves no row. The same request
  // in RoleRefusalsAreAudited, made in a fresh world, does leave one.
  EXPECT_EQ(with_auth("PUT", "/api/maps/2", "Bearer " + token).status, 403);
  EXPECT_EQ(world_.count("SELECT COUNT(*) FROM audit_log WHERE action = 'access.denied' AND target = 'PUT /api/maps/2'"), 0)
      << "the same account, whatever credential it uses, is one principal";
}

TEST_F(AccountsGuard, RoleRefusalsAreAudited) {
  const std::string viewer = "Bearer " + viewer_session_;
  // The query is there to be left out: the row checked below has the bare path as its target.
  expect_error(with_auth("DELETE", "/api/devices/1?token=secret", viewer), 403,
               "Your role cannot do this; ask an administrator.");
  expect_error(with_auth("GET", "/api/admin/audit", viewer), 403, "Your role cannot do this; ask an administrator.");
  EXPECT_EQ(world_.count("SELECT COUNT(*) FROM audit_log WHERE action = 'access.denied'"), 2);
  EXPECT_EQ(world_.count(fmt::format("SELECT COUNT(*) FROM audit_log WHERE actor = 'vic' AND actor_id = {} AND "
                                     "target = 'DELETE /api/devices/1' AND detail = 'role viewer' AND ip = '127.0.0.1'",
                                     viewer_)),
            1);
  // Through an API token the detail says which.
  std::string viewer_token = world_.add_api_token(viewer_);
  with_auth("PUT", "/api/maps/2", "Bearer " + viewer_token);
  // The highest id belongs to the token just added, the one the detail must name.
  auto token_id = world_.integer(fmt::format("SELECT MAX(id) FROM api_tokens WHERE user_id = {}", viewer_));
  EXPECT_EQ(world_.count(fmt::format("SELECT COUNT(*) FROM audit_log WHERE target = 'PUT /api/maps/2' AND "
                                     "detail = 'role viewer (API token #{})'",
                                     *token_id)),
            1);

  // What viewers may do passes on (to 404 here: those routes come with their handlers).
  EXPECT_EQ(with_auth("GET", "/api/nothing", viewer).status, 404);
  // HEAD counts as reading. The next two lines change data, yet a viewer may do so because they
  // concern the viewer's own tokens.
  EXPECT_EQ(with_auth("HEAD", "/api/status", viewer).status, 404);
  EXPECT_EQ(with_auth("POST", "/api/me/tokens", viewer).status, 404);
  EXPECT_EQ(with_auth("DELETE", "/api/me/tokens/17", viewer).status, 404);
  // Two refusals through the session and one through the token; the four requests that passed
  // added no row.
  EXPECT_EQ(world_.count("SELECT COUNT(*) FROM audit_log WHERE action = 'access.denied'"), 3);
}

// The session itself is untouched and unexpired. The flag on the account is enough, and the log
// gives the same reason as for an expired session.
TEST_F(AccountsGuard, ADisabledAccountIsRefused) {
  world_.exec(fmt::format("UPDATE users SET disabled = 1 WHERE id = {};", viewer_));
  expect_error(with_auth("GET", "/api/whoami", "Bearer " + viewer_session_), 401, "Sign in, or send an API token.");
  EXPECT_EQ(warnings().back(), "refused GET /api/whoami from 127.0.0.1: an expired or unknown session");
}

TEST_F(AccountsGuard, AStoreThatFailedIsReported) {
  world_.poison_store();
  // A valid token can't be looked up now, and the guard reports the failure instead of calling the
  // token bad. With no credential it refuses before it needs the store, hence the 401 below.
  expect_error(with_auth("GET", "/api/whoami", "Bearer " + admin_token_), 500, "database lock poisoned");
  // Refusals that need no store still come.
  expect_error(call("GET", "/api/whoami"), 401, "Sign in, or send an API token.");
}

TEST_F(AccountsGuard, ALongPathIsCutShortInTheLogAndTheAuditLog) {
  // The path lies under /api/admin/ so that the viewer's DELETE further down is refused for its
  // role and audited.
  const std::string path = "/api/admin/" + std::string(60 * 1024, 'a');
  // The limit counts bytes of the path itself; the ellipsis comes on top, and so does the method
  // in the audit target.
  const std::string cut = path.substr(0, pelmod::access::kShownBytes) + "…";
  expect_error(call("GET", path), 401, "Sign in, or send an API token.");
  EXPECT_EQ(warnings().back(), fmt::format("refused GET {} from 127.0.0.1: no session or token", cut));

  const std::string origin = "http://" + std::string(10 * 1024, 'o');
  // The Origin comes from the client as well, so it is cut by the same rule. The request carries
  // no credential, but the Origin check comes first and gives the reason.
  call("GET", "/api/whoami", {{"Origin", origin}});
  EXPECT_EQ(warnings().back(), fmt::format("refused GET /api/whoami from 127.0.0.1: sent by a page at {}",
                                           origin.substr(0, pelmod::access::kShownBytes) + "…"));

  with_auth("DELETE", path, "Bearer " + viewer_session_);
  EXPECT_EQ(world_.count(fmt::format("SELECT COUNT(*) FROM audit_log WHERE action = 'access.denied' AND target = "
                                     "'DELETE {}'",
                                     cut)),
            1);
}

TEST(RefusalLog, AFloodIsSummedUp) {
  using pelmod::access::kRefusalLinesPerSecond;
  using pelmod::access::RefusalBudget;
  using namespace std::chrono_literals;
  // The budget is given its time by the caller, so this part runs on made-up times and its counts
  // are exact.
  RefusalBudget budget;
  std::string summary;
  const RefusalBudget::Clock::time_point t0{1000s};
  // Within one second the allowance is written and the rest counted; the
  // second starts with the first line, not on a boundary of the clock.
  std::size_t allowed = 0;
  for (std::size_t i = 0; i < 3 * kRefusalLinesPerSecond; ++i) {
    // The steps spread over 999 ms and the last i is one below the divisor, so each call falls
    // inside the second that began at t0.
    if (budget.take(t0 + 999ms * i / (3 * kRefusalLinesPerSecond), summary)) ++allowed;
    EXPECT_EQ(summary, "");
  }
  EXPECT_EQ(allowed, kRefusalLinesPerSecond);
  // The first line of a later second is preceded by the sum, which counts
  // whole seconds since the first refusal left unwritten.
  ASSERT_TRUE(budget.take(t0 + 2100ms, summary));
  // Three allowances were asked for and one was written, which leaves two to be counted.
  EXPECT_EQ(summary, fmt::format("{} more requests were refused in the last 2 s", 2 * kRefusalLinesPerSecond));
  ASSERT_TRUE(budget.take(t0 + 2200ms, summary));
  EXPECT_EQ(summary, "") << "a sum is written once";

  // The process's own lines go through such a budget: a flood far beyond the
  // allowance writes only a few of its lines.
  pelmo_test::LogCapture log("pelmod::access", spdlog::level::info);
  constexpr std::size_t kFlood = 10 * kRefusalLinesPerSecond;
  // These calls run on the real clock and may cross into a new second, which brings a new
  // allowance. That is why the check below only asks for fewer lines than calls, not an exact
  // number.
  for (std::size_t i = 0; i < kFlood; ++i) pelmod::access::log_refusal("GET", "/api/x", "10.0.0.1", "why");
  auto lines = log.messages(spdlog::level::warn);
  EXPECT_LT(lines.size(), kFlood);
}

}  // namespace

