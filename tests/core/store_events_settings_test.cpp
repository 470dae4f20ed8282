/*
 * Checks how outages are opened, closed, listed and acknowledged, and how settings are written and
 * read. Outages are keyed by device: opening returns the id of the event row, closing ends an open
 * row of that device, and acknowledging works either on one event id or on the open events of
 * chosen devices. Times are passed in by the caller, so the tests use small fixed numbers instead
 * of the clock. Raw SQL sets up rows in states that a plain sequence of calls would not leave.
 */
#include <gtest/gtest.h>

#include "store/events_settings.h"
#include "store_db.h"

namespace store = pelmo_core::store;
using pelmo_test::ok;
using pelmo_test::StoreDb;

namespace {

std::vector<std::int64_t> ids_of(const store::StoreResult<std::vector<store::Event>>& events) {
  std::vector<std::int64_t> ids;
  // A failed listing becomes {-1}, an id no row here has. Returning an empty list would let a
  // failure pass where no events are expected, as with limit 0.
  if (!events) return {-1};
  for (const auto& e : *events) ids.push_back(e.id);
  return ids;
}

}  // namespace

TEST(StoreEvents, AnOutageOpensOnceAndClosesOnce) {
  StoreDb store;
  auto& db = store.db();
  auto first = store::open_outage(db, 7, 100);
  ASSERT_TRUE(first) << first.error().message();
  // Opening again while an outage is running returns the same id and adds no row. The start stays
  // 100, as the full record below shows, so 150 is discarded.
  EXPECT_EQ(store::open_outage(db, 7, 150), *first);
  EXPECT_EQ(store.integer_of("SELECT COUNT(*) FROM events"), 1);

  auto event = store::list_events(db, false, std::nullopt, 10);
  ASSERT_TRUE(event && event->size() == 1);
  EXPECT_EQ(event->front(), (store::Event{*first, 7, 100, std::nullopt, false, std::nullopt, ""}));

  // Closing returns the id of the ended event. A second close finds nothing open and returns no
  // id, leaving the end at 200.
  EXPECT_EQ(ok(store::close_outage(db, 7, 200)), std::optional(*first));
  EXPECT_EQ(ok(store::close_outage(db, 7, 300)), std::nullopt);
  EXPECT_EQ(store.integer_of("SELECT ended_at FROM events"), 200);
  EXPECT_EQ(ok(store::close_outage(db, 8, 300)), std::nullopt);
  // After the close, a new outage is a new row.
  auto second = store::open_outage(db, 7, 400);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
}

TEST(StoreEvents, ClosingEndsOnlyOneOfSeveralOpenRows) {
  StoreDb store;
  // open_outage reuses an open row, so two open rows for one device have to be written directly.
  // The test leaves undecided which of them is closed.
  store.exec("INSERT INTO events (device_id, started_at) VALUES (3, 10), (3, 20);");
  EXPECT_TRUE(store::close_outage(store.db(), 3, 30).value().has_value());
  EXPECT_EQ(store.integer_of("SELECT COUNT(*) FROM events WHERE ended_at IS NULL"), 1);
}

TEST(StoreEvents, ListingFiltersOpenAndSinceAndOrdersNewestFirst) {
  StoreDb store;
  // ids 1..5: started_at, ended_at
  store.exec(
      "INSERT INTO events (device_id, started_at, ended_at) VALUES (1, 10, 20), (1, 30, NULL), (2, 30, 90), "
      "(2, 5, NULL), (3, 40, 50);");
  auto& db = store.db();
  struct Case {
    bool open_only;
    std::optional<store::Time> since;
    store::Id32 limit;
    std::vector<std::int64_t> ids;
  };
  // With since 50, event 5 (ended at 50) stays and event 1 (ended at 20) drops out; with 51, event
  // 5 goes too. Open events 2 and 4 pass any since. The limit applies after sorting, so 2 gives
  // the two newest, 5 and 3.
  const Case cases[] = {
      {false, std::nullopt, 100, {5, 3, 2, 1, 4}},  // equal starts: the higher id first
      {true, std::nullopt, 100, {2, 4}},
      {false, 50, 100, {5, 3, 2, 4}},  // ended at or after 50, and the open ones of any age
      {false, 51, 100, {3, 2, 4}},
      {true, 1000, 100, {2, 4}},
      {false, std::nullopt, 2, {5, 3}},
      {false, std::nullopt, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "open_only " << c.open_only << " since " << c.since.value_or(-1) << " limit "
                                    << c.limit);
    EXPECT_EQ(ids_of(store::list_events(db, c.open_only, c.since, c.limit)), c.ids);
  }
}

// A closed event can be acknowledged, and more than once: the later note and time win and the end
// of the outage is untouched. An unknown id gives false, not an error.
TEST(StoreEvents, AcknowledgingOneEventOverwritesItsNoteAndTime) {
  StoreDb store;
  auto& db = store.db();
  store.exec("INSERT INTO events (device_id, started_at, ended_at) VALUES (1, 10, 20);");
  EXPECT_EQ(store::acknowledge_event(db, 1, "first", 30), true);
  EXPECT_EQ(store::acknowledge_event(db, 1, "second", 40), true);
  EXPECT_EQ(store::acknowledge_event(db, 2, "none", 40), false);
  auto events = store::list_events(db, false, std::nullopt, 1);
  ASSERT_TRUE(events && events->size() == 1);
  EXPECT_TRUE(events->front().acknowledged);
  EXPECT_EQ(events->front().acked_at, 40);
  EXPECT_EQ(events->front().ack_note, "second");
  EXPECT_EQ(events->front().ended_at, 20);
}

TEST(StoreEvents, AcknowledgingOpenEventsTouchesOnlyOpenUnacknowledgedOnes) {
  StoreDb store;
  auto& db = store.db();
  // 1: open of device 1; 2: open of device 2; 3: closed of device 1; 4: open, acknowledged, of device 3.
  store.exec(
      "INSERT INTO events (device_id, started_at, ended_at, acknowledged, acked_at, ack_note) VALUES "
      "(1, 10, NULL, 0, NULL, ''), (2, 10, NULL, 0, NULL, ''), (1, 1, 5, 0, NULL, ''), (3, 10, NULL, 1, 7, 'old');");
  // An empty device list acknowledges nothing, whereas an absent list further down means all
  // devices. Mixing the two up would acknowledge everything.
  EXPECT_EQ(store::acknowledge_open_events(db, std::vector<store::Id32>{}, "n", 50), 0u);
  EXPECT_EQ(store.integer_of("SELECT COUNT(*) FROM events WHERE acknowledged = 1"), 1);

  // The numbers are device ids, not event ids. Device 1 has one open event, device 3's is already
  // acknowledged and device 9 has none, so the count is 1.
  EXPECT_EQ(store::acknowledge_open_events(db, std::vector<store::Id32>{1, 3, 9}, "listed", 50), 1u);
  EXPECT_EQ(store.text_of("SELECT group_concat(id) FROM events WHERE ack_note = 'listed'"), "1");

  EXPECT_EQ(store::acknowledge_open_events(db, std::nullopt, "all", 60), 1u);
  // Entries read id:note:time. Closed event 3 shows as "3::-", with no note and no time, and event
  // 4 keeps its earlier "old" and 7.
  EXPECT_EQ(store.text_of("SELECT group_concat(x, ' ') FROM (SELECT id || ':' || ack_note || ':' || "
                          "COALESCE(acked_at, '-') AS x FROM events ORDER BY id)"),
            "1:listed:50 2:all:60 3::- 4:old:7");
}

TEST(StoreSettings, PutReplacesAndDeleteReportsPresence) {
  StoreDb store;
  auto& db = store.db();
  EXPECT_EQ(ok(store::get_setting(db, "ui.sites_label")), std::nullopt);
  ASSERT_TRUE(store::put_setting(db, "ui.sites_label", "Sites"));
  ASSERT_TRUE(store::put_setting(db, "ui.sites_label", "Places"));
  EXPECT_EQ(ok(store::get_setting(db, "ui.sites_label")), "Places");
  ASSERT_TRUE(store::put_setting(db, "empty", ""));
  // A stored empty string comes back as a value, distinct from the missing key, which gives
  // nullopt.
  EXPECT_EQ(ok(store::get_setting(db, "empty")), "");
  EXPECT_EQ(store::delete_setting(db, "ui.sites_label"), true);
  EXPECT_EQ(store::delete_setting(db, "ui.sites_label"), false);
  EXPECT_EQ(ok(store::get_setting(db, "ui.sites_label")), std::nullopt);
}

TEST(StoreSettings, AValueOfTheWrongTypeIsAnError) {
  StoreDb store;
  // SQLite keeps a blob as a blob even in a TEXT column, so this value is not text. Reading it
  // must fail rather than pass for an absent setting.
  store.exec("INSERT INTO settings (key, value) VALUES ('k', X'00');");
  auto value = store::get_setting(store.db(), "k");
  ASSERT_FALSE(value);
  EXPECT_TRUE(value.error().message().starts_with("database: ")) << value.error().message();
}
