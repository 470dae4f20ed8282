// The change applier: what the engine is sent for each kind of edit, the
// sweep-order cache, the "changed" message, and overlapping calls.
#include <algorithm>
#include <map>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "io/waker.h"
#include "order/sweep_order.h"
#include "log_capture.h"
#include "state/change_applier.h"
#include "store/devices_maps.h"
#include "store/events_settings.h"
#include "store/items_links.h"
#include "store/open.h"
#include "temp_dir.h"

using namespace pelmod::server;
namespace engine = pelmo_core::engine;
namespace store = pelmo_core::store;
using store::Id32;
using Status = BroadcastReceiver::Status;

namespace {

// What one command told the engine, in a form that is easy to compare.
struct Sent {
  // Other is the default, so a command type that sent() does not recognise turns into a plain
  // Sent{} and breaks the comparison instead of being dropped.
  enum Kind { Upsert, Remove, SetPhases, Other } kind = Other;
  Id32 id = 0;
  bool paused = false;
  pelmod::order::PhaseList phases;  // by device id; the engine takes them in any order
  // Compares phases element by element, so both sides must hold them in the same order; phases()
  // sorts for that reason.
  bool operator==(const Sent&) const = default;
};

// GoogleTest finds this operator through the argument's namespace and uses it to print mismatches.
// The names array is indexed by Kind, so it must keep the order of the enumerators.
std::ostream& operator<<(std::ostream& os, const Sent& s) {
  const char* names[] = {"Upsert", "Remove", "SetPhases", "Other"};
  os << names[s.kind] << "(" << s.id << (s.paused ? ", paused" : "");
  for (const auto& [device, phase] : s.phases) os << ", " << device << "@" << phase;
  return os << ")";
}

Sent up(Id32 id, bool paused = false) { return {Sent::Upsert, id, paused, {}}; }
Sent rm(Id32 id) { return {Sent::Remove, id, false, {}}; }
Sent phases(pelmod::order::PhaseList list) {
  std::sort(list.begin(), list.end());
  return {Sent::SetPhases, 0, false, std::move(list)};
}

// Runs the applier against a real SQLite store in a temporary folder, with no engine behind the
// command channel. Whatever apply_changes sends stays queued until sent() drains it, and whatever
// it announces waits in rx_ until broadcast() reads it.
class Applier : public ::testing::Test {
 protected:
  // Setup failures throw because GoogleTest's fatal assertions cannot be used in a constructor.
  Applier() {
    auto db = store::open(tmp_ / "pelmo.sqlite");
    if (!db) throw std::runtime_error(db.error().message());
    auto waker = pelmo_core::io::Waker::create();
    if (!waker) throw std::runtime_error(waker.error().to_string());
    // The channel and the board are shared with the fixture, so a test can read the commands and
    // publish device states from outside the state object.
    state_.engine.commands = commands_;
    state_.engine.status = board_;
    state_.engine.waker = std::make_shared<const pelmo_core::io::Waker>(std::move(*waker));
    state_.data_dir = tmp_.path();
    state_.store = std::make_shared<Store>(std::move(*db));
    state_.orders = std::make_shared<OrderCache>();
    state_.applied = std::make_shared<pelmo_core::Locked<AppliedSet>>();
  }

  // Holds the store's lock for as long as f runs, so f must not call apply_changes or anything
  // else that takes that lock. The plain auto return type yields a value, never a reference into
  // the connection.
  template <class F>
  auto with_db(F f) {
    auto db = state_.store->lock();
    if (!db) throw std::runtime_error("store poisoned");
    return f(**db);
  }

  Id32 add_device(const std::string& name) {
    store::DeviceInput input;
    input.name = name;
    input.address = "127.0.0.1";
    // EditsThatChangeADevice repeats these ping values in its own input, so a change here must be
    // made there too.
    input.ping = {true, 1000, 2000, 3, 2};
    return with_db([&](store::Connection& db) { return store::insert_device(db, input).value().id; });
  }

  Id32 add_map(const std::string& name, std::int32_t sort_order) {
    store::MapInput input;
    input.name = name;
    input.sort_order = sort_order;
    return with_db([&](store::Connection& db) { return store::insert_map(db, input).value().id; });
  }

  Id32 place(Id32 map_id, store::MapItemKind kind, std::optional<Id32> device, std::optional<Id32> submap = {}) {
    store::MapItemInput input;
    input.kind = kind;
    input.device_id = device;
    input.submap_id = submap;
    // Each placed item gets its own x: 10 for the first, 20 for the second, and so on.
    input.x = static_cast<double>(next_x_ += 10);
    return with_db([&](store::Connection& db) { return store::insert_map_item(db, map_id, input).value().id; });
  }

  // Draining empties the channel, so each call returns only what was sent since the last one.
  // Tests call it without using the result to discard the commands of their setup.
  std::vector<Sent> sent() {
    std::vector<Sent> out;
    for (engine::Command& c : commands_->drain()) {
      if (auto* u = std::get_if<engine::command::Upsert>(&c)) {
        out.push_back(up(u->device.id, u->device.paused));
      } else if (auto* r = std::get_if<engine::command::Remove>(&c)) {
        out.push_back(rm(r->device_id));
      } else if (auto* p = std::get_if<engine::command::SetPhases>(&c)) {
        out.push_back(phases(p->phases));
      } else {
        out.push_back({});
      }
    }
    return out;
  }

  std::vector<std::string> broadcast() {
    std::vector<std::string> out;
    // The text is dereferenced only while the status is Message; any other status ends the loop.
    for (auto r = rx_.try_recv(); r.status == Status::Message; r = rx_.try_recv()) out.push_back(*r.text);
    return out;
  }

  // The sweep order as the store gives it now.
  pelmod::order::SweepOrders stored_order() {
    // Worked out afresh from the database, not taken from the cache, so it can serve as the
    // expected value for both the cache and the phases sent.
    return with_db([](store::Connection& db) { return pelmod::order::sweep_orders(db).value(); });
  }
  Sent stored_phases() { return phases(stored_order().phases); }
  std::vector<Id32> phased_devices() {
    std::vector<Id32> ids;
    // The loop binds to a member of the temporary Sent, which keeps the whole temporary alive
    // until the loop ends. The ids come out ascending because phases() has sorted the list.
    for (const auto& [device, phase] : stored_phases().phases) ids.push_back(device);
    return ids;
  }
  // The device commands followed by the phases of the store's sweep order.
  std::vector<Sent> then_phases(std::vector<Sent> devices) {
    // The phases go last because the comparison also checks the order of commands. With an empty
    // device list the expectation is exactly one SetPhases. Call this after the edit and
    // apply_changes, since it reads the store as it is now.
    devices.push_back(stored_phases());
    return devices;
  }

  // Returns a copy, so a list kept from before a call does not follow later changes to the cache.
  std::vector<pelmod::order::MapOrder> cached() {
    auto orders = read_orders(state_);
    if (!orders) throw std::runtime_error("order cache poisoned");
    return **orders;
  }

  template <class T>
  static void poison(pelmo_core::Locked<T>& lock) {
    // The guard is destroyed while the exception unwinds, and that is what marks the lock as
    // poisoned. Leaving the block normally would only release it. The exception is swallowed here
    // so the test can go on.
    try {
      auto held = lock.lock();
      throw std::runtime_error("holder fails");
    } catch (const std::runtime_error&) {
    }
  }

  // Declared first and so destroyed last, after state_ with its open database in this folder.
  pelmo_test::TempDir tmp_;
  std::shared_ptr<engine::CommandChannel> commands_ = std::make_shared<engine::CommandChannel>();
  std::shared_ptr<engine::StatusBoard> board_ = std::make_shared<engine::StatusBoard>();
  AppState state_;
  // Must stay below state_, whose events it subscribes to while the members are initialised.
  // Subscribing this early means no message of the test body is missed.
  BroadcastReceiver rx_ = state_.events.subscribe();
  int next_x_ = 0;
};

}  // namespace

TEST_F(Applier, FirstCallSendsEveryDeviceThenOnlyDifferences) {
  Id32 a = add_device("a");
  Id32 b = add_device("b");
  Id32 m = add_map("m", 10);
  place(m, store::MapItemKind::Device, a);
  {
    pelmo_test::LogCapture log("pelmod::server");
    apply_changes(state_, false, false);
    // Both devices are sent although only a is on a map; b gets an Upsert but no phase.
    EXPECT_EQ(sent(), then_phases({up(a), up(b)}));
    EXPECT_EQ(phased_devices(), std::vector<Id32>{a});
    EXPECT_EQ(log.messages(spdlog::level::info),
              std::vector<std::string>{"engine: 2 devices added or changed, 0 removed; 0 paused by maps"});
  }
  EXPECT_TRUE(broadcast().empty());
  EXPECT_EQ(cached(), stored_order().orders);
  ASSERT_EQ(cached().size(), 1U);
  EXPECT_EQ(cached()[0].map_id, m);

  // Nothing changed: only the phases go again, without a count line.
  {
    pelmo_test::LogCapture log("pelmod::server");
    apply_changes(state_, true, false);
    EXPECT_EQ(sent(), then_phases({}));
    EXPECT_TRUE(log.messages(spdlog::level::info).empty());
  }
  // Only the second call announces anything: the first passed false for both flags. The flags
  // appear in the message as devices and maps, in that order.
  EXPECT_EQ(broadcast(), std::vector<std::string>{R"({"devices":true,"maps":false,"type":"changed"})"});
}

TEST_F(Applier, EditsThatChangeADevice) {
  Id32 a = add_device("a");
  Id32 b = add_device("b");
  apply_changes(state_, false, false);
  sent();

  struct Case {
    const char* name;
    std::function<void(store::Connection&)> edit;
    std::vector<Sent> expected;
  };
  // Same name, address and ping as add_device stored, so the coordinates are the only difference
  // in the first case.
  store::DeviceInput moved;
  moved.name = "a";
  moved.address = "127.0.0.1";
  moved.ping = {true, 1000, 2000, 3, 2};
  moved.map_x = 12.5;
  moved.map_y = -3;
  store::DeviceInput noted = moved;
  noted.notes = "rack 4";
  // The cases run in order on one database and each builds on the one before: "the same values
  // again" expects no Upsert only because "notes" has just stored and applied the same input.
  const Case cases[] = {
      {"own map coordinates", [&](store::Connection& db) { ASSERT_TRUE(store::update_device(db, a, moved)); },
       {up(a)}},
      {"notes", [&](store::Connection& db) { ASSERT_TRUE(store::update_device(db, a, noted)); }, {up(a)}},
      {"the same values again", [&](store::Connection& db) { ASSERT_TRUE(store::update_device(db, a, noted)); },
       {}},
      {"own pause", [&](store::Connection& db) { ASSERT_TRUE(store::set_device_paused(db, b, true)); },
       {up(b, true)}},
      {"deleted", [&](store::Connection& db) { ASSERT_TRUE(store::delete_device(db, b)); }, {rm(b)}},
  };
  // Both devices sit on a map, so every call's phases carry them (then only a, once b is gone).
  Id32 m = add_map("m", 10);
  place(m, store::MapItemKind::Device, a);
  place(m, store::MapItemKind::Device, b);
  apply_changes(state_, false, true);
  // Placing devices on an unpaused map leaves their own records as they were, so no Upsert is due,
  // only the new phases.
  EXPECT_EQ(sent(), then_phases({}));
  for (const Case& c : cases) {
    // A failed ASSERT inside an edit returns from that lambda alone; the failure is recorded and
    // the loop carries on.
    with_db([&](store::Connection& db) { c.edit(db); });
    apply_changes(state_, true, false);
    EXPECT_EQ(sent(), then_phases(c.expected)) << c.name;
    EXPECT_EQ(cached(), stored_order().orders) << c.name;
  }
  EXPECT_EQ(phased_devices(), std::vector<Id32>{a});
}

TEST_F(Applier, MapPausesReachTheEngine) {
  // Region r shows a and b and holds a door to group g, which shows c; the
  // unpaused region e also shows b.
  Id32 a = add_device("a");
  Id32 b = add_device("b");
  Id32 c = add_device("c");
  Id32 r = add_map("r", 10);
  Id32 g = add_map("g", 1000);
  Id32 e = add_map("e", 20);
  place(r, store::MapItemKind::Device, a);
  place(r, store::MapItemKind::Device, b);
  place(r, store::MapItemKind::Submap, std::nullopt, g);
  place(g, store::MapItemKind::Device, c);
  place(e, store::MapItemKind::Device, b);
  apply_changes(state_, false, false);
  sent();

  with_db([&](store::Connection& db) { ASSERT_TRUE(store::set_map_paused(db, r, true)); });
  {
    pelmo_test::LogCapture log("pelmod::server");
    apply_changes(state_, false, true);
    // Pausing r pauses a directly and c through the door to g. b is still shown by the unpaused e,
    // so it stays active and gets no command.
    EXPECT_EQ(sent(), then_phases({up(a, true), up(c, true)}));
    // Paused devices keep their place in the phases.
    EXPECT_EQ(phased_devices(), (std::vector<Id32>{a, b, c}));
    EXPECT_EQ(cached(), stored_order().orders);
    EXPECT_EQ(log.messages(spdlog::level::info),
              std::vector<std::string>{"engine: 2 devices added or changed, 0 removed; 2 paused by maps"});
  }
  // A device whose maps are all paused stays paused when its own flag is set too.
  with_db([&](store::Connection& db) { ASSERT_TRUE(store::set_device_paused(db, a, true)); });
  apply_changes(state_, true, false);
  // a was already sent as paused because of its map, so its own flag changes nothing for the
  // engine and no Upsert follows.
  EXPECT_EQ(sent(), then_phases({}));
  // Two messages are waiting because nothing read the receiver between the calls: first the map
  // pause, then the device pause.
  EXPECT_EQ(broadcast(), (std::vector<std::string>{R"({"devices":false,"maps":true,"type":"changed"})",
                                                   R"({"devices":true,"maps":false,"type":"changed"})"}));
}

// The engine sends a change for a device it pauses only when it left a state
// other than unknown; the outage of any other device ends here.
TEST_F(Applier, APauseEndsTheOutageOfADeviceThatReportedNoState) {
  struct Case {
    const char* name;
    std::optional<engine::PingState> published;  // none: not in the engine's snapshot yet
    bool by_map;
    bool ends;
  };
  const Case cases[] = {
      {"unknown", engine::PingState::Unknown, false, true},
      {"not published yet", std::nullopt, false, true},
      {"unknown, paused by a map", engine::PingState::Unknown, true, true},
      {"down", engine::PingState::Down, false, false},
      {"suspect, paused by a map", engine::PingState::Suspect, true, false},
  };
  Id32 m = add_map("m", 10);
  std::vector<engine::DeviceStatus> board;
  // Ordered by id, which is also the order of the expected log lines built below; the final
  // comparison therefore requires the outages to be ended in ascending device id.
  std::map<Id32, const Case*> by_device;
  std::map<Id32, std::int64_t> outage;
  for (const Case& c : cases) {
    Id32 id = add_device(c.name);
    by_device[id] = &c;
    outage[id] = with_db([&](store::Connection& db) { return store::open_outage(db, id, 1700000000).value(); });
    // The case without a state is left off the board altogether, which differs from being listed
    // there as Unknown.
    if (c.published) {
      engine::DeviceStatus status;
      status.id = id;
      status.state = *c.published;
      board.push_back(status);
    }
    if (c.by_map) place(m, store::MapItemKind::Device, id);
  }
  board_->replace(board);
  // This call runs while nothing is paused, so the pauses made below reach the applier as changes
  // to devices it has already sent.
  apply_changes(state_, false, false);
  sent();

  pelmo_test::LogCapture log("pelmod::server");
  // All pauses are made before the next apply_changes, so a single call has to sort out the five
  // devices by their published state.
  with_db([&](store::Connection& db) {
    for (const auto& [id, c] : by_device) {
      if (!c->by_map) {
        ASSERT_TRUE(store::set_device_paused(db, id, true).value());
      }
    }
    ASSERT_TRUE(store::set_map_paused(db, m, true).value());
  });
  apply_changes(state_, true, true);
  std::vector<std::string> ended;
  for (const auto& [id, c] : by_device) {
    SCOPED_TRACE(c->name);
    // Passing false lists ended events as well; with open ones only, the rows that were just ended
    // could not be found.
    auto rows = with_db([&](store::Connection& db) { return store::list_events(db, false, std::nullopt, 100).value(); });
    auto row = std::ranges::find(rows, outage[id], &store::Event::id);
    ASSERT_NE(row, rows.end());
    EXPECT_EQ(row->ended_at.has_value(), c->ends);
    if (c->ends) ended.push_back(fmt::format("ended outage {} of device {}, left open by an earlier run", row->id, id));
  }
  auto info = log.messages(spdlog::level::info);
  // Other info lines, such as the count of changed devices, are not part of this check.
  std::erase_if(info, [](const std::string& line) { return !line.starts_with("ended outage"); });
  EXPECT_EQ(info, ended);
}

TEST_F(Applier, AFailedReadChangesNothing) {
  Id32 a = add_device("a");
  place(add_map("m", 10), store::MapItemKind::Device, a);
  apply_changes(state_, false, false);
  sent();
  const std::vector<pelmod::order::MapOrder> before = cached();
  ASSERT_EQ(before, stored_order().orders);
  // Leaves a real change waiting, so the empty results below come from the failed read and not
  // from having nothing to send.
  add_device("b");
  // Without this table the sweep order cannot be read, while the devices table is still intact.
  with_db([](store::Connection& db) { ASSERT_TRUE(db.execute_batch("DROP TABLE map_items;")); });
  pelmo_test::LogCapture log("pelmod::server");
  apply_changes(state_, true, true);
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(broadcast().empty());
  EXPECT_EQ(cached(), before);
  auto errors = log.messages(spdlog::level::err);
  ASSERT_EQ(errors.size(), 1U);
  EXPECT_TRUE(errors[0].starts_with("apply changes: database: ")) << errors[0];

  // The start's first application gets the failure instead of a log line.
  auto failed = apply_configuration(state_);
  ASSERT_FALSE(failed);
  // Both paths report the same error; apply_changes only puts its own prefix in front when
  // logging.
  EXPECT_EQ("apply changes: " + failed.error().to_string(), errors[0]);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(cached(), before);
  // Still the one line from apply_changes: apply_configuration returned its error without logging
  // it.
  EXPECT_EQ(log.messages(spdlog::level::err).size(), 1U);
}

TEST_F(Applier, PoisonedLocks) {
  Id32 a = add_device("a");
  place(add_map("m", 10), store::MapItemKind::Device, a);
  {
    // A poisoned store: nothing at all happens, silently.
    Applier::poison(*state_.store);
    pelmo_test::LogCapture log("pelmod::server");
    apply_changes(state_, true, true);
    auto failed = apply_configuration(state_);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "database lock");
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(broadcast().empty());
    EXPECT_TRUE(log.messages(spdlog::level::err).empty());
  }
  // A poisoned engine mirror: no device is sent, the rest goes on.
  auto db = store::open(tmp_ / "pelmo.sqlite");
  ASSERT_TRUE(db);
  // A new Store on the same file has an unpoisoned lock, and the device and map written earlier
  // are still in it.
  state_.store = std::make_shared<Store>(std::move(*db));
  Applier::poison(*state_.applied);
  apply_changes(state_, true, false);
  // a has never reached the engine, so a working mirror would have led to up(a) before the phases.
  // Its absence shows that device commands are skipped.
  EXPECT_EQ(sent(), then_phases({}));
  EXPECT_EQ(phased_devices(), std::vector<Id32>{a});
  EXPECT_EQ(cached(), stored_order().orders);
  EXPECT_EQ(broadcast().size(), 1U);
}

TEST_F(Applier, AnOlderSnapshotNeverOverridesANewerOne) {
  Id32 a = add_device("a");
  add_map("m", 10);
  // As if a call with a later snapshot had already been applied.
  (*state_.applied->lock())->seq = 1000;
  apply_changes(state_, true, false);
  // With seq already at 1000, this call's snapshot counts as older, so it sends neither devices
  // nor phases and leaves the cache unfilled. The message still goes out, since the edit itself
  // did happen.
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(cached().empty());
  EXPECT_EQ(broadcast().size(), 1U);
  (void)a;
}

// Eight threads each make ten edits to the same device. How many Upserts result depends on timing,
// so only the last one is checked: it must carry the name the store ends up with.
TEST_F(Applier, OverlappingCallsLeaveTheEngineWithTheLatestRecord) {
  Id32 a = add_device("a");
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        store::DeviceInput input;
        input.name = "a-" + std::to_string(t) + "-" + std::to_string(i);
        input.address = "127.0.0.1";
        // The edit and the apply take the store's lock separately, so another thread's edit can
        // land between them. That gap produces the overlapping snapshots this test is about.
        with_db([&](store::Connection& db) { ASSERT_TRUE(store::update_device(db, a, input)); });
        apply_changes(state_, true, false);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::string stored = with_db([&](store::Connection& db) { return store::get_device(db, a).value()->name; });
  std::optional<std::string> last;
  // Commands come out in the order they were queued, so the last Upsert seen is the record the
  // engine would end up with.
  for (engine::Command& c : commands_->drain()) {
    if (auto* u = std::get_if<engine::command::Upsert>(&c)) last = u->device.name;
  }
  EXPECT_EQ(last, stored);
  auto applied = state_.applied->lock();
  // The mirror must agree with the store too, because later calls work out their differences from
  // it.
  EXPECT_EQ((*applied)->devices.at(a).name, stored);
}

TEST(Announce, AcksMessage) {
  AppState state;
  // The receiver has to exist before the announcement. try_recv does not wait, so the message must
  // already be there when announce_acks returns.
  BroadcastReceiver rx = state.events.subscribe();
  announce_acks(state);
  auto got = rx.try_recv();
  ASSERT_EQ(got.status, Status::Message);
  EXPECT_EQ(*got.text, R"({"type":"acks"})");
}
