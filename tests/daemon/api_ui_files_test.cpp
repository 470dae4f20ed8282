// The browser UI's six files on the real daemon, over HTTP and HTTPS: the
// compiled-in bytes with their content types and no other header, HEAD with
// the same length, and no sign-in even where accounts are required.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/ui/ui_files.h"
#include "api/ui/ui_text.h"
#include "daemon_server.h"
#include "http_client.h"

namespace {

using pelmo_test::DaemonServer;
using pelmo_test::HeaderList;
using pelmo_test::HttpRequest;

// Three of the tests walk one table of path, content type and embedded text, and compare it with
// what the daemon sends or with the rules the texts must meet. The handler test skips the network
// and keeps its own list, so a new file needs a row in both. Each test that needs a daemon starts
// its own, and accounts and TLS are on only where sign-in matters.
struct File {
  std::string path;
  std::string_view content_type;
  std::string_view text;
};

std::vector<File> files() {
  namespace text = pelmod::api::ui_text;
  return {
      {"/", "text/html; charset=utf-8", text::index_html},
      {"/app.js", "text/javascript; charset=utf-8", text::app_js},
      {"/logic.js", "text/javascript; charset=utf-8", text::logic_js},
      {"/ux.js", "text/javascript; charset=utf-8", text::ux_js},
      {"/admin.js", "text/javascript; charset=utf-8", text::admin_js},
      {"/style.css", "text/css; charset=utf-8", text::style_css},
  };
}

// Each handler bears its file's name and answers that file.
TEST(UiFiles, EachHandlerIsNamedForItsFile) {
  namespace api = pelmod::api;
  const std::vector<std::pair<api::Response (*)(const api::Request&), std::string_view>> handlers = {
      {api::ui_index, api::ui_text::index_html}, {api::ui_app_js, api::ui_text::app_js},
      {api::ui_logic_js, api::ui_text::logic_js}, {api::ui_ux_js, api::ui_text::ux_js},
      {api::ui_admin_js, api::ui_text::admin_js}, {api::ui_style_css, api::ui_text::style_css},
  };
  for (const auto& [handler, text] : handlers) {
    // An empty request is enough, because the route alone decides which file is answered.
    const api::Response r = handler(api::Request{});
    EXPECT_EQ(r.status, 200);
    // Comparing addresses, not contents, proves the body is the embedded text itself: an equal
    // copy elsewhere in memory would fail.
    EXPECT_EQ(r.static_body.data(), text.data());
    EXPECT_EQ(r.static_body.size(), text.size());
  }
}

TEST(UiFiles, EachPathAnswersItsFileWithOnlyItsTypeAndLength) {
  DaemonServer daemon;
  for (const File& f : files()) {
    SCOPED_TRACE(f.path);
    auto get = pelmo_test::fetch(daemon.http(), HttpRequest{"GET", f.path, {}, {}, {}, true});
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, 200);
    // The whole list is compared, so an extra header fails the test just as a missing one does.
    EXPECT_EQ(get->headers, (HeaderList{{"content-type", std::string(f.content_type)},
                                        {"Content-Length", std::to_string(f.text.size())}}));
    EXPECT_EQ(get->body, f.text);

    auto client = pelmo_test::HttpClient::plain(daemon.http());
    ASSERT_TRUE(client.send_raw("HEAD " + f.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    auto head = client.read_answer(true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    // HEAD still announces the length GET would send, although no body follows.
    EXPECT_EQ(head->headers, get->headers);
    EXPECT_TRUE(head->body.empty());
  }
}

TEST(UiFiles, ThePageAndItsFilesAreWhatTheBuildEmbedded) {
  for (const File& f : files()) EXPECT_FALSE(f.text.empty()) << f.path;
  EXPECT_TRUE(pelmod::api::ui_text::index_html.starts_with("<!doctype html>"));
  // The directive takes effect only ahead of a script's other statements, so it must open the
  // text.
  for (const File& f : files()) {
    if (f.path.ends_with(".js")) {
      EXPECT_TRUE(f.text.starts_with("\"use strict\";\n")) << f.path;
    }
  }
}

TEST(UiFiles, AnsweredWithoutSignInOnBothListenersOfADaemonWithAccounts) {
  DaemonServer daemon(DaemonServer::Options{.tls = true, .accounts = true});
  // The loop dereferences this address, so a daemon without its TLS listener must stop the test
  // here.
  ASSERT_TRUE(daemon.https());
  for (bool tls : {false, true}) {
    const auto& to = tls ? *daemon.https() : daemon.http();
    for (const File& f : files()) {
      SCOPED_TRACE(f.path + (tls ? " over TLS" : ""));
      // The foreign Origin shows that a request from another site's page gets the file too.
      auto answer = pelmo_test::fetch(
          to, HttpRequest{"GET", f.path, {{"Origin", "http://elsewhere.example"}}, {}, {}, true}, tls);
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, 200);
      EXPECT_EQ(answer->body, f.text);
    }
    // This is the control: the same daemon refuses an API call without credentials, so the 200s
    // above are not due to accounts being off.
    auto api = pelmo_test::fetch(to, HttpRequest{"GET", "/api/status", {}, {}, {}, true}, tls);
    ASSERT_TRUE(api);
    EXPECT_EQ(api->status, 401);
  }
}

TEST(UiFiles, OnlyGetAndHeadAndOnlyTheSixPaths) {
  DaemonServer daemon;
  auto post = pelmo_test::fetch(daemon.http(), HttpRequest{"POST", "/app.js", {}, {}, {}, true});
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  EXPECT_EQ(*post->header("allow"), "GET,HEAD");
  // Near misses of real paths: matching is exact in case and trailing slash, and the index answers
  // at "/" but not under a file name.
  for (std::string path : {"/index.html", "/app.js/", "/App.js", "/favicon.ico"}) {
    auto answer = pelmo_test::fetch(daemon.http(), HttpRequest{"GET", path, {}, {}, {}, true});
    ASSERT_TRUE(answer) << path;
    EXPECT_EQ(answer->status, 404) << path;
    EXPECT_TRUE(answer->body.empty()) << path;
  }
}

}  // namespace
