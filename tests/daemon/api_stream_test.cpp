// The live stream on the real daemon, through a real WebSocket client: the
// opening handshake's checks and answer, the first full status and the deltas,
// broadcast texts passed on byte for byte, a client that stops reading, the
// query token, and the close once a sign-in has ended.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts.h"
#include "api/stream/stream.h"
#include "api/stream/session.h"
#include "api_calls.h"
#include "daemon_server.h"
#include "http_client.h"
#include "state/broadcast.h"
#include "state/live_messages.h"
#include "ws_client.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using pelmo_test::api_call;
using pelmo_test::DaemonServer;
using pelmo_test::HttpAnswer;
using pelmo_test::HttpClient;
using pelmo_test::HttpRequest;
using pelmo_test::open_stream;
using pelmo_test::WsClient;

const pelmo_test::HeaderList kHandshake = {{"Connection", "Upgrade"},
                                           {"Upgrade", "websocket"},
                                           {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                           {"Sec-WebSocket-Version", "13"}};

pelmo_test::HeaderList with(pelmo_test::HeaderList headers, const std::string& name, std::optional<std::string> value) {
  std::erase_if(headers, [&](const auto& h) { return h.first == name; });
  if (value) headers.emplace_back(name, *value);
  return headers;
}

// The next message that is not a status message.
std::optional<std::string> next_broadcast(WsClient& ws, std::chrono::milliseconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto text = ws.next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    if (!text) return std::nullopt;
    if (!text->starts_with(R"({"devices":[)")) return text;
  }
  return std::nullopt;
}

// One frame from the server, read off a raw connection; `buffered` keeps what
// arrived beyond it.
struct ServerFrame {
  std::uint8_t first = 0;
  std::string payload;
};

std::optional<ServerFrame> next_frame(HttpClient& client, std::string& buffered) {
  for (;;) {
    if (buffered.size() >= 2) {
      const auto at = [&](std::size_t i) { return static_cast<std::uint8_t>(buffered[i]); };
      const std::uint8_t short_length = at(1) & 0x7F;
      const std::size_t extra = short_length == 126 ? 2 : short_length == 127 ? 8 : 0;
      if (buffered.size() >= 2 + extra) {
        std::uint64_t length = short_length;
        if (extra > 0) {
          length = 0;
          for (std::size_t i = 0; i < extra; ++i) length = length << 8 | at(2 + i);
        }
        if (buffered.size() >= 2 + extra + length) {
          ServerFrame frame{at(0), buffered.substr(2 + extra, length)};
          buffered.erase(0, 2 + extra + length);
          return frame;
        }
      }
    }
    std::string more = client.read_some();
    if (more.empty()) return std::nullopt;
    buffered += more;
  }
}

// Waits until the daemon counts `n` stream receivers besides the test's own.
bool receivers_reach(DaemonServer& daemon, std::size_t n) {
  return pelmo_test::eventually([&] { return daemon.state().events.receiver_count() >= n; });
}

TEST(ApiStream, TheAcceptValueOfTheProtocolsExampleKey) {
  EXPECT_EQ(pelmod::api::websocket_accept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(ApiStream, HandshakeChecksComeInOrderWithTheirOwnTexts) {
  DaemonServer daemon;
  struct Case {
    std::string method;
    pelmo_test::HeaderList headers;
    int status;
    std::string body;
  };
  const std::string no_connection = "Connection header did not include 'upgrade'";
  const std::string no_upgrade = "`Upgrade` header did not include 'websocket'";
  const std::string no_version = "`Sec-WebSocket-Version` header did not include '13'";
  const std::vector<Case> cases = {
      {"GET", {}, 400, no_connection},  // a browser opening the stream as a page
      {"POST", kHandshake, 405, ""},   // the route has GET only
      {"HEAD", kHandshake, 405, "Request method must be `GET`"},
      {"GET", with(kHandshake, "Connection", "keep-alive"), 400, no_connection},
      {"GET", with(with(kHandshake, "Connection", std::nullopt), "Upgrade", std::nullopt), 400, no_connection},
      {"GET", with(kHandshake, "Upgrade", "websocket, h2c"), 400, no_upgrade},
      {"GET", with(kHandshake, "Upgrade", std::nullopt), 400, no_upgrade},
      {"GET", with(kHandshake, "Sec-WebSocket-Key", std::nullopt), 400, "`Sec-WebSocket-Key` header missing"},
      {"GET", with(kHandshake, "Sec-WebSocket-Version", "8"), 400, no_version},
      {"GET", with(kHandshake, "Sec-WebSocket-Version", std::nullopt), 400, no_version},
  };
  for (const Case& c : cases) {
    auto a = pelmo_test::fetch(daemon.http(), HttpRequest{c.method, "/api/stream", c.headers, {}, {}, true});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, c.status) << c.method << " " << c.headers.size();
    if (c.method != "HEAD") {
      EXPECT_EQ(a->body, c.body) << c.method;
    }
    if (c.status == 400) {
      EXPECT_EQ(*a->header("content-type"), "text/plain; charset=utf-8");
    }
  }
  // HTTP/1.0 ends the connection after the answer, so it cannot be handed over.
  HttpClient old = HttpClient::plain(daemon.http());
  std::string request = "GET /api/stream HTTP/1.0\r\nHost: 127.0.0.1\r\n";
  for (const auto& [name, value] : kHandshake) request += name + ": " + value + "\r\n";
  ASSERT_TRUE(old.send_raw(request + "\r\n"));
  auto refused = old.read_answer();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 426);
  EXPECT_EQ(refused->body, "WebSocket request couldn't be upgraded since no upgrade state was present");
}

TEST(ApiStream, TheSwitchCarriesExactlyTheUpgradeHeaders) {
  DaemonServer daemon;
  // A long key and a mixed-case Connection list are accepted; offered subprotocols are never chosen.
  const std::string key = std::string(60, 'k');
  HttpClient client = HttpClient::plain(daemon.http());
  std::string request = "GET /api/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive, Upgrade\r\n"
                        "Upgrade: WebSocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: chat, superchat\r\n"
                        "Sec-WebSocket-Key: " + key + "\r\n\r\n";
  ASSERT_TRUE(client.send_raw(request));
  auto switched = client.read_answer(true);
  ASSERT_TRUE(switched);
  EXPECT_EQ(switched->status, 101);
  EXPECT_EQ(switched->headers, (pelmo_test::HeaderList{{"connection", "upgrade"},
                                                        {"upgrade", "websocket"},
                                                        {"sec-websocket-accept", pelmod::api::websocket_accept(key)}}));
  // The first frame is the full status: an unmasked text frame from the server.
  std::string frame = client.read_some();
  ASSERT_GE(frame.size(), 2U);
  EXPECT_EQ(static_cast<unsigned char>(frame[0]), 0x81);
  EXPECT_EQ(frame.find(R"({"devices":[],"full":true,"now":)"), 2U) << frame;
}

TEST(ApiStream, TheFirstStatusIsFullAndLaterOnesCarryOnlyChanges) {
  DaemonServer daemon;
  auto ws = open_stream(daemon.http());
  ASSERT_TRUE(ws);
  auto first = ws->next();
  ASSERT_TRUE(first);
  json full = json::parse(*first);
  EXPECT_EQ(full["devices"], json::array());
  EXPECT_EQ(full["removed"], json::array());
  EXPECT_EQ(full["full"], true);
  EXPECT_EQ(full["type"], "status");
  EXPECT_NEAR(full["now"].get<double>(), static_cast<double>(std::time(nullptr)), 5);
  // Nothing changes: no status message in the next seconds.
  EXPECT_EQ(ws->next(2500ms), std::nullopt);

  // A paused device is in the snapshot and unchanging: sent once, then removed once when deleted.
  ASSERT_EQ(api_call(daemon, "POST", "/api/devices", R"({"name":"p","address":"127.0.0.9","paused":true})").status,
            201);
  EXPECT_EQ(next_broadcast(*ws), R"({"devices":true,"maps":false,"type":"changed"})");
  std::optional<json> added;
  while (auto text = ws->next(5s)) {
    added = json::parse(*text);
    if ((*added)["type"] == "status") break;
  }
  ASSERT_TRUE(added);
  EXPECT_EQ((*added)["full"], false);
  ASSERT_EQ((*added)["devices"].size(), 1U);
  EXPECT_EQ((*added)["devices"][0]["id"], 1);
  EXPECT_EQ((*added)["devices"][0]["paused"], true);
  EXPECT_EQ(ws->next(2500ms), std::nullopt);

  ASSERT_EQ(api_call(daemon, "DELETE", "/api/devices/1").status, 204);
  EXPECT_EQ(next_broadcast(*ws), R"({"devices":true,"maps":true,"type":"changed"})");
  auto removed = ws->next(5s);
  ASSERT_TRUE(removed);
  EXPECT_EQ(json::parse(*removed)["removed"], json::array({1}));
  EXPECT_EQ(json::parse(*removed)["devices"], json::array());
  EXPECT_EQ(ws->next(2500ms), std::nullopt);
}

TEST(ApiStream, BroadcastTextsArriveByteForByte) {
  DaemonServer daemon;
  auto ws = open_stream(daemon.http());
  ASSERT_TRUE(ws);
  ASSERT_TRUE(ws->next());
  // From the handlers: a device change and an acknowledgement.
  ASSERT_EQ(api_call(daemon, "POST", "/api/devices", R"({"name":"p","address":"127.0.0.9","paused":true})").status,
            201);
  EXPECT_EQ(next_broadcast(*ws), R"({"devices":true,"maps":false,"type":"changed"})");
  {
    auto db = daemon.state().store->lock();
    ASSERT_TRUE((*db)->execute_batch("INSERT INTO events (device_id, started_at) VALUES (1, 5);"));
  }
  ASSERT_EQ(api_call(daemon, "POST", "/api/events/1/ack").status, 204);
  EXPECT_EQ(next_broadcast(*ws), R"({"type":"acks"})");
  // What the event pump sends, as its builders make it.
  using namespace pelmod::server;
  const std::vector<std::string> pumped = {
      status_changed_message(1700000000, 12, "up", 1, "down"),
      snmp_polled_message(1700000001, 42, std::string("timeout \"x\""), 1, 3, std::nullopt),
      probes_message(1700000002123, {{1, true, 0.25, 1700000002000}, {2, false, std::nullopt, 1700000002001}},
                     {{1, 1700000001999}}),
  };
  for (const std::string& text : pumped) {
    ASSERT_TRUE(daemon.state().events.send(text));
    EXPECT_EQ(next_broadcast(*ws), text);
  }
  EXPECT_EQ(pumped[0], R"({"at":1700000000,"event_id":12,"from":"up","id":1,"to":"down","type":"status_changed"})");
}

TEST(ApiStream, AClientThatStopsReadingHoldsUpNoOneAndSkipsAhead) {
  DaemonServer daemon;
  auto stalled = open_stream(daemon.http(), "/api/stream", WsClient::Options{{}, 4096});
  auto reader = open_stream(daemon.http());
  ASSERT_TRUE(stalled && reader);
  ASSERT_TRUE(receivers_reach(daemon, 2));
  // Far more than the channel, one write and the sockets hold, sent while the
  // stalled client reads nothing. The sender keeps no more than the channel's
  // room ahead of the reader, so the reader keeps up at any pace the machine
  // allows, and the stalled client falls behind by the count alone.
  const std::string filler(2000, 'x');
  const auto message = [&](int n) {
    return R"({"n":)" + std::to_string(n) + R"(,"pad":")" + filler + R"(","type":"t"})";
  };
  constexpr int kMessages = 4000;
  constexpr int kRoom = static_cast<int>(pelmod::server::kBroadcastCapacity);
  const std::string last = R"({"type":"last"})";
  std::mutex progress_lock;
  std::condition_variable progressed;
  int received = 0;           // in order and unchanged
  bool reader_done = false;   // it has "last", or stopped short
  bool reader_got_last = false;
  std::thread reading([&] {
    for (;;) {
      auto text = next_broadcast(*reader, 60s);
      std::lock_guard lock(progress_lock);
      const bool expected = text && (received < kMessages ? *text == message(received) : *text == last);
      if (expected && received < kMessages) {
        ++received;
      } else {
        reader_got_last = expected;
        reader_done = true;
      }
      progressed.notify_all();
      if (reader_done) return;
    }
  });
  for (int n = 0; n < kMessages; ++n) {
    std::unique_lock lock(progress_lock);
    progressed.wait(lock, [&] { return reader_done || n - received < kRoom; });
    if (reader_done) break;
    lock.unlock();
    daemon.state().events.send(message(n));
  }
  EXPECT_TRUE(daemon.state().events.send(last));

  // The stalled client reads at once, long before its write could run past
  // kSendDeadline: what its socket held, then what the channel still holds,
  // and on.
  int seen = 0;
  bool stalled_got_last = false;
  while (auto text = next_broadcast(*stalled, 60s)) {
    if (*text == last) {
      stalled_got_last = true;
      break;
    }
    ++seen;
  }
  reading.join();
  EXPECT_EQ(received, kMessages);
  EXPECT_TRUE(reader_got_last);
  EXPECT_TRUE(stalled_got_last);
  EXPECT_LT(seen, kMessages);
  EXPECT_GT(seen, 0);
}

TEST(ApiStream, WhatTheClientSendsIsIgnoredAndItsCloseEndsTheSession) {
  DaemonServer daemon;
  auto ws = open_stream(daemon.http());
  ASSERT_TRUE(ws);
  ASSERT_TRUE(ws->next());
  ASSERT_TRUE(ws->send_text(R"({"type":"status"})"));
  EXPECT_EQ(ws->next(1500ms), std::nullopt);
  ASSERT_TRUE(receivers_reach(daemon, 1));
  EXPECT_TRUE(ws->send_close());
  EXPECT_TRUE(pelmo_test::eventually([&] { return daemon.state().events.receiver_count() == 0; }));

  // A message past the session's limit ends the stream.
  auto big = open_stream(daemon.http());
  ASSERT_TRUE(big);
  ASSERT_TRUE(big->next());
  big->send_text(std::string(pelmod::api::kClientMessageLimit + 1, 'a'));
  while (big->next(5s)) {
  }
  EXPECT_TRUE(big->ended());
}

TEST(ApiStream, TheQueryTokenOpensTheStreamOnly) {
  DaemonServer daemon(DaemonServer::Options{false, true});
  const std::string token = pelmo_test::token_for(daemon, "viewer", "viewer");
  auto refused = WsClient::open(daemon.http(), "/api/stream");
  ASSERT_TRUE(std::holds_alternative<HttpAnswer>(refused));
  EXPECT_EQ(std::get<HttpAnswer>(refused).status, 401);
  auto bad = WsClient::open(daemon.http(), "/api/stream?token=ps_nonsense");
  ASSERT_TRUE(std::holds_alternative<HttpAnswer>(bad));
  EXPECT_EQ(std::get<HttpAnswer>(bad).status, 401);
  auto ws = open_stream(daemon.http(), "/api/stream?token=" + token);
  ASSERT_TRUE(ws);
  EXPECT_TRUE(ws->next());
  EXPECT_EQ(api_call(daemon, "GET", "/api/devices?token=" + token).status, 401);
}

TEST(ApiStream, AStreamWhoseSignInEndedIsClosedAtTheNextRecheck) {
  DaemonServer daemon(DaemonServer::Options{false, true});
  pelmo_test::add_account(daemon, "out", "viewer", std::string("a good password"));
  pelmo_test::add_account(daemon, "stays", "viewer", std::string("a good password"));
  const std::string signed_out = pelmo_test::sign_in(daemon, "out", "a good password");
  const std::string staying = pelmo_test::sign_in(daemon, "stays", "a good password");
  const std::string revoked = pelmo_test::token_for(daemon, "tok", "viewer");
  const std::string disabled = pelmo_test::token_for(daemon, "off", "admin");
  auto bearer = [](const std::string& t) { return WsClient::Options{{{"Authorization", "Bearer " + t}}, {}}; };
  std::vector<WsClient> ending;
  for (const std::string& t : {signed_out, revoked, disabled}) {
    auto ws = open_stream(daemon.http(), "/api/stream", bearer(t));
    ASSERT_TRUE(ws);
    ASSERT_TRUE(ws->next());
    ending.push_back(std::move(*ws));
  }
  auto stays = open_stream(daemon.http(), "/api/stream", bearer(staying));
  ASSERT_TRUE(stays);
  ASSERT_TRUE(stays->next());
  auto started = std::chrono::steady_clock::now();

  EXPECT_EQ(pelmo_test::call(daemon, "POST", "/api/auth/logout", signed_out).status, 204);
  {
    auto db = daemon.state().store->lock();
    ASSERT_TRUE((*db)->execute_batch(
        "UPDATE api_tokens SET revoked_at = 1 WHERE user_id = (SELECT id FROM users WHERE username = 'tok');"
        "UPDATE users SET disabled = 1 WHERE username = 'off';"));
  }
  for (WsClient& ws : ending) {
    while (ws.next(40s)) {
    }
    EXPECT_TRUE(ws.closed_by_server());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 36s);
  // The valid session's stream is still open and still hears broadcasts.
  ASSERT_TRUE(daemon.state().events.send(std::string(R"({"type":"acks"})")));
  EXPECT_EQ(next_broadcast(*stays), R"({"type":"acks"})");
}

TEST(ApiStream, AStalledClientWhoseSignInEndsIsClosedWithin30Seconds) {
  DaemonServer daemon(DaemonServer::Options{false, true});
  const std::string token = pelmo_test::token_for(daemon, "tok", "viewer");
  auto stalled = open_stream(daemon.http(), "/api/stream",
                             WsClient::Options{{{"Authorization", "Bearer " + token}}, 4096});
  ASSERT_TRUE(stalled);
  ASSERT_TRUE(stalled->next());
  ASSERT_TRUE(receivers_reach(daemon, 1));
  // Far more than the sockets hold, while the client reads nothing: the
  // session's write cannot finish.
  const std::string filler(16000, 'x');
  for (int i = 0; i < 1000; ++i) {
    daemon.state().events.send(R"({"n":)" + std::to_string(i) + R"(,"pad":")" + filler + R"(","type":"t"})");
  }
  {
    auto db = daemon.state().store->lock();
    ASSERT_TRUE((*db)->execute_batch("UPDATE api_tokens SET revoked_at = 1;"));
  }
  const auto revoked = std::chrono::steady_clock::now();
  EXPECT_TRUE(pelmo_test::eventually([&] { return daemon.state().events.receiver_count() == 0; }, 31s));
  EXPECT_LT(std::chrono::steady_clock::now() - revoked, 30s);
  // When the client reads again, its stream ends: what the daemon still held for it was dropped.
  int read = 0;
  while (stalled->next(5s)) ++read;
  EXPECT_TRUE(stalled->ended());
  EXPECT_LT(read, 1000);
}

TEST(ApiStream, OverPlainAndTlsFramesArriveWholeAndPingsAreAnswered) {
  DaemonServer daemon(DaemonServer::Options{true});
  const std::string token = pelmo_test::token_for(daemon, "tok", "viewer");
  // The three forms of a frame's length, and a text that fills many TLS records.
  const std::vector<std::string> texts = {R"({"type":"acks"})", R"({"pad":")" + std::string(300, 'p') + R"("})",
                                          R"({"pad":")" + std::string(70000, 'q') + R"("})"};
  for (bool tls : {false, true}) {
    HttpClient client = tls ? HttpClient::tls(*daemon.https()) : HttpClient::plain(daemon.http());
    std::string request = "GET /api/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n";
    for (const auto& [name, value] : kHandshake) request += name + ": " + value + "\r\n";
    ASSERT_TRUE(client.send_raw(request + "\r\n"));
    auto switched = client.read_answer(true);
    ASSERT_TRUE(switched);
    ASSERT_EQ(switched->status, 101) << tls;
    std::string buffered;
    auto first = next_frame(client, buffered);
    ASSERT_TRUE(first) << tls;
    EXPECT_EQ(first->first, 0x81);
    EXPECT_TRUE(first->payload.starts_with(R"({"devices":[],"full":true,"now":)")) << first->payload;

    for (const std::string& text : texts) ASSERT_TRUE(daemon.state().events.send(text));
    std::vector<std::string> got;
    while (got.size() < texts.size()) {
      auto frame = next_frame(client, buffered);
      ASSERT_TRUE(frame) << tls;
      EXPECT_EQ(frame->first, 0x81);
      if (!frame->payload.starts_with(R"({"devices":)")) got.push_back(frame->payload);
    }
    EXPECT_EQ(got, texts) << tls;

    // A masked ping with a payload; its pong carries the same payload.
    const std::string key = "\x01\x02\x03\x04";
    std::string ping = "\x89\x82" + key;
    ping.push_back(static_cast<char>('h' ^ key[0]));
    ping.push_back(static_cast<char>('i' ^ key[1]));
    ASSERT_TRUE(client.send_raw(ping));
    std::optional<ServerFrame> pong;
    while ((pong = next_frame(client, buffered)) && pong->first != 0x8A) {
    }
    ASSERT_TRUE(pong) << tls;
    EXPECT_EQ(pong->payload, "hi");
  }
}

}  // namespace
