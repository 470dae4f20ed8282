// The event pump: outage rows in a real store, fault lines, probe batching and
// the live messages it sends.
#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "state/event_pump.h"
#include "engine/ping_state.h"
#include "store/devices_maps.h"
#include "store/events_settings.h"
#include "store/open.h"
#include "temp_dir.h"

using namespace pelmod::server;
namespace engine = pelmo_core::engine;
namespace store = pelmo_core::store;
using engine::PingState;
using engine::WallTime;
using Status = BroadcastReceiver::Status;
using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;
using spdlog::level::level_enum;

namespace {

// The base time in Unix seconds. The expected messages below spell it out as 1700000000, so
// changing it means changing them too.
constexpr std::int64_t kT0 = 1700000000;

WallTime wall(std::int64_t seconds, std::chrono::milliseconds ms = 0ms) {
  return WallTime(std::chrono::seconds(seconds)) + ms;
}

engine::EngineEvent change(store::Id32 id, PingState from, PingState to, WallTime at) {
  return engine::event::StateChanged{id, from, to, at};
}

engine::EngineEvent sent(store::Id32 id, WallTime at) { return engine::event::ProbeSent{id, at}; }

// rtt is empty when no reply came, and the message then carries null in its place.
engine::EngineEvent result(store::Id32 id, pelmo_core::icmp::ProbeOutcome outcome,
                           std::optional<engine::Duration> rtt, WallTime at) {
  return engine::event::ProbeResult{id, outcome, rtt, at};
}

engine::EngineEvent polled(store::Id32 id, pelmo_core::snmp::SnmpReport report, WallTime at) {
  // The event shares a read-only report, so the report is moved into its final place here.
  return engine::event::SnmpPolled{id, std::make_shared<const pelmo_core::snmp::SnmpReport>(std::move(report)), at};
}

// The pump opens outages only for devices the store holds, so a test that expects a row must use
// an id from 1 to 9.
void store_devices(store::Connection& db) {
  for (int id = 1; id <= 9; ++id) {
    auto added = db.execute_batch("INSERT INTO devices (id, name, address, ping_json, snmp_json, created_at) VALUES (" +
                                  std::to_string(id) + ", 'd', '127.0.0.1', '{}', '{}', 0);");
    if (!added) throw std::runtime_error(added.error().message());
  }
}

// The store the pump records outages in, holding devices 1 to 9.
std::shared_ptr<Store> open_store(const pelmo_test::TempDir& tmp) {
  auto db = store::open(tmp / "pelmo.sqlite");
  if (!db) throw std::runtime_error(db.error().message());
  store_devices(*db);
  return std::make_shared<Store>(std::move(*db));
}

// The tests call the pump directly on their own thread and pass in both clocks, so nothing here
// depends on real time. Members are built in the order they are declared: the store needs the
// folder, the receiver needs the sender, and the pump comes last because it uses the store and the
// sender.
class Pump : public ::testing::Test {
 protected:
  Pump()
      : store_(open_store(tmp_)),
        rx_(tx_.subscribe()),
        t0_(Steady::now()),
        pump_(store_, tx_, t0_) {}

  // Every message sent so far.
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    // try_recv does not wait, and reading empties the receiver. Each call therefore gives only
    // what was sent since the call before.
    for (auto r = rx_.try_recv(); r.status == Status::Message; r = rx_.try_recv()) out.push_back(*r.text);
    return out;
  }

  std::vector<store::Event> outages() {
    auto db = store_->lock();
    auto events = store::list_events(**db, false, std::nullopt, 100);
    // EXPECT rather than ASSERT, which cannot be used in a function that returns a value. If the
    // listing fails, the test is marked failed and goes on with an empty list.
    EXPECT_TRUE(events);
    return events ? *events : std::vector<store::Event>{};
  }

  // An exception that leaves the scope while the lock is held marks the store as poisoned. The
  // guard is destroyed during unwinding, before the handler swallows the exception.
  void poison_store() {
    try {
      auto db = store_->lock();
      throw std::runtime_error("holder fails");
    } catch (const std::runtime_error&) {
    }
  }

  pelmo_test::LogCapture log_{"pelmod::server"};
  pelmo_test::TempDir tmp_;
  StoreHandle store_;
  BroadcastSender tx_;
  BroadcastReceiver rx_;
  Steady::time_point t0_;
  EventPump pump_;
};

}  // namespace

// One device goes through the table in order, and each step starts from the state the last one
// left. Going down opens a row and leaving down closes it, and both messages name the same row:
// event 1 for steps three and four, event 2 for the last two.
TEST_F(Pump, StateChangesOpenAndCloseOutages) {
  struct Step {
    PingState from, to;
    std::string message;
    std::vector<std::string> warn, info, debug;
  };
  const Step steps[] = {
      {PingState::Unknown, PingState::Up, R"({"at":1700000000,"event_id":null,"from":"unknown","id":3,"to":"up","type":"status_changed"})",
       {}, {}, {}},
      {PingState::Up, PingState::Suspect,
       R"({"at":1700000001,"event_id":null,"from":"up","id":3,"to":"suspect","type":"status_changed"})",
       {}, {}, {"device 3 is suspect"}},
      {PingState::Suspect, PingState::Down,
       R"({"at":1700000002,"event_id":1,"from":"suspect","id":3,"to":"down","type":"status_changed"})",
       {"fault: device 3 is down"}, {}, {}},
      {PingState::Down, PingState::Up,
       R"({"at":1700000003,"event_id":1,"from":"down","id":3,"to":"up","type":"status_changed"})",
       {}, {"cleared: device 3 is up again"}, {}},
      {PingState::Up, PingState::Down,
       R"({"at":1700000004,"event_id":2,"from":"up","id":3,"to":"down","type":"status_changed"})",
       {"fault: device 3 is down"}, {}, {}},
      // A pause resets a down device: its outage closes without a line.
      {PingState::Down, PingState::Unknown,
       R"({"at":1700000005,"event_id":2,"from":"down","id":3,"to":"unknown","type":"status_changed"})",
       {}, {}, {}},
  };
  std::int64_t at = kT0;
  for (const Step& step : steps) {
    // A new capture for each step, so the lines checked below belong to that step alone.
    pelmo_test::LogCapture lines("pelmod::server");
    // The event's own time counts, not the current time given 99 seconds ahead. It is cut to whole
    // seconds: 1700000000.7 is reported as 1700000000.
    pump_.handle(change(3, step.from, step.to, wall(at, 700ms)), wall(kT0 + 99));
    EXPECT_EQ(messages(), std::vector<std::string>{step.message});
    EXPECT_EQ(lines.messages(spdlog::level::warn), step.warn) << step.message;
    EXPECT_EQ(lines.messages(spdlog::level::info), step.info) << step.message;
    EXPECT_EQ(lines.messages(spdlog::level::debug), step.debug) << step.message;
    EXPECT_TRUE(lines.messages(spdlog::level::err).empty());
    ++at;
  }
  auto rows = outages();
  ASSERT_EQ(rows.size(), 2U);
  // Newest first.
  EXPECT_EQ(rows[0].id, 2);
  // The second outage runs from the fifth step to the pause in the sixth, which ends it just as a
  // recovery would.
  EXPECT_EQ(rows[0].started_at, kT0 + 4);
  EXPECT_EQ(rows[0].ended_at, kT0 + 5);
  EXPECT_EQ(rows[1].id, 1);
  EXPECT_EQ(rows[1].started_at, kT0 + 2);
  EXPECT_EQ(rows[1].ended_at, kT0 + 3);
}

// Device 5 already has an open row, so going down takes that row over and keeps its earlier start.
// Device 6 leaves down with no row to close, which gives a null id and creates nothing.
TEST_F(Pump, AnOpenOutageIsReusedAndLeavingDownWithoutOneGivesNull) {
  std::int64_t open_id = 0;
  {
    auto db = store_->lock();
    open_id = store::open_outage(**db, 5, kT0 - 100).value();
  }
  pump_.handle(change(5, PingState::Unknown, PingState::Down, wall(kT0)), wall(kT0));
  pump_.handle(change(6, PingState::Down, PingState::Up, wall(kT0)), wall(kT0));
  EXPECT_EQ(messages(), (std::vector<std::string>{
                            R"({"at":1700000000,"event_id":)" + std::to_string(open_id) +
                                R"(,"from":"unknown","id":5,"to":"down","type":"status_changed"})",
                            R"({"at":1700000000,"event_id":null,"from":"down","id":6,"to":"up","type":"status_changed"})",
                        }));
  auto rows = outages();
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_EQ(rows[0].started_at, kT0 - 100);
  EXPECT_FALSE(rows[0].ended_at);
}

// A row left open stays undecided while the device is only suspect. Down carries the outage on,
// while up or a pause ends it. Going down after such an end opens a row of its own.
TEST_F(Pump, AnOutageLeftOpenByAnEarlierRunIsDecidedByTheFirstSettledState) {
  using S = PingState;
  constexpr int kLeft = 0;  // the left-open row, in `ids`
  constexpr int kNew = 1;   // a row opened in this run
  struct Case {
    const char* name;
    std::vector<std::pair<S, S>> changes;  // one a second from kT0
    std::vector<std::optional<int>> ids;   // each message's event id: none is null
    std::optional<int> ends_at;            // the change that ends the left-open row; none: it stays open
    bool left_open_line;                   // that end is logged as left open by an earlier run
  };
  // In "suspect, then up" the first message has no event id. The second, one second later, names
  // the old row and ends it, so ends_at is 1 and the special line is expected.
  const Case cases[] = {
      {"up at once", {{S::Unknown, S::Up}}, {kLeft}, 0, true},
      {"down at once", {{S::Unknown, S::Down}}, {kLeft}, std::nullopt, false},
      {"suspect, then down", {{S::Unknown, S::Suspect}, {S::Suspect, S::Down}}, {std::nullopt, kLeft}, std::nullopt,
       false},
      {"suspect, then up", {{S::Unknown, S::Suspect}, {S::Suspect, S::Up}}, {std::nullopt, kLeft}, 1, true},
      {"suspect, then paused", {{S::Unknown, S::Suspect}, {S::Suspect, S::Unknown}}, {std::nullopt, kLeft}, 1, true},
      {"down, then up", {{S::Unknown, S::Down}, {S::Down, S::Up}}, {kLeft, kLeft}, 1, false},
      {"down, then paused", {{S::Unknown, S::Down}, {S::Down, S::Unknown}}, {kLeft, kLeft}, 1, false},
      {"up, then down again",
       {{S::Unknown, S::Up}, {S::Up, S::Suspect}, {S::Suspect, S::Down}},
       {kLeft, std::nullopt, kNew},
       0,
       true},
  };
  store::Id32 device = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A device for each case keeps the rows apart. The eight cases fit the nine devices in the
    // store; with more than nine, the extra ones would have no device.
    ++device;
    std::int64_t left = 0;
    {
      auto db = store_->lock();
      left = store::open_outage(**db, device, kT0 - 100).value();
      // The acknowledgement shows later that the old row itself was kept: a replacement would have
      // lost the note.
      ASSERT_TRUE(store::acknowledge_event(**db, left, "on it, ticket 42", kT0 - 50).value());
    }
    pelmo_test::LogCapture lines("pelmod::server");
    std::int64_t at = kT0;
    // The changes are one second apart, so the index of a change is also its offset from kT0 in
    // seconds.
    for (const auto& [from, to] : c.changes) pump_.handle(change(device, from, to, wall(at++)), wall(kT0 + 99));

    std::vector<store::Event> rows;
    for (const store::Event& row : outages()) {
      // outages() lists the newest first, and inserting at the front turns that round. The old row
      // then sits at 0 and a new one at 1, which is what kLeft and kNew rely on.
      if (row.device_id == device) rows.insert(rows.begin(), row);  // oldest first
    }
    const bool reopened = std::find(c.ids.begin(), c.ids.end(), kNew) != c.ids.end();
    ASSERT_EQ(rows.size(), reopened ? 2U : 1U);
    const store::Event& kept = rows[0];
    EXPECT_EQ(kept.id, left);
    EXPECT_EQ(kept.started_at, kT0 - 100);
    EXPECT_TRUE(kept.acknowledged);
    EXPECT_EQ(kept.ack_note, "on it, ticket 42");
    // The index serves as the offset: ends_at 1 means the row must end at kT0 + 1.
    EXPECT_EQ(kept.ended_at, c.ends_at ? std::optional<store::Time>(kT0 + *c.ends_at) : std::nullopt);
    if (reopened) {
      EXPECT_FALSE(rows[1].ended_at);
      EXPECT_FALSE(rows[1].acknowledged);
    }

    std::vector<std::string> sent_messages = messages();
    ASSERT_EQ(sent_messages.size(), c.ids.size());
    for (std::size_t i = 0; i < c.ids.size(); ++i) {
      // The table holds positions in rows, because the real ids depend on how many rows the
      // earlier cases added.
      std::string id = c.ids[i] ? std::to_string(rows.at(static_cast<std::size_t>(*c.ids[i])).id) : "null";
      // The comma after the id keeps 1 from matching 12.
      EXPECT_NE(sent_messages[i].find(R"("event_id":)" + id + ","), std::string::npos) << sent_messages[i];
    }
    std::vector<std::string> left_open_lines;
    for (const std::string& line : lines.messages(spdlog::level::info)) {
      // Other info lines, such as the "cleared" one, are not under test here.
      if (line.ends_with("left open by an earlier run")) left_open_lines.push_back(line);
    }
    // Once the device has been seen down in this run, the outage counts as current. Its end in
    // "down, then up" is therefore not logged as left open.
    EXPECT_EQ(left_open_lines, c.left_open_line ? std::vector<std::string>{"ended outage " + std::to_string(left) +
                                                                          " of device " + std::to_string(device) +
                                                                          ", left open by an earlier run"}
                                                : std::vector<std::string>{});
  }
}

// Three situations in one call: device 1 is paused without an outage, device 2 is paused with one,
// and device 3 has one but is not on the list. Only the row of device 2 may end.
TEST_F(Pump, OutagesLeftOpenOfDevicesStartedPausedEnd) {
  std::int64_t left = 0;
  {
    auto db = store_->lock();
    left = store::open_outage(**db, 2, kT0 - 100).value();
    store::open_outage(**db, 3, kT0 - 100).value();
  }
  const std::vector<store::Id32> paused = {1, 2};
  end_outages_left_open(*store_, paused, kT0);
  auto rows = outages();
  ASSERT_EQ(rows.size(), 2U);
  for (const store::Event& row : rows) {
    EXPECT_EQ(row.ended_at, row.device_id == 2 ? std::optional<store::Time>(kT0) : std::nullopt) << row.device_id;
  }
  EXPECT_EQ(log_.messages(spdlog::level::info),
            std::vector<std::string>{"ended outage " + std::to_string(left) + " of device 2, left open by an earlier run"});
  // The call gets the store but no sender: these ends are logged, not broadcast.
  EXPECT_TRUE(messages().empty());
}

// A change can still arrive for a device that was just deleted. The missing row is not an error:
// the message goes out with a null id and the fault is still logged.
TEST_F(Pump, NoOutageIsOpenedForADeviceTheStoreNoLongerHolds) {
  {
    auto db = store_->lock();
    ASSERT_TRUE(store::delete_device(**db, 4).value());
  }
  pump_.handle(change(4, PingState::Up, PingState::Down, wall(kT0)), wall(kT0));
  pump_.handle(change(4, PingState::Down, PingState::Up, wall(kT0 + 1)), wall(kT0));
  EXPECT_EQ(messages(), (std::vector<std::string>{
                            R"({"at":1700000000,"event_id":null,"from":"up","id":4,"to":"down","type":"status_changed"})",
                            R"({"at":1700000001,"event_id":null,"from":"down","id":4,"to":"up","type":"status_changed"})",
                        }));
  EXPECT_TRUE(outages().empty());
  EXPECT_EQ(log_.messages(spdlog::level::warn), std::vector<std::string>{"fault: device 4 is down"});
  EXPECT_TRUE(log_.messages(spdlog::level::err).empty());
}

TEST_F(Pump, StoreFailuresAreLoggedAndTheMessageStillGoes) {
  {
    auto db = store_->lock();
    // Without the table, both opening and closing a row fail inside the database.
    ASSERT_TRUE((*db)->execute_batch("DROP TABLE events;"));
  }
  pump_.handle(change(3, PingState::Up, PingState::Down, wall(kT0)), wall(kT0));
  pump_.handle(change(3, PingState::Down, PingState::Up, wall(kT0 + 1)), wall(kT0));
  auto errors = log_.messages(spdlog::level::err);
  ASSERT_EQ(errors.size(), 2U);
  // Only the start is compared, since the rest is the database's own wording.
  EXPECT_TRUE(errors[0].starts_with("record outage for device 3: database: ")) << errors[0];
  EXPECT_TRUE(errors[1].starts_with("close outage for device 3: database: ")) << errors[1];
  EXPECT_EQ(log_.messages(spdlog::level::warn), std::vector<std::string>{"fault: device 3 is down"});
  auto sent_messages = messages();
  ASSERT_EQ(sent_messages.size(), 2U);
  // With nothing recorded there is no id to report, but the state change must still reach the
  // clients.
  for (const std::string& m : sent_messages) EXPECT_NE(m.find(R"("event_id":null)"), std::string::npos) << m;
}

// Unlike a database error, a poisoned store leaves no error line. The null id in the message is
// the only trace, and the fault line appears as usual.
TEST_F(Pump, APoisonedStoreSkipsTheRowSilently) {
  poison_store();
  pump_.handle(change(3, PingState::Up, PingState::Down, wall(kT0)), wall(kT0));
  EXPECT_EQ(messages(), std::vector<std::string>{
                            R"({"at":1700000000,"event_id":null,"from":"up","id":3,"to":"down","type":"status_changed"})"});
  EXPECT_TRUE(log_.messages(spdlog::level::err).empty());
  EXPECT_EQ(log_.messages(spdlog::level::warn), std::vector<std::string>{"fault: device 3 is down"});
}

// The two kinds of event treat an early time differently: a state change takes the current time
// instead, cut from 1700000007.9 to 1700000007, while an SNMP poll reports 0.
TEST_F(Pump, TimesBefore1970) {
  WallTime early = WallTime(-5s);
  pump_.handle(change(3, PingState::Unknown, PingState::Up, early), wall(kT0 + 7, 900ms));
  pump_.handle(polled(4, {}, early), wall(kT0 + 7));
  EXPECT_EQ(messages(), (std::vector<std::string>{
                            R"({"at":1700000007,"event_id":null,"from":"unknown","id":3,"to":"up","type":"status_changed"})",
                            R"({"at":0,"duration_ms":0,"error":null,"id":4,"interfaces":0,"sys_name":null,"type":"snmp_polled"})",
                        }));
}

// A failed poll is logged as info and a good one only as debug. Both messages have the same
// fields, with null for whatever is missing.
TEST_F(Pump, SnmpPolls) {
  pelmo_core::snmp::SnmpReport failed;
  failed.error = "timeout";
  failed.duration_ms = 6001;
  // The interface count is sent even when the poll failed, so it must come from the report and not
  // from its success.
  failed.interfaces.resize(2);
  pelmo_core::snmp::SnmpReport good;
  good.sys_name = "core-1";
  good.duration_ms = 85;
  good.interfaces.resize(3);
  pump_.handle(polled(4, failed, wall(kT0, 999ms)), wall(kT0 + 50));
  pump_.handle(polled(4, good, wall(kT0 + 1)), wall(kT0 + 50));
  EXPECT_EQ(messages(), (std::vector<std::string>{
                            R"({"at":1700000000,"duration_ms":6001,"error":"timeout","id":4,"interfaces":2,"sys_name":null,"type":"snmp_polled"})",
                            R"({"at":1700000001,"duration_ms":85,"error":null,"id":4,"interfaces":3,"sys_name":"core-1","type":"snmp_polled"})",
                        }));
  EXPECT_EQ(log_.messages(spdlog::level::info), std::vector<std::string>{"snmp: device 4 poll failed: timeout"});
  EXPECT_EQ(log_.messages(spdlog::level::debug), std::vector<std::string>{"snmp: device 4 3 interfaces in 85 ms"});
}

TEST_F(Pump, ProbesGoOutInWindows) {
  using pelmo_core::icmp::ProbeOutcome;
  // After a quiet spell the first sample goes out at once, on its own.
  pump_.handle(sent(1, wall(kT0, 1ms)), wall(kT0));
  // The two arguments do different work: the steady time decides whether the window is over, and
  // the wall time only fills in "now".
  pump_.maybe_flush(t0_ + 200ms, wall(kT0, 5ms));
  EXPECT_EQ(messages(), std::vector<std::string>{R"({"now":1700000000005,"results":[],"sent":[[1,1700000000001]],"type":"probes"})"});

  // The next ones within the window are gathered, in arrival order.
  pump_.handle(result(1, ProbeOutcome::Ok, 1234567ns, wall(kT0, 2ms)), wall(kT0));
  // Only 10 ms after the last flush, so the waiting result must stay where it is.
  pump_.maybe_flush(t0_ + 210ms, wall(kT0));
  pump_.handle(sent(2, wall(kT0, 3ms)), wall(kT0));
  pump_.handle(result(2, ProbeOutcome::NoReply, std::nullopt, wall(kT0, 4ms)), wall(kT0));
  // This answer has a round trip but is no success, so the entry reads false together with 2.5.
  pump_.handle(result(1, ProbeOutcome::TimeExceeded, 2500000ns, wall(kT0, 5ms)), wall(kT0));
  pump_.maybe_flush(t0_ + 299ms, wall(kT0));
  EXPECT_TRUE(messages().empty());
  // The window began with the flush at 200 ms: 299 ms is still inside it, and 300 ms ends it.
  pump_.maybe_flush(t0_ + 300ms, wall(kT0, 300ms));
  EXPECT_EQ(messages(), std::vector<std::string>{
                            R"({"now":1700000000300,"results":[[1,true,1.23,1700000000002],[2,false,null,1700000000004],)"
                            R"([1,false,2.5,1700000000005]],"sent":[[2,1700000000003]],"type":"probes"})"});

  // Nothing gathered: nothing sent, however long.
  pump_.maybe_flush(t0_ + 900ms, wall(kT0));
  EXPECT_TRUE(messages().empty());

  // A clock reading before the last flush counts as no time passed.
  pump_.handle(sent(3, wall(kT0)), wall(kT0));
  // t0_ lies before the flushes above. Counted as zero time passed, it keeps the sample waiting
  // instead of producing a negative span.
  pump_.maybe_flush(t0_, wall(kT0));
  EXPECT_TRUE(messages().empty());
}

TEST_F(Pump, SamplesWithoutAReceiverAreDropped) {
  // The fixture's sender already has a receiver, so this test needs one of its own with none.
  BroadcastSender lonely;
  EventPump pump(store_, lonely, t0_);
  pump.handle(sent(1, wall(kT0)), wall(kT0));
  // The flush runs though nobody listens. If the sample were kept, device 1 would turn up in the
  // message checked at the end.
  pump.maybe_flush(t0_ + 200ms, wall(kT0));
  BroadcastReceiver late = lonely.subscribe();
  // The flush above emptied the lists and started a new window.
  pump.handle(sent(2, wall(kT0, 1ms)), wall(kT0));
  // Only 50 ms into the window begun at 200 ms, so nothing goes out yet even with a receiver
  // present.
  pump.maybe_flush(t0_ + 250ms, wall(kT0));
  EXPECT_EQ(late.try_recv().status, Status::Empty);
  pump.maybe_flush(t0_ + 300ms, wall(kT0));
  auto got = late.try_recv();
  ASSERT_EQ(got.status, Status::Message);
  EXPECT_EQ(*got.text, R"({"now":1700000000000,"results":[],"sent":[[2,1700000000001]],"type":"probes"})");
}

TEST(PumpTimes, RoundTripsAndMilliseconds) {
  struct Rtt {
    engine::Duration rtt;
    double ms;
  };
  const Rtt rtts[] = {
      {1234567ns, 1.23}, {12345678ns, 12.35}, {2500000ns, 2.5}, {0ns, 0.0},
      {5000ns, 0.01},    {4999ns, 0.0},       {2s + 4999999ns, 2005.0},
  };
  for (const Rtt& r : rtts) EXPECT_EQ(rtt_ms(r.rtt), r.ms) << r.rtt.count();

  // Wall times are cut, not rounded: 1.999999 s gives 1999 ms. Times before 1970 give 0.
  EXPECT_EQ(unix_ms(wall(1, 999ms) + 999us), 1999);
  EXPECT_EQ(unix_ms(WallTime{}), 0);
  EXPECT_EQ(unix_ms(WallTime(-1ms)), 0);
}

// event_pump runs until its channel is closed, so the join below returns only if the close is
// noticed.
TEST(PumpThread, EndsWhenTheEngineChannelCloses) {
  pelmo_test::TempDir tmp;
  auto store = open_store(tmp);
  BroadcastSender tx;
  BroadcastReceiver rx = tx.subscribe();
  auto events = std::make_shared<pelmo_core::Channel<engine::EngineEvent>>();
  // The thread uses the test's local variables by reference, so it must be joined before they go
  // out of scope.
  std::thread pump([&] { event_pump(events, store, tx); });
  events->send(change(9, PingState::Up, PingState::Down, wall(kT0)));
  // The 30 seconds only limit how long a failing test hangs; the call returns as soon as a message
  // is there.
  auto got = rx.recv_for(30s);
  ASSERT_EQ(got.status, Status::Message);
  EXPECT_EQ(*got.text, R"({"at":1700000000,"event_id":1,"from":"up","id":9,"to":"down","type":"status_changed"})");
  events->close();
  pump.join();
}

// Closing the channel must not discard what is already queued. The store is shared by all rounds,
// so the rows add up and can be counted at the end.
TEST(PumpThread, HandlesWhatTheEngineSentJustBeforeItClosed) {
  pelmo_test::TempDir tmp;
  auto store = open_store(tmp);
  BroadcastSender tx;
  BroadcastReceiver rx = tx.subscribe();
  // The close lands at a different point of the pump's wait each round.
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    auto events = std::make_shared<pelmo_core::Channel<engine::EngineEvent>>();
    std::thread pump([&] { event_pump(events, store, tx); });
    // The delay grows from zero to 11/6 of kPumpWait, which spreads the close over the pump's
    // first wait and most of a second one.
    std::this_thread::sleep_for(kPumpWait * round / 6);
    events->send(change(1, PingState::Up, PingState::Down, wall(kT0 + round)));
    events->send(change(1, PingState::Down, PingState::Up, wall(kT0 + round)));
    events->close();
    pump.join();
    for (const char* to : {"down", "up"}) {
      // After the join the pump sends nothing more, so try_recv is enough: a message that is not
      // there now was lost.
      auto got = rx.try_recv();
      ASSERT_EQ(got.status, Status::Message) << to;
      EXPECT_NE(got.text->find(std::string(R"("to":")") + to + "\""), std::string::npos) << *got.text;
    }
  }
  auto held = store->lock();
  auto rows = store::list_events(**held, false, std::nullopt, 100);
  ASSERT_TRUE(rows);
  // One closed row for each round: a lost "down" would leave too few rows, and a lost "up" would
  // leave one open.
  EXPECT_EQ(rows->size(), 12U);
  for (const store::Event& row : *rows) EXPECT_TRUE(row.ended_at);
}

// The "now" of a "probes" message.
std::int64_t flushed_at(const std::string& message) {
  const std::string key = R"("now":)";
  std::size_t at = message.find(key);
  if (at == std::string::npos) throw std::runtime_error("no now in " + message);
  // stoll stops at the comma after the number, so the rest of the message may stay in place.
  return std::stoll(message.substr(at + key.size()));
}

TEST(PumpThread, ALoneSampleGoesOutSoonAfterItsWindowWithoutAnotherEvent) {
  pelmo_test::TempDir tmp;
  auto db = store::open(tmp / "pelmo.sqlite");
  ASSERT_TRUE(db);
  // No devices are added here, since probe samples go out without a matching row in the store.
  auto store = std::make_shared<Store>(std::move(*db));
  BroadcastSender tx;
  BroadcastReceiver rx = tx.subscribe();
  auto events = std::make_shared<pelmo_core::Channel<engine::EngineEvent>>();
  std::thread pump([&] { event_pump(events, store, tx); });
  events->send(sent(1, wall(kT0)));
  auto first = rx.recv_for(30s);
  ASSERT_EQ(first.status, Status::Message);
  // Within the window the first flush began: held back until the window ends,
  // then sent at the next wake-up, at most one wait later, with no event to prompt it.
  events->send(sent(2, wall(kT0, 1ms)));
  auto second = rx.recv_for(30s);
  ASSERT_EQ(second.status, Status::Message);
  EXPECT_NE(second.text->find(R"("sent":[[2,1700000000001]])"), std::string::npos) << *second.text;
  // The span is taken from the times the pump wrote into its messages, so a delay in this thread's
  // reading does not count.
  const auto gap = std::chrono::milliseconds(flushed_at(*second.text) - flushed_at(*first.text));
  EXPECT_GE(gap, kProbeWindow);
  // One wait past the window, and room for a loaded machine's scheduling.
  EXPECT_LT(gap, kProbeWindow + kPumpWait + 350ms);
  events->close();
  pump.join();
}

// Readers are to be woken for a batch, not for each message: three state changes and one poll make
// four messages but one wake-up.
TEST(PumpThread, TheMessagesOfOneEngineBatchWakeAReaderOnce) {
  pelmo_test::TempDir tmp;
  auto store = open_store(tmp);
  BroadcastSender tx;
  BroadcastReceiver rx = tx.subscribe();
  std::mutex mutex;
  std::vector<std::size_t> per_wake;  // messages found at each wake-up
  // The callback empties the receiver and notes how much it found. Waking for each message would
  // leave several entries instead of the single 4.
  rx.set_wake([&] {
    std::size_t found = 0;
    while (rx.try_recv().status == Status::Message) ++found;
    // The callback may run on the pump's thread, while the list belongs to the test's thread.
    std::lock_guard lock(mutex);
    per_wake.push_back(found);
  });
  // Queued before the pump starts, so that it finds them as one batch.
  auto events = std::make_shared<pelmo_core::Channel<engine::EngineEvent>>();
  for (store::Id32 id = 1; id <= 3; ++id) events->send(change(id, PingState::Up, PingState::Down, wall(kT0)));
  events->send(polled(4, pelmo_core::snmp::SnmpReport{}, wall(kT0)));
  std::thread pump([&] { event_pump(events, store, tx); });
  // Closing right away is fine, because queued events are still handled before the pump ends.
  events->close();
  pump.join();
  // The callback refers to the mutex and the list, which are destroyed before rx, so it is removed
  // first.
  rx.set_wake({});
  EXPECT_EQ(per_wake, (std::vector<std::size_t>{4}));
}
