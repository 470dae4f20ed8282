// The devices table read whole again and again, as the change applier does
// after every edit: each read must equal list_devices, and rows that did not
// change must come back as the very records of the read before.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "store/device_rows.h"
#include "store/devices_maps.h"
#include "store_db.h"

namespace store = pelmo_core::store;
using pelmo_test::ok;
using pelmo_test::StoreDb;

namespace {

using Shared = std::vector<std::shared_ptr<const store::Device>>;

store::Id32 add_device(StoreDb& s, std::string name) {
  store::DeviceInput input;
  input.name = std::move(name);
  input.address = "127.0.0.1";
  input.tags = {"a", "b"};
  return ok(store::insert_device(s.db(), input)).id;
}

// The records, checked against what list_devices reads at the same time.
std::vector<store::Device> records_of(StoreDb& s, const Shared& rows) {
  std::vector<store::Device> records;
  for (const auto& row : rows) records.push_back(*row);
  EXPECT_EQ(records, ok(store::list_devices(s.db())));
  return records;
}

TEST(DeviceRows, OnlyChangedRowsAreReadAnew) {
  StoreDb s;
  store::DeviceRows rows;
  const store::Id32 a = add_device(s, "a");
  const store::Id32 b = add_device(s, "b");
  const store::Id32 c = add_device(s, "c");
  const Shared first = ok(rows.read_all(s.db()));
  records_of(s, first);
  ASSERT_EQ(first.size(), 3u);

  // Nothing changed: the same records, not copies.
  const Shared again = ok(rows.read_all(s.db()));
  ASSERT_EQ(again.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(again[i], first[i]);

  struct Step {
    const char* what;
    const char* sql;
    std::vector<store::Id32> ids;        // after the step, in order
    std::vector<bool> same_as_before;    // per id: the record of the read before
  };
  const std::string edit_b = "UPDATE devices SET notes = 'moved' WHERE id = " + std::to_string(b);
  const std::string drop_a = "DELETE FROM devices WHERE id = " + std::to_string(a);
  const std::string coordinates_c = "UPDATE devices SET map_x = 0.5 WHERE id = " + std::to_string(c);
  const std::string tags_c = "UPDATE devices SET tags_json = '[\"b\",\"a\"]' WHERE id = " + std::to_string(c);
  const Step steps[] = {
      {"a column of one row", edit_b.c_str(), {a, b, c}, {true, false, true}},
      {"a write that changes no byte", edit_b.c_str(), {a, b, c}, {true, true, true}},
      {"a row deleted", drop_a.c_str(), {b, c}, {true, true}},
      {"a null becoming a real", coordinates_c.c_str(), {b, c}, {true, false}},
      {"the order of the tags", tags_c.c_str(), {b, c}, {true, false}},
  };
  Shared before = again;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    s.exec(step.sql);
    const Shared now = ok(rows.read_all(s.db()));
    records_of(s, now);
    ASSERT_EQ(now.size(), step.ids.size());
    for (std::size_t i = 0; i < now.size(); ++i) {
      EXPECT_EQ(now[i]->id, step.ids[i]);
      auto old = std::ranges::find(before, step.ids[i], [](const auto& d) { return d->id; });
      ASSERT_NE(old, before.end());
      EXPECT_EQ(*old == now[i], step.same_as_before[i]) << "device " << step.ids[i];
    }
    before = now;
  }

  // A new row is read; the others stay.
  const store::Id32 d = add_device(s, "d");
  const Shared grown = ok(rows.read_all(s.db()));
  records_of(s, grown);
  ASSERT_EQ(grown.size(), 3u);
  EXPECT_EQ(grown[2]->id, d);
  EXPECT_EQ(grown[0], before[0]);
  EXPECT_EQ(grown[1], before[1]);
}

TEST(DeviceRows, ABrokenRowFailsTheReadAndIsReadAgainOnceMended) {
  StoreDb s;
  store::DeviceRows rows;
  const store::Id32 a = add_device(s, "a");
  add_device(s, "b");
  const Shared first = ok(rows.read_all(s.db()));
  s.exec("UPDATE devices SET ping_json = 'not json' WHERE id = " + std::to_string(a));
  auto broken = rows.read_all(s.db());
  ASSERT_FALSE(broken);
  auto listed = store::list_devices(s.db());
  ASSERT_FALSE(listed);
  EXPECT_EQ(broken.error().message(), listed.error().message());
  s.exec("UPDATE devices SET ping_json = (SELECT ping_json FROM devices WHERE id != " + std::to_string(a) +
         ") WHERE id = " + std::to_string(a));
  const Shared mended = ok(rows.read_all(s.db()));
  records_of(s, mended);
  ASSERT_EQ(mended.size(), 2u);
  // After a failed read nothing is trusted: every row is a new record.
  EXPECT_NE(mended[0], first[0]);
  EXPECT_NE(mended[1], first[1]);
}

}  // namespace
