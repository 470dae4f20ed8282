// GET /api/status on the real daemon over HTTP and HTTPS: its exact keys, what
// its figures count, HEAD, and who may ask.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "access_world.h"
#include "api_calls.h"
#include "auth/tokens.h"
#include "daemon_server.h"
#include "http_client.h"
#include "state/change_applier.h"
#include "store/devices_maps.h"
#include "store/tokens.h"
#include "store/users_sessions.h"

namespace {

using pelmo_test::DaemonServer;
using pelmo_test::eventually;
using pelmo_test::HttpAnswer;
using pelmo_test::HttpRequest;
using pelmo_test::keys_of;

// Asks a running daemon for its status over HTTP or HTTPS and checks the exact shape of the
// answer, where the device count comes from, and how methods and roles are refused. Each test
// starts its own daemon and sends its requests through one helper. If no answer comes, the helper
// records a failure and returns an empty one, so the test goes on to its own checks.
HttpAnswer ask(const pelmo_core::net::SocketAddr& to, std::string method, bool tls = false,
               pelmo_test::HeaderList headers = {}) {
  auto answer = pelmo_test::fetch(to, HttpRequest{std::move(method), "/api/status", std::move(headers), {}, {}, true}, tls);
  EXPECT_TRUE(answer);
  return answer.value_or(HttpAnswer{});
}

TEST(ApiStatus, TheAnswerHasExactlyItsKeysInOrder) {
  DaemonServer daemon;
  HttpAnswer a = ask(daemon.http(), "GET");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(*a.header("content-type"), "application/json");
  auto body = nlohmann::ordered_json::parse(a.body);
  EXPECT_EQ(keys_of(body),
            (std::vector<std::string>{"version", "uptime_s", "devices", "cpu_seconds", "rss_bytes", "counters"}));
  // The version is written out here and again in the HTTPS test, so both must follow when the
  // daemon's version changes.
  EXPECT_EQ(body["version"], "0.3.0");
  EXPECT_TRUE(body["uptime_s"].is_number_unsigned());
  EXPECT_TRUE(body["devices"].is_number_unsigned());
  // The value must be written as a floating-point number even when it is whole: 1.0 passes, 1
  // would not.
  EXPECT_TRUE(body["cpu_seconds"].is_number_float());
  EXPECT_GT(body["cpu_seconds"].get<double>(), 0.0);
  EXPECT_GT(body["rss_bytes"].get<std::uint64_t>(), 0U);
  EXPECT_EQ(keys_of(body["counters"]),
            (std::vector<std::string>{"sent", "received", "timeouts", "icmp_errors", "send_errors", "send_deferred",
                                      "skipped_late", "wakeups", "snmp_sent", "snmp_received", "snmp_timeouts",
                                      "snmp_cycles", "snmp_failures", "snmp_skipped"}));
  for (const auto& item : body["counters"].items()) EXPECT_TRUE(item.value().is_number_unsigned()) << item.key();
  // Compact: no blank between the tokens.
  EXPECT_EQ(a.body.find(' '), std::string::npos);
}

TEST(ApiStatus, DevicesCountsTheEnginesSnapshot) {
  DaemonServer daemon;
  {
    // The inner block lets go of the store's lock before the change is applied, so nothing that
    // needs the store has to wait on this test.
    auto db = daemon.state().store->lock();
    pelmo_core::store::DeviceInput input;
    input.name = "here";
    input.address = "127.0.0.1";
    input.paused = true;  // a paused device is still monitored, and counted
    ASSERT_TRUE(pelmo_core::store::insert_device(**db, input));
  }
  // The row was written straight into the store, past the API, so the change has to be passed on
  // by hand. The count follows the engine's snapshot and not the table, which is why the test
  // waits for it.
  pelmod::server::apply_changes(daemon.state(), true, false);
  EXPECT_TRUE(eventually([&] { return nlohmann::json::parse(ask(daemon.http(), "GET").body)["devices"] == 1; }));
}

TEST(ApiStatus, HeadGivesTheHeadersAlone) {
  DaemonServer daemon;
  HttpAnswer head = ask(daemon.http(), "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(*head.header("content-type"), "application/json");
  // The length is that of the body a GET would carry, so it is well above zero although no body
  // comes.
  EXPECT_GT(std::stoul(*head.header("content-length")), 100U);
}

TEST(ApiStatus, OnlyGetAndHead) {
  DaemonServer daemon;
  HttpAnswer post = ask(daemon.http(), "POST");
  // Without accounts the request gets past the guard and the router refuses the method; with
  // accounts a viewer gets 403 for the same request.
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(*post.header("allow"), "GET,HEAD");
}

TEST(ApiStatus, OverHttpsWithAccounts) {
  // Only TLS is asked for, yet requests without a token get 401 below, so this setup has accounts
  // as well.
  DaemonServer daemon({.tls = true});
  ASSERT_TRUE(daemon.https());
  const std::string viewer = "Bearer " + token_for(daemon, "vic", "viewer");
  // The plain and the encrypted listener are held to the same rules, and one token works on both.
  for (bool tls : {false, true}) {
    const auto& to = tls ? *daemon.https() : daemon.http();
    EXPECT_EQ(ask(to, "GET", tls).status, 401) << tls;
    HttpAnswer a = ask(to, "GET", tls, {{"Authorization", viewer}});
    EXPECT_EQ(a.status, 200) << tls;
    EXPECT_EQ(nlohmann::json::parse(a.body)["version"], "0.3.0");
    EXPECT_EQ(ask(to, "HEAD", tls, {{"Authorization", viewer}}).status, 200);
    // A viewer meets the guard before the router's 405.
    EXPECT_EQ(ask(to, "POST", tls, {{"Authorization", viewer}}).status, 403);
  }
}

}  // namespace
