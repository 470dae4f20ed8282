// The HTTP frame every route shares, over real connections: matching, 404 and
// 405, HEAD, path parameters, JSON bodies and their limit, keep-alive, and
// what the serve loop does with requests that are not HTTP/1.1.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>

#include <fmt/format.h>

#include "api_server.h"
#include "frame/blocking.h"
#include "frame/extract.h"
#include "frame/router.h"
#include "frame/service.h"
#include "http_client.h"
#include "json/bind.h"

namespace {

// Body type of `POST /echo/{id}`. The unnamed namespace closes right after it because a
// specialization of `Record` must stand in a namespace that encloses `pelmo_core::json`; the
// global one does, an unnamed one does not.
struct Echo {
  std::string name;
  // A body without `count` leaves this 0 in place, which is why `{"name":"a"}` comes back as
  // `{"name":"a","count":0}`.
  std::uint32_t count = 0;
};

}  // namespace

template <>
struct pelmo_core::json::Record<Echo> {
  static constexpr std::string_view name = "Echo";
  // The order of the fields matters: a JSON array is read by position, so `["a",3]` gives name "a"
  // and count 3. Leaving out a required field is a 422 that names the field, while an optional one
  // keeps its default.
  static constexpr auto fields = std::tuple{json::required("name", &Echo::name), json::optional("count", &Echo::count)};
};

namespace {

using pelmo_test::fetch;
using pelmo_test::HttpAnswer;
using pelmo_test::HttpClient;
using pelmo_test::HttpRequest;
namespace api = pelmod::api;

api::Response text(std::string body) { return api::Response::text(200, std::move(body)); }

// Routes that show what their handlers were given.
api::Router test_routes() {
  // Routes that share a path are told apart by method, and the `Allow` lists expected further down
  // follow the order of these calls: `/t/{id}` gives GET, PUT, DELETE and the item path gives
  // DELETE, PUT. Reordering the calls means checking those strings again.
  api::Router r;
  // The answer prints the parsed number, not the text from the path, so `/t/5`, `/t/+5` and
  // `/t/%35` can be seen to arrive as the same value.
  r.route("/t/{id}", "GET", api::answer_now([](const api::Request& q) {
    auto id = api::path_u32(q);
    return id ? text(fmt::format("u32 {}", *id)) : id.error().into_response();
  }));
  r.route("/t/{id}", "PUT", api::answer_now([](const api::Request&) { return api::Response::empty(204); }));
  r.route("/t/{id}", "DELETE", api::answer_now([](const api::Request&) { return api::Response::empty(204); }));
  // The 64-bit twin of `/t/{id}`: 4294967296 is a good id here and an error there.
  r.route("/w/{id}", "GET", api::answer_now([](const api::Request& q) {
    auto id = api::path_u64(q);
    return id ? text(fmt::format("u64 {}", *id)) : id.error().into_response();
  }));
  // With two parameters the error text gives the position of the bad value, counted from 0, where
  // the single forms give the parameter's name.
  r.route("/m/{id}/items/{item_id}", "DELETE", api::answer_now([](const api::Request& q) {
    auto ids = api::path_u32_pair(q);
    return ids ? text(fmt::format("pair {} {}", ids->first, ids->second)) : ids.error().into_response();
  }));
  r.route("/m/{id}/items/{item_id}", "PUT", api::answer_now([](const api::Request&) { return api::Response::empty(204); }));
  // This path and `/c/{id}` below overlap on purpose and take different methods, so a DELETE of
  // `/c/effective` shows whether the router falls back to the parameter route once the fixed one
  // has matched.
  r.route("/c/effective", "GET", api::answer_now([](const api::Request&) { return text("fixed"); }));
  r.route("/c/{id}", "DELETE", api::answer_now([](const api::Request&) { return text("param"); }));
  r.route("/c/{id}/reveal", "POST", api::answer_now([](const api::Request&) { return text("reveal"); }));
  // The return type is spelled out because the returns differ in type, `std::unexpected` for a
  // failure and a `Response` for success, and a lambda could not deduce one from both. The id is
  // parsed first, so a bad path is reported even when the body is bad too.
  r.route("/echo/{id}", "POST", api::answer_now([](const api::Request& q) -> api::Checked<api::Response> {
    auto id = api::path_u32(q);
    if (!id) return std::unexpected(id.error());
    auto body = api::json_body<Echo>(q);
    if (!body) return std::unexpected(body.error());
    // Doubled braces are fmt's escape for literal ones, so the format yields a plain JSON object.
    return api::Response::json(200, fmt::format("{{\"name\":\"{}\",\"count\":{}}}", body->name, body->count));
  }));
  // Answers the length of the decoded string, without its quotes: a body of 2097152 bytes that is
  // one JSON string gives 2097150.
  r.route("/size", "POST", api::answer_now([](const api::Request& q) {
    auto body = api::json_body<std::string>(q);
    return body ? text(fmt::format("{}", body->size())) : body.error().into_response();
  }));
  r.route("/", "GET", api::answer_now([](const api::Request&) { return text("root"); }));
  // Unlike its neighbours this handler is not wrapped in `answer_now`: it takes the reply itself
  // and returns while the task still holds it.
  r.route("/fails", "GET", [](api::Request, api::Reply reply) {
    // `mutable` is needed because the task moves out of its own capture, which would otherwise be
    // const.
    api::spawn_blocking([reply = std::move(reply)]() mutable {
      // Moving the reply into a local ends its life while the exception below unwinds the task, so
      // nothing in this lambda ever sends an answer. The client must get one all the same.
      auto gone = std::move(reply);
      throw std::runtime_error("the task fails");
    });
  });
  r.route("/secret/{id}", "GET", api::answer_now([](const api::Request& q) -> api::Checked<api::Response> {
    auto id = api::path_u32(q);
    if (!id) return std::unexpected(id.error());
    // `{:064}` pads the id with zeros to 64 digits, so the body is 79 bytes long for any u32 id.
    // The HEAD check on `/secret/2` relies on that when it compares with the body of `/secret/1`.
    api::Response answer = api::Response::json(200, fmt::format("{{\"token\":\"pt_{:064}\"}}", *id));
    // The mark is set on the finished answer and has to travel with it through the `Checked`
    // wrapper; the end of SecretAnswersGoOutWhole checks that copying and moving keep it.
    answer.secret = true;
    answer.with_header("cache-control", "no-store");
    return answer;
  }));
  return r;
}

// GoogleTest builds a new fixture for each test, so each one talks to a server of its own and a
// connection closed in one test cannot disturb another.
class ApiFrame : public ::testing::Test {
 protected:
  // Port 0 lets the system choose a free port, so test runs do not collide; the tests learn the
  // real address from `server_.http()`. The parsed address is dereferenced unchecked because the
  // text is a fixed literal.
  ApiFrame()
      : server_(pelmod::server::ServeSetup{*pelmo_core::net::parse_socket_addr("127.0.0.1:0"), std::nullopt, nullptr,
                                           std::make_shared<api::Service>(test_routes(), api::Service::Layer{})}) {}

  // A failed exchange is recorded as a test failure and turned into an empty `HttpAnswer`, so
  // callers can go on comparing fields without testing for an answer first. `ASSERT_TRUE` would
  // not compile here, since it may only be used in functions that return void.
  HttpAnswer get(const HttpRequest& request) {
    auto answer = fetch(server_.http(), request);
    EXPECT_TRUE(answer) << request.method << " " << request.target;
    return answer.value_or(HttpAnswer{});
  }
  HttpAnswer get(std::string method, std::string target) { return get(HttpRequest{method, target, {}, {}, {}, true}); }
  // The content type is a parameter so that JsonBodies can send the same kind of body under types
  // the server accepts and types it refuses.
  HttpAnswer post_json(std::string target, std::string body, std::string type = "application/json") {
    return get(HttpRequest{"POST", target, {{"Content-Type", type}}, std::move(body), {}, true});
  }

  pelmo_test::ApiServer server_;
};

TEST_F(ApiFrame, PathsMatchExactlyAsSent) {
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  // In the encoded rows `%35` is the digit 5 and `%74` the letter t. The first sits in a
  // parameter, which takes the raw segment and decodes it later; the second sits in a fixed
  // segment, which is compared undecoded and so does not equal "t".
  const Case cases[] = {
      {"/t/5", 200, "u32 5"},
      {"/t/+5", 200, "u32 5"},
      {"/t/%35", 200, "u32 5"},          // parameters are decoded after matching
      {"/t/5?x=1", 200, "u32 5"},        // the query takes no part
      {"/t/5/", 404, ""},                // a final "/" is another path
      {"/T/5", 404, ""},                 // case-sensitive
      {"/%74/5", 404, ""},               // no decoding before matching
      {"//t/5", 404, ""},                // no folding of slashes
      {"/t/", 404, ""},                  // a parameter takes a non-empty segment
      {"/c/effective", 200, "fixed"},    // a fixed segment wins over a parameter
      {"/nothing", 404, ""},
      {"/", 200, "root"},
      {"http://127.0.0.1/t/7", 200, "u32 7"},  // an absolute target gives its path
  };
  for (const auto& c : cases) {
    HttpAnswer a = get("GET", c.target);
    EXPECT_EQ(a.status, c.status) << c.target;
    EXPECT_EQ(a.body, c.body) << c.target;
    // An unmatched path gets a bare 404: no content type, but an explicit length of 0, so a client
    // on a kept connection knows that the answer is over.
    if (c.status == 404) {
      EXPECT_EQ(a.header("content-type"), nullptr) << c.target;
      // `header` gives a null pointer for an absent header, so this has to stop the test before
      // the next line dereferences it.
      ASSERT_NE(a.header("content-length"), nullptr);
      EXPECT_EQ(*a.header("content-length"), "0");
    }
  }
}

TEST_F(ApiFrame, WrongMethodListsThePathsMethods) {
  struct Case {
    std::string method;
    std::string target;
    std::string allow;
  };
  // HEAD appears right after GET although no route registers it, and a path without GET does not
  // list it. OPTIONS gets no special treatment and is refused like any other unregistered method.
  const Case cases[] = {
      {"POST", "/t/1", "GET,HEAD,PUT,DELETE"},
      {"OPTIONS", "/t/1", "GET,HEAD,PUT,DELETE"},
      {"get", "/t/1", "GET,HEAD,PUT,DELETE"},  // methods compare exactly
      {"GET", "/m/1/items/2", "DELETE,PUT"},
      {"HEAD", "/m/1/items/2", "DELETE,PUT"},  // HEAD only where there is GET
      {"DELETE", "/c/effective", "GET,HEAD"},  // never re-routed to /c/{id}
      {"PATCH", "/echo/1", "POST"},
  };
  for (const auto& c : cases) {
    HttpAnswer a = get(c.method, c.target);
    EXPECT_EQ(a.status, 405) << c.method << " " << c.target;
    ASSERT_NE(a.header("allow"), nullptr) << c.method << " " << c.target;
    EXPECT_EQ(*a.header("allow"), c.allow) << c.method << " " << c.target;
    EXPECT_EQ(a.body, "");
  }
  // "9" is not the fixed segment, so the parameter route takes it.
  EXPECT_EQ(get("DELETE", "/c/9").body, "param");
  // `/c/effective` has no third segment, so the longer path goes to `/c/{id}/reveal` with
  // "effective" as the id. A fixed segment wins only where the whole path fits.
  EXPECT_EQ(get("POST", "/c/effective/reveal").body, "reveal");
}

TEST_F(ApiFrame, HeadRunsGetAndSendsNoBody) {
  HttpAnswer full = get("GET", "/t/42");
  HttpAnswer head = get("HEAD", "/t/42");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  ASSERT_NE(head.header("content-length"), nullptr);
  // The body of the GET is "u32 42", so the HEAD answer must announce 6 bytes while sending none.
  EXPECT_EQ(*head.header("content-length"), std::to_string(full.body.size()));
  EXPECT_EQ(*head.header("content-type"), *full.header("content-type"));

  // The connection stays usable: no stray body bytes follow the HEAD answer.
  HttpClient client = HttpClient::plain(server_.http());
  ASSERT_TRUE(client.send(HttpRequest{"HEAD", "/t/1", {}, {}, {}, true}));
  // Had the server written a body after the HEAD answer, its bytes would be read here as the start
  // of this answer and parsing would go wrong.
  auto next = client.send(HttpRequest{"GET", "/t/2", {}, {}, {}, true});
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "u32 2");
}

// A blocking task that fails still answers, with the API's JSON error.
TEST_F(ApiFrame, AFailedBlockingTaskAnswersTheJsonError) {
  auto a = get("GET", "/fails");
  EXPECT_EQ(a.status, 500);
  ASSERT_NE(a.header("content-type"), nullptr);
  EXPECT_EQ(*a.header("content-type"), "application/json");
  // The text is fixed: the exception's own message, "the task fails", does not reach the client.
  EXPECT_EQ(a.body, R"({"error":"The server could not finish this request."})");
}

TEST_F(ApiFrame, SecretAnswersGoOutWhole) {
  // Written from the answer itself: whole, with their length, none for HEAD, in order on one connection.
  HttpClient client = HttpClient::plain(server_.http());
  ASSERT_TRUE(client.send_raw("GET /secret/1 HTTP/1.1\r\nHost: x\r\n\r\nHEAD /secret/2 HTTP/1.1\r\nHost: x\r\n\r\n"
                              "GET /secret/3 HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The three requests went out in one write, so the answers must be read in the order they were
  // asked for.
  auto first = client.read_answer();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, fmt::format("{{\"token\":\"pt_{:064}\"}}", 1));
  EXPECT_EQ(*first->header("content-type"), "application/json");
  EXPECT_EQ(*first->header("cache-control"), "no-store");
  // The argument tells the client that this answers a HEAD. Its Content-Length is not zero, and
  // waiting for that many bytes would swallow the start of the third answer.
  auto head = client.read_answer(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->body, "");
  EXPECT_EQ(*head->header("content-length"), std::to_string(first->body.size()));
  auto third = client.read_answer();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->body, fmt::format("{{\"token\":\"pt_{:064}\"}}", 3));

  // Copies and moves keep the mark, so each wipes its own buffer.
  api::Response marked = api::Response::json(200, std::string(100, 's'));
  marked.secret = true;
  // The copy has to be taken before the move on the next line, which leaves `marked` in a state
  // that must not be compared.
  api::Response copy = marked;
  api::Response moved = std::move(marked);
  EXPECT_TRUE(copy.secret);
  EXPECT_TRUE(moved.secret);
  EXPECT_EQ(copy.body, std::string(100, 's'));
  // Assignment replaces the mark together with the body, so an object that once held a secret does
  // not pass its mark on to a plain answer.
  copy = api::Response::text(200, "plain");
  EXPECT_FALSE(copy.secret);
  EXPECT_EQ(copy.body, "plain");
}

TEST_F(ApiFrame, PathParametersThatAreNoNumbers) {
  struct Case {
    std::string method;
    std::string target;
    std::string body;
  };
  // The numbers sit one past the range: 4294967296 is 2^32 and 18446744073709551616 is 2^64. `%20`
  // is quoted as a space, so the message shows the decoded value, while `%ff` is not valid UTF-8
  // and only the parameter is named. When both values of a pair are bad, the first is the one
  // reported.
  const Case cases[] = {
      {"GET", "/t/abc", "Invalid URL: Cannot parse `id` with value `abc` to a `u32`"},
      {"GET", "/t/-1", "Invalid URL: Cannot parse `id` with value `-1` to a `u32`"},
      {"GET", "/t/4294967296", "Invalid URL: Cannot parse `id` with value `4294967296` to a `u32`"},
      {"GET", "/t/+", "Invalid URL: Cannot parse `id` with value `+` to a `u32`"},
      {"GET", "/t/%20", "Invalid URL: Cannot parse `id` with value ` ` to a `u32`"},
      {"GET", "/t/%ff", "Invalid URL: Invalid UTF-8 in `id`"},
      {"GET", "/w/18446744073709551616", "Invalid URL: Cannot parse `id` with value `18446744073709551616` to a `u64`"},
      {"DELETE", "/m/1/items/x", "Invalid URL: Cannot parse value at index 1 with value `x` to a `u32`"},
      {"DELETE", "/m/y/items/x", "Invalid URL: Cannot parse value at index 0 with value `y` to a `u32`"},
  };
  for (const auto& c : cases) {
    HttpAnswer a = get(c.method, c.target);
    EXPECT_EQ(a.status, 400) << c.target;
    EXPECT_EQ(a.body, c.body) << c.target;
    ASSERT_NE(a.header("content-type"), nullptr);
    EXPECT_EQ(*a.header("content-type"), "text/plain; charset=utf-8");
  }
  // The value that was too large for a u32 goes through the u64 route unchanged.
  EXPECT_EQ(get("GET", "/w/4294967296").body, "u64 4294967296");
  EXPECT_EQ(get("DELETE", "/m/+1/items/2").body, "pair 1 2");
}

TEST_F(ApiFrame, JsonBodies) {
  struct Case {
    std::string type;
    std::string body;
    int status;
    std::string prefix;
  };
  // Three kinds of refusal are kept apart: 415 for a content type that is not JSON, 400 for text
  // that is not well-formed JSON, and 422 for good JSON that does not fit `Echo`. The type is
  // compared without regard to case or parameters, and a `+json` suffix counts as JSON, but
  // `application/jsonx` does not.
  const Case cases[] = {
      {"application/json", R"({"name":"a","count":2})", 200, R"({"name":"a","count":2})"},
      {"application/json; charset=utf-8", R"({"name":"a"})", 200, R"({"name":"a","count":0})"},
      {"Application/JSON", R"(["a",3])", 200, R"({"name":"a","count":3})"},
      {"application/merge-patch+json", R"({"name":"b"})", 200, R"({"name":"b","count":0})"},
      {"text/plain", R"({"name":"a"})", 415, "Expected request with `Content-Type: application/json`"},
      {"application/jsonx", R"({"name":"a"})", 415, "Expected request with `Content-Type: application/json`"},
      {"application/json", R"({"name":"a")", 400, "Failed to parse the request body as JSON: "},
      {"application/json", R"({"name":"a"} x)", 400, "Failed to parse the request body as JSON: "},
      {"application/json", R"({"name":5})", 422, "Failed to deserialize the JSON body into the target type: "},
      {"application/json", R"({"count":1})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `name`"},
      {"application/json", R"({"name":"a","name":"b"})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `name`"},
  };
  for (const auto& c : cases) {
    HttpAnswer a = post_json("/echo/1", c.body, c.type);
    EXPECT_EQ(a.status, c.status) << c.type << " " << c.body;
    // Comparing only the beginning keeps the test independent of the detail that follows the fixed
    // part of a parse error.
    EXPECT_TRUE(a.body.starts_with(c.prefix)) << a.body;
    if (c.status != 200) {
      EXPECT_EQ(*a.header("content-type"), "text/plain; charset=utf-8");
    }
  }
  // Without any content type.
  HttpAnswer bare = get(HttpRequest{"POST", "/echo/1", {}, R"({"name":"a"})", {}, true});
  EXPECT_EQ(bare.status, 415);
  // The path parameter is taken before the body.
  HttpAnswer both = post_json("/echo/x", "{", "text/plain");
  // Here the id, the content type and the JSON are all wrong. A 415 would mean that the handler
  // had looked at the body first.
  EXPECT_EQ(both.status, 400);
  EXPECT_TRUE(both.body.starts_with("Invalid URL"));
}

TEST_F(ApiFrame, BodyLimitIsTwoMebibytes) {
  // `total` counts the two quotes, so it must be at least 2; anything less would wrap around in
  // the unsigned subtraction.
  auto json_text = [](std::size_t total) { return fmt::format("\"{}\"", std::string(total - 2, 'a')); };

  // 2097152 is 2 * 1024 * 1024, and a body of exactly that size is still accepted.
  HttpAnswer at_limit = post_json("/size", json_text(2097152));
  EXPECT_EQ(at_limit.status, 200);
  EXPECT_EQ(at_limit.body, "2097150");

  // One byte more is refused from its length alone, and the connection ends.
  HttpClient client = HttpClient::plain(server_.http());
  auto over = client.send(HttpRequest{"POST", "/size", {{"Content-Type", "application/json"}}, json_text(2097153), {}, true});
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 413);
  EXPECT_EQ(over->body, "Failed to buffer the request body: length limit exceeded");
  // The refusal must also end the connection; were it kept, unread body bytes could be taken for
  // the next request.
  EXPECT_TRUE(client.peer_closed());

  // A chunked body is cut off where it passes the limit.
  HttpClient chunked = HttpClient::plain(server_.http());
  std::string chunk(1024 * 1024, 'a');
  std::string request = "POST /size HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Each chunk is 1048576 bytes, written as `100000` in hex. Two of them make exactly the limit,
  // which is allowed, so it is the third that goes over. No Content-Length is sent, so the server
  // can only find out by counting what arrives.
  for (int i = 0; i < 3; ++i) request += fmt::format("{:x}\r\n{}\r\n", chunk.size(), chunk);
  request += "0\r\n\r\n";
  ASSERT_TRUE(chunked.send_raw(request));
  auto cut = chunked.read_answer();
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->status, 413);

  // Whatever the content, the limit is checked before the JSON.
  HttpAnswer not_json = post_json("/size", std::string(2097153, '{'));
  EXPECT_EQ(not_json.status, 413);
}

TEST_F(ApiFrame, ConnectionsStayOpenBetweenRequests) {
  HttpClient client = HttpClient::plain(server_.http());
  // One client sends these in turn, and `ASSERT_TRUE` would fail on the second round if the server
  // closed after an answer.
  for (int i = 0; i < 3; ++i) {
    auto a = client.send(HttpRequest{"GET", fmt::format("/t/{}", i), {}, {}, {}, true});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, fmt::format("u32 {}", i));
  }
  // Two requests sent at once are answered in order.
  ASSERT_TRUE(client.send_raw("GET /t/7 HTTP/1.1\r\nHost: x\r\n\r\nGET /t/8 HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(client.read_answer()->body, "u32 7");
  EXPECT_EQ(client.read_answer()->body, "u32 8");

  // `Connection: close` is honoured after the answer: the request is still served, and then the
  // server ends the connection.
  auto last = client.send(HttpRequest{"GET", "/t/9", {{"Connection", "close"}}, {}, {}, true});
  ASSERT_TRUE(last);
  EXPECT_TRUE(client.peer_closed());
}

TEST_F(ApiFrame, Http2PrefaceIsClosedWithoutAnAnswer) {
  HttpClient h2 = HttpClient::plain(server_.http());
  // The length is given because the text holds zero bytes, at which a view made from the bare
  // literal would stop. It is the 24-byte HTTP/2 preface plus the 9 bytes of an empty SETTINGS
  // frame, 33 in all.
  ASSERT_TRUE(h2.send_raw(std::string_view("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\0\0\0\4\0\0\0\0\0", 33)));
  EXPECT_FALSE(h2.read_answer());
  EXPECT_TRUE(h2.peer_closed());
  // Dropping that connection must not stop the server from taking new ones.
  EXPECT_EQ(get("GET", "/t/1").status, 200);
}

TEST_F(ApiFrame, NotHttpGetsBadRequest) {
  HttpClient client = HttpClient::plain(server_.http());
  // The line has no HTTP version, so it cannot be read as a request at all; unlike the HTTP/2
  // preface, it is answered before the connection ends.
  ASSERT_TRUE(client.send_raw("HELLO THERE\r\n\r\n"));
  auto a = client.read_answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 400);
  EXPECT_TRUE(client.peer_closed());

  HttpClient huge = HttpClient::plain(server_.http());
  // The request is well formed, but its single header is 102400 bytes long, so the answer is 431
  // and not 400.
  ASSERT_TRUE(huge.send_raw("GET / HTTP/1.1\r\nX-Big: " + std::string(100 * 1024, 'x') + "\r\n\r\n"));
  auto b = huge.read_answer();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->status, 431);
}

}  // namespace
