// The outage routes on the real daemon and its SQLite file: the list's filters,
// order, limits and query refusals; acknowledging all, a list of devices or one
// outage, with the note's trim and cut; taking an acknowledgement back; and
// the "acks" message exactly when a row changed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api_calls.h"
#include "daemon_server.h"
#include "log_capture.h"

namespace {

using nlohmann::json;
using pelmo_test::api_call;
using pelmo_test::api_send;
using pelmo_test::DaemonServer;
using pelmo_test::HttpAnswer;

// Compared with whole messages, so any change to the text of the announcement makes the counts
// drop to 0.
const std::string kAcks = R"({"type":"acks"})";

// A failed ASSERT leaves this helper but not the calling test. The SQL is printed with the
// failure, because several tests send their own statements.
void exec(DaemonServer& daemon, const std::string& sql) {
  auto db = daemon.state().store->lock();
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->execute_batch(sql)) << sql;
}

// An answer other than 200 gives {-1}, an id no test uses. An error can then not pass for the
// empty list that `?limit=0` expects.
std::vector<std::int64_t> ids_of(const HttpAnswer& answer) {
  std::vector<std::int64_t> ids;
  if (answer.status != 200) return {-1};
  for (const auto& event : json::parse(answer.body)) ids.push_back(event["id"].get<std::int64_t>());
  return ids;
}

// Each outage as "id:acknowledged:acked_at:note", in id order.
std::vector<std::string> acks_of(DaemonServer& daemon) {
  std::vector<std::string> rows;
  // Asks for the largest limit, so that the default of 200 rows does not cut the result.
  for (const auto& e : json::parse(api_call(daemon, "GET", "/api/events?limit=5000").body)) {
    rows.push_back(fmt::format("{}:{}:{}:{}", e["id"].get<int>(), e["acknowledged"].get<bool>() ? 1 : 0,
                               e["acked_at"].is_null() ? "-" : "t", e["ack_note"].get<std::string>()));
  }
  // The rows are sorted as text, which matches id order while ids have one digit: "10:" would come
  // before "2:". Callers rely on this when they take index 1 for outage 2.
  std::sort(rows.begin(), rows.end());
  return rows;
}

// Taking the messages empties the receiver, so a call counts what arrived since the call before.
// Messages of other types are taken too but not counted.
std::size_t count_acks(pelmod::server::BroadcastReceiver& receiver) {
  auto messages = pelmo_test::take_messages(receiver);
  return static_cast<std::size_t>(std::count(messages.begin(), messages.end(), kAcks));
}

// The count is of pieces, not bytes, so a character of several bytes can be repeated too.
std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// 1: open, device 1, started 100; 2: closed at 50, device 2; 3: closed at 49;
// 4: open since 10, acknowledged; 5: same start as 1.
const std::string kOutages =
    "INSERT INTO events (id, device_id, started_at, ended_at, acknowledged, acked_at, ack_note) VALUES "
    "(1, 1, 100, NULL, 0, NULL, ''), (2, 2, 40, 50, 0, NULL, ''), (3, 3, 30, 49, 0, NULL, ''), "
    "(4, 4, 10, NULL, 1, 20, 'seen'), (5, 4, 100, NULL, 0, NULL, '');";

TEST(ApiEvents, TheListFiltersAndOrdersNewestStartFirst) {
  DaemonServer daemon;
  exec(daemon, kOutages);
  struct Case {
    std::string query;
    std::vector<std::int64_t> ids;
  };
  // With since=50, outage 3, which ended at 49, drops out and outage 2, which ended at 50, stays.
  // The largest 64-bit value still leaves the open outages. open=false does not mean closed ones;
  // it filters nothing. Outage 4 is listed as open although it is acknowledged.
  const std::vector<Case> cases = {
      {"", {5, 1, 2, 3, 4}},  // equal starts: the higher id first
      {"?open=true", {5, 1, 4}},
      {"?open=false", {5, 1, 2, 3, 4}},
      {"?since=50", {5, 1, 2, 4}},  // ended exactly at 50, and open ones however old
      {"?since=51", {5, 1, 4}},
      {"?since=18446744073709551615", {5, 1, 4}},
      {"?open=true&since=0", {5, 1, 4}},
      {"?limit=2", {5, 1}},
      {"?limit=0", {}},
      {"?device=3&limit=1", {5}},  // unknown keys are ignored
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ids_of(api_call(daemon, "GET", "/api/events" + c.query)), c.ids) << c.query;
  }
  HttpAnswer all = api_call(daemon, "GET", "/api/events?since=50");
  EXPECT_EQ(*all.header("content-type"), "application/json");
  // Compared as text to fix the order of keys and to show that times not set are null, not 0.
  EXPECT_EQ(all.body,
            R"([{"id":5,"device_id":4,"started_at":100,"ended_at":null,"acknowledged":false,"acked_at":null,"ack_note":""},)"
            R"({"id":1,"device_id":1,"started_at":100,"ended_at":null,"acknowledged":false,"acked_at":null,"ack_note":""},)"
            R"({"id":2,"device_id":2,"started_at":40,"ended_at":50,"acknowledged":false,"acked_at":null,"ack_note":""},)"
            R"({"id":4,"device_id":4,"started_at":10,"ended_at":null,"acknowledged":true,"acked_at":20,"ack_note":"seen"}])");
}

TEST(ApiEvents, TheRowLimitIs200ByDefaultAndAtMost5000) {
  DaemonServer daemon;
  // One statement makes 5100 closed outages with starts from 1 to 5100, which is more than the
  // highest limit allows.
  exec(daemon,
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5100) "
       "INSERT INTO events (device_id, started_at, ended_at) SELECT 1, i, i + 1 FROM n;");
  struct Case {
    std::string query;
    std::size_t rows;
  };
  // A limit above 5000 is lowered to 5000, not refused.
  const std::vector<Case> cases = {{"", 200}, {"?limit=100000", 5000}, {"?limit=5000", 5000}, {"?limit=4999", 4999}};
  for (const Case& c : cases) {
    HttpAnswer a = api_call(daemon, "GET", "/api/events" + c.query);
    ASSERT_EQ(a.status, 200) << c.query;
    json rows = json::parse(a.body);
    EXPECT_EQ(rows.size(), c.rows) << c.query;
    // The newest start comes first whatever the limit, so the rows cut off are the oldest.
    EXPECT_EQ(rows[0]["started_at"], 5100) << c.query;
  }
}

TEST(ApiEvents, QueryValuesThatDoNotParseAreRefusedInPlainText) {
  DaemonServer daemon;
  const std::string prefix = "Failed to deserialize query string: ";
  // The limit is a 32-bit number and since a 64-bit one: 4294967296 and 18446744073709551616 are
  // each one too large. Booleans are accepted in lower case only. A known key given twice is
  // refused, although unknown keys are ignored.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"limit=abc", "limit: invalid digit found in string"},
      {"since=-5", "since: invalid digit found in string"},
      {"limit=4294967296", "limit: number too large to fit in target type"},
      {"since=18446744073709551616", "since: number too large to fit in target type"},
      {"since=", "since: cannot parse integer from empty string"},
      {"open=yes", "open: provided string was not `true` or `false`"},
      {"open=TRUE", "open: provided string was not `true` or `false`"},
      {"open=1", "open: provided string was not `true` or `false`"},
      {"limit=1&limit=2", "duplicate field `limit`"},
  };
  for (const auto& [query, reason] : cases) {
    HttpAnswer a = api_call(daemon, "GET", "/api/events?" + query);
    EXPECT_EQ(a.status, 400) << query;
    EXPECT_EQ(a.body, prefix + reason) << query;
    EXPECT_EQ(*a.header("content-type"), "text/plain; charset=utf-8") << query;
  }
}

TEST(ApiEvents, AcknowledgingAllTouchesOnlyOpenUnacknowledgedOutagesAndAnnouncesIt) {
  // Declared before the daemon and so destroyed after it, which keeps the capture in place while
  // the daemon runs.
  pelmo_test::LogCapture log("pelmod::api", spdlog::level::info);
  DaemonServer daemon;
  exec(daemon, kOutages);
  // Subscribed before the first request, so that no announcement is missed.
  auto receiver = daemon.state().events.subscribe();

  // An empty list changes nothing, says nothing and announces nothing.
  HttpAnswer none = api_call(daemon, "POST", "/api/events/ack", R"({"devices":[]})");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, R"({"acknowledged":0})");
  EXPECT_EQ(*none.header("content-type"), "application/json");
  EXPECT_EQ(count_acks(receiver), 0U);

  // A device listed twice counts once; the note is trimmed; no content type is needed.
  HttpAnswer listed =
      api_send(daemon, "POST", "/api/events/ack", R"({"devices":[4,4,9],"note":"  known \u00a0"})",
               {{"Content-Type", "text/plain"}});
  // Device 4 has the open outages 4 and 5, but 4 is already acknowledged, and device 9 has none.
  // That leaves outage 5 as the one row changed.
  EXPECT_EQ(listed.body, R"({"acknowledged":1})");
  EXPECT_EQ(count_acks(receiver), 1U);

  // An empty body is every open outage, with an empty note.
  HttpAnswer all = api_send(daemon, "POST", "/api/events/ack", std::string(" \r\n\t"), {});
  // Outages 2 and 3 are closed and 4 and 5 acknowledged, so outage 1 is what remains.
  EXPECT_EQ(all.body, R"({"acknowledged":1})");
  EXPECT_EQ(count_acks(receiver), 1U);
  // Outage 5 keeps the note "known" and 4 keeps "seen": acknowledging all does not overwrite
  // earlier notes.
  EXPECT_EQ(acks_of(daemon), (std::vector<std::string>{"1:1:t:", "2:0:-:", "3:0:-:", "4:1:t:seen", "5:1:t:known"}));

  // Nothing left open: 0, and no announcement.
  EXPECT_EQ(api_call(daemon, "POST", "/api/events/ack").body, R"({"acknowledged":0})");
  EXPECT_EQ(count_acks(receiver), 0U);

  const auto info = log.messages(spdlog::level::info);
  EXPECT_EQ(std::count(info.begin(), info.end(), "acknowledged 1 outages"), 1);
  EXPECT_EQ(std::count(info.begin(), info.end(), "acknowledged 1 outages (all)"), 1);
  // The two lines differ in "(all)", which marks a request without a device list. A total of two
  // shows that the requests that changed nothing logged nothing.
  EXPECT_EQ(std::count_if(info.begin(), info.end(), [](const std::string& m) { return m.starts_with("acknowledged"); }),
            2);
}

TEST(ApiEvents, ADeviceListIsAcknowledgedWholeOrNotAtAll) {
  DaemonServer daemon;
  exec(daemon, kOutages);
  // The store refuses any change to device 4's outages.
  exec(daemon,
       "CREATE TRIGGER refuse BEFORE UPDATE ON events WHEN NEW.device_id = 4 "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  auto receiver = daemon.state().events.subscribe();
  // Outage 1 could be acknowledged, but the trigger aborts the change to outage 5 of device 4.
  // Both belong to one request, so neither may stay changed.
  HttpAnswer a = api_call(daemon, "POST", "/api/events/ack", R"({"devices":[1,4]})");
  EXPECT_EQ(a.status, 500);
  EXPECT_TRUE(json::parse(a.body)["error"].get<std::string>().starts_with("database: ")) << a.body;
  EXPECT_EQ(acks_of(daemon), (std::vector<std::string>{"1:0:-:", "2:0:-:", "3:0:-:", "4:1:t:seen", "5:0:-:"}));
  // The announcement depends on the write having succeeded, so a failed request sends none.
  EXPECT_EQ(count_acks(receiver), 0U);
}

TEST(ApiEvents, NotesAreTrimmedThenCutTo200Characters) {
  DaemonServer daemon;
  // The only outage in the store, which is why the check below can read index 0. It is closed,
  // which this route accepts.
  exec(daemon, "INSERT INTO events (id, device_id, started_at, ended_at) VALUES (7, 1, 10, 20);");
  // The limit counts characters, not bytes. 199 two-byte letters and two euro signs make 201
  // characters, so one euro sign is cut. In the fourth case trimming leaves 199 letters, a blank
  // and the c, again 201, and the cut takes the c. Wide Unicode blanks are trimmed like plain
  // ones.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {repeat("a", 250), repeat("a", 200)},
      {"  two words  ", "two words"},
      {repeat("ж", 199) + "€€", repeat("ж", 199) + "€"},
      {fmt::format(" {} c", repeat("b", 199)), repeat("b", 199) + " "},  // trimmed first, so the cut may end in a blank
      {"\u2003\u3000", ""},
  };
  for (const auto& [sent, stored] : cases) {
    // Each round acknowledges the same outage again, and the new note replaces the one before.
    ASSERT_EQ(api_call(daemon, "POST", "/api/events/7/ack", json{{"note", sent}}.dump()).status, 204) << sent;
    EXPECT_EQ(json::parse(api_call(daemon, "GET", "/api/events").body)[0]["ack_note"], stored) << sent;
  }
}

TEST(ApiEvents, OneOutageIsAcknowledgedWhateverItsStateAndTakenBack) {
  DaemonServer daemon;
  exec(daemon, kOutages);
  auto receiver = daemon.state().events.subscribe();

  // A closed outage; again with another note; then with no body at all, which clears the note.
  EXPECT_EQ(api_call(daemon, "POST", "/api/events/2/ack", R"({"note":"first","devices":[1]})").status, 204);
  // In the array form the device list comes first and the note second, so a string in first place
  // is refused. On this route a valid list is read but has no effect: outage 1 of device 1 stays
  // unacknowledged to the end.
  EXPECT_EQ(api_call(daemon, "POST", "/api/events/2/ack", R"(["ignored","second"])").status, 400);
  EXPECT_EQ(api_call(daemon, "POST", "/api/events/2/ack", R"([[1],"second"])").status, 204);
  EXPECT_EQ(acks_of(daemon)[1], "2:1:t:second");
  EXPECT_EQ(api_send(daemon, "POST", "/api/events/2/ack", std::nullopt, {}).status, 204);
  EXPECT_EQ(acks_of(daemon)[1], "2:1:t:");
  // Three requests were accepted and one was refused. Repeating an acknowledgement is announced
  // again.
  EXPECT_EQ(count_acks(receiver), 3U);

  // Taking back works on any outage, also one never acknowledged.
  EXPECT_EQ(api_call(daemon, "POST", "/api/events/4/unack").status, 204);
  EXPECT_EQ(api_call(daemon, "POST", "/api/events/3/unack").status, 204);
  // Taking back clears the time and the note as well as the flag, as outage 4 shows.
  EXPECT_EQ(acks_of(daemon), (std::vector<std::string>{"1:0:-:", "2:1:t:", "3:0:-:", "4:0:-:", "5:0:-:"}));
  // Outage 3 looks the same as before, yet its request is announced too: a row that was found
  // counts as changed.
  EXPECT_EQ(count_acks(receiver), 2U);

  struct Case {
    std::string target;
    std::string body;
    int status;
    std::string answer;
  };
  const std::string nines = std::string(20, '9');
  // 18446744073709551615 is the largest 64-bit value, so it parses and is then not found. Twenty
  // nines are too large and fail as an id, and this is reported before the broken body `{` sent
  // with them.
  const std::vector<Case> cases = {
      {"/api/events/99/ack", "", 404, R"({"error":"no event 99"})"},
      {"/api/events/99/unack", "", 404, R"({"error":"no event 99"})"},
      {"/api/events/18446744073709551615/ack", "", 404, R"({"error":"no event 18446744073709551615"})"},
      {"/api/events/" + nines + "/ack", "{", 400,
       "Invalid URL: Cannot parse `id` with value `" + nines + "` to a `u64`"},
      {"/api/events/x/unack", "", 400, "Invalid URL: Cannot parse `id` with value `x` to a `u64`"},
  };
  for (const Case& c : cases) {
    HttpAnswer a = api_call(daemon, "POST", c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.target;
    EXPECT_EQ(a.body, c.answer) << c.target;
  }
  EXPECT_EQ(count_acks(receiver), 0U);
}

TEST(ApiEvents, RefusedBodiesChangeNothing) {
  DaemonServer daemon;
  exec(daemon, kOutages);
  auto receiver = daemon.state().events.subscribe();
  // A null note, a negative and a fractional device id, text that is not JSON, text after the
  // object and a repeated key. None of them is taken as an empty body, which would acknowledge all
  // open outages.
  const std::vector<std::string> bodies = {R"({"note":null})", R"({"devices":[-1]})", R"({"devices":[1.5]})",
                                           "not json", R"({"note":"a"} x)", R"({"note":"a","note":"b"})"};
  // Both routes read the body by the same rules and put the same prefix before the reason. Outage
  // 1 is open and unacknowledged, so a body wrongly accepted on either route would show in the
  // rows below.
  const std::vector<std::string> targets = {"/api/events/ack", "/api/events/1/ack"};
  for (const std::string& target : targets) {
    for (const std::string& body : bodies) {
      HttpAnswer a = api_call(daemon, "POST", target, body);
      EXPECT_EQ(a.status, 400) << target << " " << body;
      EXPECT_TRUE(json::parse(a.body)["error"].get<std::string>().starts_with("acknowledgement: "))
          << target << " " << a.body;
    }
  }
  // The same five rows as kOutages inserted, so no refused body had a partial effect.
  EXPECT_EQ(acks_of(daemon), (std::vector<std::string>{"1:0:-:", "2:0:-:", "3:0:-:", "4:1:t:seen", "5:0:-:"}));
  EXPECT_EQ(count_acks(receiver), 0U);
}

}  // namespace
