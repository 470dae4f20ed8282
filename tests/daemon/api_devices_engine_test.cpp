// What the device routes make the engine do, on the real daemon: a device
// created on loopback is pinged and its series fills, a paused one is not
// pinged, a deleted one's series file is gone, reload reports its counts, and
// the series and SNMP detail answers in their exact forms.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "api_calls.h"
#include "daemon_server.h"
#include "icmp_rights.h"
#include "log_capture.h"
#include "series/series_store.h"
#include "snmpd.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
using pelmo_test::api_call;
using pelmo_test::DaemonServer;
using pelmo_test::eventually;
using pelmo_test::HttpAnswer;
using pelmo_test::status_of;
using pelmo_test::keys_of;

// A bare member, not a whole object: the tests splice it in after a comma and add the closing
// brace themselves. At one ping every 100 ms, about ten fall due in each one-second slot of the
// finest tier.
const std::string kFastPing = R"("ping":{"enabled":true,"interval_ms":100,"timeout_ms":500,"down_after":3,"up_after":1})";

// The query is appended as it stands, so it must bring its own question mark. An answer other than
// 200 is recorded as a failure and gives an empty object, which keeps an error text from reaching
// the JSON parser.
json series(DaemonServer& daemon, int id, const std::string& query = "") {
  HttpAnswer a = api_call(daemon, "GET", "/api/devices/" + std::to_string(id) + "/series" + query);
  // EXPECT and not ASSERT, because the fatal form returns without a value and does not compile in
  // a function that returns one. A failure noted here stays noted even when the caller is a retry
  // loop that succeeds later.
  EXPECT_EQ(a.status, 200) << a.body;
  return a.status == 200 ? json::parse(a.body) : json::object();
}

// Counts points that hold a round trip time, not pings. Points of tier 0 are one second apart, so
// with a ping every 100 ms a count of three still needs replies in three different seconds.
std::size_t replies_in(const json& read) {
  std::size_t n = 0;
  for (const auto& point : read["points"]) n += point["rtt_ms"].is_number() ? 1 : 0;
  return n;
}

// Follows one device through its life: created, seen up, series filled, series read in several
// ways, deleted. The steps build on each other, which is why the waits are fatal when they fail.
TEST(ApiDevicesEngine, ACreatedLoopbackDeviceIsPingedAndItsSeriesFills) {
  if (auto why = pelmo_test::icmp_unavailable()) GTEST_SKIP() << *why;
  DaemonServer daemon;
  HttpAnswer created =
      api_call(daemon, "POST", "/api/devices", R"({"name":"lo","address":"127.0.0.1",)" + kFastPing + "}");
  ASSERT_EQ(created.status, 201);
  // The 201 does not wait for a first reply, so the state is asked for repeatedly. The status
  // itself may still be absent at first, hence the test of the optional before it is read.
  bool up = eventually([&] {
    auto s = status_of(daemon, 1);
    return s && (*s)["state"] == "up";
  });
  ASSERT_TRUE(up);
  // This must come after the wait for the up state: series() records a failure for a 404, and a
  // device without a series yet answers just that.
  ASSERT_TRUE(eventually([&] { return replies_in(series(daemon, 1)) >= 3; }));

  // Parsed as ordered_json, since the plain json type sorts its members by name and would hide a
  // change in the order in which they are sent.
  ordered_json read = ordered_json::parse(api_call(daemon, "GET", "/api/devices/1/series").body);
  EXPECT_EQ(keys_of(read), (std::vector<std::string>{"device_id", "tier", "step_s", "points"}));
  EXPECT_EQ(read["device_id"], 1);
  EXPECT_EQ(read["tier"], 0);
  EXPECT_EQ(read["step_s"], 1);
  ASSERT_FALSE(read["points"].empty());
  // With no limit in the query a read gives at most 120 points, which at a step of one second is
  // the last two minutes.
  EXPECT_LE(read["points"].size(), 120U);
  const auto& first = read["points"][0];
  EXPECT_EQ(keys_of(first), (std::vector<std::string>{"t", "rtt_ms", "max_ms", "loss_pct"}));
  // The window starts at the first slot with data.
  EXPECT_FALSE(first["loss_pct"].is_null());
  for (const auto& point : read["points"]) {
    EXPECT_TRUE(point["t"].is_number_unsigned());
    // Points without a time are passed over, so a slot that got no reply does not fail the loop.
    // Where there is a time, tier 0 must give the same number as its maximum, and no loss.
    if (point["rtt_ms"].is_number()) {
      EXPECT_EQ(point["rtt_ms"], point["max_ms"]);
      EXPECT_EQ(point["loss_pct"], 0.0);
    }
  }

  // The other tiers, by index; a limit of 0 reads one slot; an index past the tiers has nothing.
  EXPECT_EQ(series(daemon, 1, "?tier=3")["step_s"], 3600);
  EXPECT_EQ(series(daemon, 1, "?tier=1&limit=5")["step_s"], 10);
  EXPECT_LE(series(daemon, 1, "?limit=0")["points"].size(), 1U);
  // A huge limit and an unknown parameter are both accepted rather than refused. The bound of 3600
  // points is one hour of one-second slots.
  EXPECT_LE(series(daemon, 1, "?limit=1000000&other=x")["points"].size(), 3600U);
  // Nine is a readable tier number, so the query passes and the lookup fails with a 404 in JSON. A
  // tier of 256 does not get that far and is refused with a 400 while the query is read.
  HttpAnswer beyond = api_call(daemon, "GET", "/api/devices/1/series?tier=9");
  EXPECT_EQ(beyond.status, 404);
  EXPECT_EQ(beyond.body, R"({"error":"no series for device 1 tier 9"})");

  // Deleting the device stops its pings and removes its series file.
  const auto file = pelmo_core::series::series_path(daemon.data_dir(), 1);
  EXPECT_TRUE(std::filesystem::exists(file));
  ASSERT_EQ(api_call(daemon, "DELETE", "/api/devices/1").status, 204);
  // The file may outlast the 204 for a moment, so its removal is waited for. The series request
  // comes after that, when there is nothing left to read from.
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(file); }));
  EXPECT_EQ(api_call(daemon, "GET", "/api/devices/1/series").status, 404);
}

// Shows the pause by its effect on the count of sent pings: the count must first rise, then stand
// still while paused, then rise again from the same value after the resume.
TEST(ApiDevicesEngine, APausedDeviceIsNotPinged) {
  if (auto why = pelmo_test::icmp_unavailable()) GTEST_SKIP() << *why;
  DaemonServer daemon;
  // Set up before the first request, so that the line about the added device is caught as well.
  pelmo_test::LogCapture log("pelmod::api", spdlog::level::info);
  ASSERT_EQ(api_call(daemon, "POST", "/api/devices", R"({"name":"lo","address":"127.0.0.2",)" + kFastPing + "}").status,
            201);
  // Three sent pings prove that the device was being polled. Without this, a count that stands
  // still later on would prove nothing.
  bool pinged = eventually([&] {
    auto s = status_of(daemon, 1);
    return s && (*s)["sent"].get<int>() >= 3;
  });
  ASSERT_TRUE(pinged);

  HttpAnswer paused = api_call(daemon, "PUT", "/api/devices/1/paused", R"({"paused":true})");
  EXPECT_EQ(paused.status, 204);
  EXPECT_EQ(paused.body, "");
  // The 204 alone does not show that the engine has taken up the pause. Reading the count before
  // the status says so could catch one more ping and fail the comparison below.
  ASSERT_TRUE(eventually([&] {
    auto s = status_of(daemon, 1);
    return s && (*s)["paused"] == true && (*s)["state"] == "unknown";
  }));
  EXPECT_EQ(json::parse(api_call(daemon, "GET", "/api/devices/1").body)["paused"], true);
  const auto sent = status_of(daemon, 1).value()["sent"];
  std::this_thread::sleep_for(1500ms);  // fifteen ping intervals
  // Had the pause not held, about 1500 / 100 = 15 more pings would have been counted by now.
  // Equality also means the count is kept through a pause.
  EXPECT_EQ(status_of(daemon, 1).value()["sent"], sent);

  // The array form of the same body: its single element stands for the paused member.
  EXPECT_EQ(api_call(daemon, "PUT", "/api/devices/1/paused", "[false]").status, 204);
  EXPECT_TRUE(eventually([&] { return status_of(daemon, 1).value()["sent"] > sent; }));
  // The whole list is compared, so one extra info line from this logger fails the test. It is
  // checked before the second device is created, which would add a line.
  EXPECT_EQ(log.messages(spdlog::level::info),
            (std::vector<std::string>{"added device 1 (lo)", "device 1: polling paused", "device 1: polling resumed"}));

  HttpAnswer missing = api_call(daemon, "PUT", "/api/devices/7/paused", R"({"paused":true})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":"no device 7"})");
  // A device created paused is never pinged.
  ASSERT_EQ(api_call(daemon, "POST", "/api/devices", R"({"name":"p","address":"127.0.0.3","paused":true,)" + kFastPing + "}").status,
            201);
  // Waits until the engine knows the device. Otherwise value() would throw on an empty status, and
  // the pause that follows might pass before the engine had anything to ping. The half second
  // after it is five ping intervals.
  ASSERT_TRUE(eventually([&] { return status_of(daemon, 2).has_value(); }));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(status_of(daemon, 2).value()["sent"], 0);
}

TEST(ApiDevicesEngine, PollIsAcceptedWhateverTheEngineMakesOfIt) {
  DaemonServer daemon;
  ASSERT_EQ(api_call(daemon, "POST", "/api/devices", R"({"name":"p","address":"127.0.0.1","paused":true})").status, 201);
  // Device 99 does not exist and still gets a 202, because the answer tells only that the request
  // was taken. An id that is not a number is refused with a 400.
  for (const char* target : {"/api/devices/1/poll", "/api/devices/99/poll"}) {
    HttpAnswer a = api_call(daemon, "POST", target);
    EXPECT_EQ(a.status, 202) << target;
    EXPECT_EQ(a.body, "");
    EXPECT_EQ(a.header("content-type"), nullptr);
  }
  EXPECT_EQ(api_call(daemon, "POST", "/api/devices/x/poll").status, 400);
}

TEST(ApiDevicesEngine, ReloadReportsWhatTheEngineIsAboutToDrop) {
  DaemonServer daemon;
  HttpAnswer empty = api_call(daemon, "POST", "/api/reload");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, R"({"devices":0,"removed":0})");
  for (const char* address : {"127.0.0.1", "127.0.0.2"}) {
    ASSERT_EQ(api_call(daemon, "POST", "/api/devices",
                       fmt::format(R"({{"name":"d","address":"{}","paused":true}})", address))
                  .status,
              201);
  }
  // The removed count depends on what the engine holds at that moment, so both devices must have
  // arrived there before the reloads are compared.
  ASSERT_TRUE(eventually([&] { return daemon.state().engine.status_snapshot().size() == 2; }));
  EXPECT_EQ(api_call(daemon, "POST", "/api/reload").body, R"({"devices":2,"removed":0})");

  // A row deleted behind the daemon's back.
  {
    // The inner braces release the store before the next request, whose handler has to reach the
    // same store.
    auto db = daemon.state().store->lock();
    ASSERT_TRUE((*db)->execute_batch("DELETE FROM devices WHERE id = 2"));
  }
  // The store now has one row while the engine still holds two devices, which gives one device and
  // one removed.
  EXPECT_EQ(api_call(daemon, "POST", "/api/reload").body, R"({"devices":1,"removed":1})");
  // The answer comes before the engine has dropped the device. A third reload sent without this
  // wait could count the same device as removed again.
  EXPECT_TRUE(eventually([&] { return daemon.state().engine.status_snapshot().size() == 1; }));
  EXPECT_EQ(api_call(daemon, "POST", "/api/reload").body, R"({"devices":1,"removed":0})");
}

TEST(ApiDevicesEngine, SeriesQueryAndMissingAnswers) {
  DaemonServer daemon;
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  // No device exists here, so the table also fixes the order of the checks. The id in the path is
  // read before the query, as `z` with a bad tier shows, and the query before the series is looked
  // up, as the 400 answers for device 5 show. The numbers sit one past their ranges: 256 for an
  // 8-bit tier, and 18446744073709551616, which is 2 to the power of 64, for the limit.
  const std::vector<Case> cases = {
      {"/api/devices/5/series", 404, R"({"error":"no series for device 5 tier 0"})"},
      {"/api/devices/5/series?tier=2", 404, R"({"error":"no series for device 5 tier 2"})"},
      {"/api/devices/5/snmp", 404, R"({"error":"no SNMP result for device 5 yet"})"},
      {"/api/devices/5/series?tier=abc", 400, "Failed to deserialize query string: tier: invalid digit found in string"},
      {"/api/devices/5/series?tier=256", 400,
       "Failed to deserialize query string: tier: number too large to fit in target type"},
      {"/api/devices/5/series?limit=-1", 400, "Failed to deserialize query string: limit: invalid digit found in string"},
      {"/api/devices/5/series?limit=18446744073709551616", 400,
       "Failed to deserialize query string: limit: number too large to fit in target type"},
      {"/api/devices/5/series?tier=", 400,
       "Failed to deserialize query string: tier: cannot parse integer from empty string"},
      {"/api/devices/5/series?tier=1&tier=1", 400, "Failed to deserialize query string: duplicate field `tier`"},
      {"/api/devices/z/series?tier=abc", 400, "Invalid URL: Cannot parse `id` with value `z` to a `u32`"},
      {"/api/devices/z/snmp", 400, "Invalid URL: Cannot parse `id` with value `z` to a `u32`"},
  };
  for (const Case& c : cases) {
    HttpAnswer a = api_call(daemon, "GET", c.target);
    EXPECT_EQ(a.status, c.status) << c.target;
    EXPECT_EQ(a.body, c.body) << c.target;
  }
  // A HEAD request gets the status that GET would give, but no body, even for an error.
  auto head = pelmo_test::fetch(daemon.http(), {"HEAD", "/api/devices/5/snmp", {}, {}, {}, true});
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 404);
  EXPECT_EQ(head->body, "");
}

// Tells an empty series from a missing one: a paused device has a series file without data and
// answers 200 with no points, where an unknown device answers 404.
TEST(ApiDevicesEngine, ADeviceWithoutPingsAnswersAnEmptySeries) {
  DaemonServer daemon;
  ASSERT_EQ(api_call(daemon, "POST", "/api/devices", R"({"name":"p","address":"127.0.0.1","paused":true})").status, 201);
  const auto file = pelmo_core::series::series_path(daemon.data_dir(), 1);
  // The file is made some time after the 201, and a read before that could still find no series.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(file); }));
  EXPECT_EQ(api_call(daemon, "GET", "/api/devices/1/series").body, R"({"device_id":1,"tier":0,"step_s":1,"points":[]})");
}

TEST(ApiDevicesEngine, TheLastSnmpReportInItsExactForm) {
  if (!pelmo_test::Snmpd::available()) GTEST_SKIP() << "snmpd is not installed";
  // Declared before the daemon, so it is destroyed after it and the daemon does not lose its agent
  // while it is still running.
  pelmo_test::Snmpd agent;
  DaemonServer daemon;
  // Doubled braces are literal ones for fmt; the single pair takes the agent's port. Ping is
  // switched off, so this test needs no right to send ICMP.
  const std::string body = fmt::format(
      R"({{"name":"agent","address":"127.0.0.1","ping":{{"enabled":false,"interval_ms":1000,"timeout_ms":1000,)"
      R"("down_after":3,"up_after":1}},"snmp":{{"enabled":true,"version":"v2c","community":"public","port":{},)"
      R"("interval_s":3600,"timeout_ms":1000,"retries":1}}}})",
      agent.port());
  ASSERT_EQ(api_call(daemon, "POST", "/api/devices", body).status, 201);
  // One poll, asked for once the engine holds the device (its status shows),
  // rather than at the first poll of the hour's schedule: a second one would
  // already give rates.
  ASSERT_TRUE(eventually([&] {
    return !json::parse(api_call(daemon, "GET", "/api/devices/1").body)["status"].is_null();
  }));
  EXPECT_EQ(api_call(daemon, "POST", "/api/devices/1/poll").status, 202);
  HttpAnswer report;
  // The route answers 404 until a first result is there. The answer is kept outside the lambda so
  // that the last one can be printed if the wait fails.
  ASSERT_TRUE(eventually([&] {
    report = api_call(daemon, "GET", "/api/devices/1/snmp");
    return report.status == 200;
  })) << report.body;
  auto r = ordered_json::parse(report.body);
  EXPECT_EQ(keys_of(r), (std::vector<std::string>{"system", "interfaces", "requests", "retries", "duration_ms", "error"}));
  EXPECT_EQ(keys_of(r["system"]), (std::vector<std::string>{"sys_descr", "sys_object_id", "sys_uptime_ticks",
                                                             "sys_contact", "sys_name", "sys_location"}));
  EXPECT_EQ(r["system"]["sys_name"], "pelmo-test");
  EXPECT_TRUE(r["system"]["sys_uptime_ticks"].is_number_unsigned());
  EXPECT_TRUE(r["error"].is_null());
  EXPECT_GT(r["requests"].get<int>(), 0);
  ASSERT_FALSE(r["interfaces"].empty());
  const auto& lo = r["interfaces"][0];
  EXPECT_EQ(keys_of(lo), (std::vector<std::string>{"index", "descr", "name", "alias", "if_type", "speed_bps", "admin_up",
                                                    "oper_up", "in_octets", "out_octets", "in_errors", "out_errors",
                                                    "in_bps", "out_bps"}));
  EXPECT_TRUE(lo["descr"].is_string());
  // Rates need two polls; the engine's own first poll may have come before
  // the one asked for, so they are either both absent or both numbers.
  EXPECT_EQ(lo["in_bps"].is_null(), lo["out_bps"].is_null());
  for (const char* key : {"in_bps", "out_bps"}) {
    EXPECT_TRUE(lo[key].is_null() || (lo[key].is_number() && lo[key].get<double>() >= 0)) << key << ": " << lo[key].dump();
  }

  // A poll now gives a newer report, long before the hour of the interval.
  const auto ticks = r["system"]["sys_uptime_ticks"].get<std::uint64_t>();
  // The uptime counts in hundredths of a second, so 100 ms moves it on by about ten ticks. Without
  // the pause a quick second poll could report the same value and look like the old report.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(api_call(daemon, "POST", "/api/devices/1/poll").status, 202);
  // The earlier report goes on being answered until the new poll is done, so the first reads here
  // may still show the old uptime.
  EXPECT_TRUE(eventually([&] {
    auto again = json::parse(api_call(daemon, "GET", "/api/devices/1/snmp").body);
    return again["system"]["sys_uptime_ticks"].get<std::uint64_t>() > ticks;
  }));
  // The engine outlives the daemon's serving: leave it no poller running at exit.
  ASSERT_EQ(api_call(daemon, "DELETE", "/api/devices/1").status, 204);
  EXPECT_TRUE(eventually([&] { return daemon.state().engine.status_snapshot().empty(); }));
}

}  // namespace
