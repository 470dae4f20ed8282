// Sweep order: start items, neighbour order, the breadth-first walk with its
// backup part, labels, unreached items, group doors and the ping phases.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "order/sweep_order.h"
#include "store/devices_maps.h"
#include "store/items_links.h"
#include "store/open.h"
#include "temp_dir.h"

using namespace pelmod::order;
using pelmo_core::store::MapItemKind;

namespace {

Map map(Id32 id, std::int32_t sort_order = 500, std::optional<Id32> start = std::nullopt) {
  Map m;
  m.id = id;
  m.name = "m" + std::to_string(id);
  m.sort_order = sort_order;
  m.start_item_id = start;
  return m;
}

MapItem item(Id32 id, Id32 map_id, MapItemKind kind, double x, double y) {
  MapItem it;
  it.id = id;
  it.map_id = map_id;
  it.kind = kind;
  it.x = x;
  it.y = y;
  return it;
}

// A device item; its device id is the item id plus 100 unless given.
MapItem dev(Id32 id, double x, double y, Id32 map_id = 1, std::optional<Id32> device = std::nullopt) {
  MapItem it = item(id, map_id, MapItemKind::Device, x, y);
  it.device_id = device ? *device : id + 100;
  return it;
}

MapItem door(Id32 id, Id32 submap, double x, double y, Id32 map_id = 1) {
  MapItem it = item(id, map_id, MapItemKind::Submap, x, y);
  it.submap_id = submap;
  return it;
}

MapItem label(Id32 id, double x, double y, Id32 map_id = 1) { return item(id, map_id, MapItemKind::Label, x, y); }

Link link(Id32 from, Id32 to, bool backup = false, Id32 map_id = 1) {
  static Id32 next = 1;
  Link l;
  l.id = next++;
  l.map_id = map_id;
  l.from_item_id = from;
  l.to_item_id = to;
  l.backup = backup;
  return l;
}

// (item id, device id, hops) of each row of map 1.
using Rows = std::vector<WalkEntry>;

Rows rows_of(const MapOrder& order) {
  Rows out;
  for (const OrderRow& row : order.rows) out.push_back({row.item_id, row.device_id, row.hops});
  return out;
}

constexpr std::optional<std::uint32_t> kNone = std::nullopt;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

namespace pelmod::order {
void PrintTo(const WalkEntry& e, std::ostream* os) {
  *os << "(item " << e.item_id << ", device " << e.device_id << ", hops ";
  if (e.hops) {
    *os << *e.hops << ")";
  } else {
    *os << "none)";
  }
}
}  // namespace pelmod::order

TEST(SweepOrder, StartItem) {
  struct Case {
    const char* name;
    std::optional<Id32> start_item_id;
    std::vector<MapItem> items;
    std::vector<Link> links;
    std::optional<Id32> start;
  };
  const Case cases[] = {
      {"most link ends wins", {}, {dev(1, 0, 0), dev(2, 50, 50), dev(3, 90, 90)}, {link(1, 2), link(2, 3)}, 2},
      {"backup links count as ends", {}, {dev(1, 0, 0), dev(2, 50, 50), dev(3, 90, 90)},
       {link(3, 1, true), link(3, 2)}, 3},
      {"a self link counts twice", {}, {dev(1, 0, 0), dev(2, 50, 50), dev(3, 90, 90)},
       {link(3, 3), link(1, 2)}, 3},
      {"a device beats a door at a tie", {}, {door(1, 9, 0, 0), dev(2, 50, 50)}, {}, 2},
      {"a device beats a door whatever the order", {}, {dev(1, 50, 50), door(2, 9, 0, 0)}, {}, 1},
      {"smaller x + y wins at a tie", {}, {dev(1, 30, 30), dev(2, 10, 20), dev(3, 40, 0)}, {}, 2},
      {"equal x + y: the higher id wins", {}, {dev(1, 10, 20), dev(2, 20, 10), dev(3, 50, 50)}, {}, 2},
      {"a NaN sum replaces", {}, {dev(1, 0, 0), dev(2, kNaN, 5)}, {}, 2},
      {"labels are never chosen", {}, {label(1, 0, 0), dev(2, 50, 50)}, {link(1, 2), link(1, 2)}, 2},
      {"labels only: no start", {}, {label(1, 0, 0), label(2, 5, 5)}, {}, std::nullopt},
      {"no items: no start", {}, {}, {}, std::nullopt},
      {"start_item_id may name a label", 1, {label(1, 0, 0), dev(2, 50, 50)}, {}, 1},
      {"start_item_id of another map falls back", 7,
       {dev(1, 50, 50), dev(2, 10, 10), dev(7, 0, 0, 2)}, {}, 2},
      {"start_item_id of a gone item falls back", 99, {dev(1, 50, 50), dev(2, 10, 10)}, {}, 2},
      {"links of other maps or to items of other maps are not ends", {},
       {dev(1, 50, 50), dev(2, 10, 10), dev(7, 0, 0, 2)}, {link(1, 7), link(1, 2, false, 2)}, 2},
  };
  for (const Case& c : cases) {
    Map m = map(1, 500, c.start_item_id);
    EXPECT_EQ(index_map(m, c.items, c.links).start, c.start) << c.name;
  }
}

TEST(SweepOrder, NeighbourOrder) {
  std::vector<MapItem> items = {dev(1, 10, 5), dev(2, 10, 1), dev(3, 5, 99), dev(4, 10, 1), dev(5, kNaN, 0),
                                dev(6, 10, kNaN)};
  MapIndex index = index_map(map(1), items, {});
  struct Case {
    Id32 a, b;
    bool before;
  };
  const Case cases[] = {
      {3, 1, true},  {1, 3, false},  // ascending x
      {2, 1, true},  {1, 2, false},  // equal x: ascending y
      {2, 4, true},  {4, 2, false},  // equal x and y: ascending id
      {5, 3, false}, {3, 5, true},   // NaN x: ids
      {6, 1, false}, {1, 6, true},   // NaN y: ids
  };
  for (const Case& c : cases) {
    EXPECT_EQ(neighbour_before(index, c.a, c.b), c.before) << c.a << " before " << c.b;
  }
}

TEST(SweepOrder, Walks) {
  struct Case {
    const char* name;
    std::optional<Id32> start_item_id;
    std::vector<MapItem> items;
    std::vector<Link> links;
    Rows rows;
  };
  const Case cases[] = {
      {"primary before backup: C waits for the backup part, D for the next pass", 1,
       {dev(1, 0, 0), dev(2, 10, 0), dev(3, 20, 0), dev(4, 0, 10), dev(5, 0, 20)},
       {link(1, 2), link(2, 3), link(4, 5), link(1, 4, true)},
       {{1, 101, 0}, {2, 102, 1}, {3, 103, 2}, {4, 104, 1}, {5, 105, 2}}},
      {"neighbours left to right, then top to bottom, then by id", 1,
       {dev(1, 0, 0), dev(2, 30, 0), dev(3, 10, 9), dev(4, 10, 3), dev(5, 10, 3)},
       {link(1, 2), link(1, 3), link(5, 1), link(1, 4)},
       {{1, 101, 0}, {4, 104, 1}, {5, 105, 1}, {3, 103, 1}, {2, 102, 1}}},
      {"labels relay and count a hop but get no row", 1,
       {dev(1, 0, 0), label(2, 10, 0), dev(3, 20, 0)},
       {link(1, 2), link(2, 3)},
       {{1, 101, 0}, {3, 103, 2}}},
      {"a label as start: unreached items measured from the label", 1,
       {label(1, 100, 100), dev(2, 0, 0), dev(3, 90, 90), dev(4, 110, 110)},
       {},
       {{3, 103, kNone}, {4, 104, kNone}, {2, 102, kNone}}},
      {"unreached items come last, nearest first, equal distance by id", 1,
       {dev(1, 0, 0), dev(2, 10, 0), dev(3, 50, 0), dev(4, 0, -20), dev(5, 20, 0), dev(6, -20, 0)},
       {link(1, 2)},
       {{1, 101, 0}, {2, 102, 1}, {4, 104, kNone}, {5, 105, kNone}, {6, 106, kNone}, {3, 103, kNone}}},
      {"a device on two items gets one row where the walk meets it first", 1,
       {dev(1, 0, 0), dev(2, 10, 0, 1, 900), dev(3, 5, 0, 1, 900)},
       {link(1, 2), link(1, 3, true)},
       {{1, 101, 0}, {2, 900, 1}}},
      {"a self link changes nothing in the walk", 1,
       {dev(1, 0, 0), dev(2, 10, 0)},
       {link(1, 1), link(1, 2)},
       {{1, 101, 0}, {2, 102, 1}}},
      {"a device item without a device gets no row", 1,
       {dev(1, 0, 0), item(2, 1, MapItemKind::Device, 10, 0), dev(3, 20, 0)},
       {link(1, 2), link(2, 3)},
       {{1, 101, 0}, {3, 103, 2}}},
      {"labels only", std::nullopt, {label(1, 0, 0)}, {}, {}},
  };
  for (const Case& c : cases) {
    std::vector<Map> maps = {map(1, 500, c.start_item_id)};
    SweepOrders result = compute_orders(maps, c.items, c.links);
    ASSERT_EQ(result.orders.size(), 1U) << c.name;
    EXPECT_EQ(rows_of(result.orders[0]), c.rows) << c.name;
    for (std::size_t r = 0; r < result.orders[0].rows.size(); ++r) {
      EXPECT_EQ(result.orders[0].rows[r].rank, r) << c.name;
    }
  }
}

TEST(SweepOrder, GroupDoors) {
  // Map 1 (a region, start S=1) holds device S and doors 2 (to group 10) and 3 (to the
  // region 20), linked S-2 and S-3; group 10 (start 40) holds devices and a door to group 11;
  // group 11 holds a device and a door back to 10; map 1 also holds a door 4 to
  // group 12 that no link reaches, and a door 5 to the unknown map 99.
  std::vector<Map> maps = {map(1, 100, 1), map(20, 200), map(10, 1000, 40), map(11, 1000), map(12, 1000)};
  std::vector<MapItem> items = {
      dev(1, 0, 0),          door(2, 10, 10, 0),       door(3, 20, 20, 0),      door(4, 12, 90, 0),
      door(5, 99, 80, 0),    dev(30, 0, 0, 20),         dev(40, 0, 0, 10),       door(41, 11, 10, 0, 10),
      dev(42, 20, 0, 10),    dev(50, 0, 0, 11),         door(51, 10, 10, 0, 11), dev(60, 0, 0, 12),
      door(61, 20, 5, 0, 12),
  };
  std::vector<Link> links = {link(1, 2), link(1, 3), link(40, 41, false, 10), link(41, 42, false, 10)};
  SweepOrders result = compute_orders(maps, items, links);
  ASSERT_EQ(result.orders.size(), 5U);

  EXPECT_EQ(result.orders[0].map_id, 1U);
  // Group 10 follows door 2 at once, with the door's item and hops; group 11,
  // nested inside it, carries the outermost door too; the door back to 10 and
  // the door to the region add nothing; the unreached door's devices have no hops.
  EXPECT_EQ(rows_of(result.orders[0]), (Rows{{1, 101, 0}, {2, 140, 1}, {2, 150, 1}, {2, 142, 1}, {4, 160, kNone}}));
  EXPECT_EQ(rows_of(result.orders[1]), (Rows{{30, 130, 0}}));
  EXPECT_EQ(rows_of(result.orders[2]), (Rows{{40, 140, 0}, {41, 150, 1}, {42, 142, 2}}));
  EXPECT_EQ(rows_of(result.orders[3]), (Rows{{50, 150, 0}}));
  EXPECT_EQ(rows_of(result.orders[4]), (Rows{{60, 160, 0}}));
}

TEST(SweepOrder, Phases) {
  EXPECT_NEAR(phase_offset(1), 0.56656158F, 5e-8);

  // Four rows on map 1: phases a quarter apart from the offset, wrapping at 1.
  std::vector<MapItem> items = {dev(1, 0, 0), dev(2, 10, 0), dev(3, 20, 0), dev(4, 30, 0)};
  SweepOrders four = compute_orders({map(1, 500, 1)}, items, {link(1, 2), link(2, 3), link(3, 4)});
  const float expected[] = {0.5666F, 0.8166F, 0.0666F, 0.3166F};
  ASSERT_EQ(four.orders[0].rows.size(), 4U);
  for (int r = 0; r < 4; ++r) {
    float phase = four.orders[0].rows[r].phase;
    EXPECT_NEAR(phase, expected[r], 1e-4) << r;
    EXPECT_EQ(phase, std::fmod(static_cast<float>(r) / 4.0F + phase_offset(1), 1.0F));
  }
  EXPECT_EQ(four.phases.size(), 4U);

  // One row: the phase is the offset itself.
  SweepOrders one = compute_orders({map(7)}, {dev(1, 0, 0, 7)}, {});
  ASSERT_EQ(one.orders[0].rows.size(), 1U);
  EXPECT_EQ(one.orders[0].rows[0].phase, phase_offset(7));

  // A device on two maps keeps the phase of the first map in store order; its rank
  // counts its place on each map. Map 3 comes first although its id is higher.
  std::vector<Map> maps = {map(3, 100), map(2, 200), map(5, 300)};
  std::vector<MapItem> shared = {dev(1, 0, 0, 2, 900), dev(2, 10, 0, 2, 901), dev(3, 0, 0, 3, 901)};
  SweepOrders both = compute_orders(maps, shared, {});
  ASSERT_EQ(both.orders.size(), 3U);
  EXPECT_EQ(both.orders[0].map_id, 3U);
  EXPECT_EQ(both.orders[1].map_id, 2U);
  EXPECT_TRUE(both.orders[2].rows.empty());
  const OrderRow& on3 = both.orders[0].rows[0];
  const OrderRow& on2 = both.orders[1].rows[1];
  EXPECT_EQ(on3.device_id, 901U);
  EXPECT_EQ(on2.device_id, 901U);
  EXPECT_EQ(on3.phase, phase_offset(3));
  EXPECT_EQ(on2.phase, on3.phase);
  EXPECT_EQ(on2.rank, 1U);
  EXPECT_EQ(both.orders[1].rows[0].phase, phase_offset(2));
  // One pair per placed device; devices on no map get none.
  PhaseList sorted = both.phases;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (PhaseList{{900, phase_offset(2)}, {901, phase_offset(3)}}));
}

TEST(SweepOrder, DeepDoorChainsDoNotExhaustTheStack) {
  // Ten thousand groups, each holding a device and a door one level deeper.
  constexpr Id32 kDepth = 10000;
  std::vector<Map> maps;
  std::vector<MapItem> items;
  for (Id32 m = 1; m <= kDepth; ++m) {
    maps.push_back(map(m, m == 1 ? 0 : 1000));
    items.push_back(dev(2 * m, 0, 0, m, m));
    if (m < kDepth) items.push_back(door(2 * m + 1, m + 1, 10, 0, m));
  }
  std::unordered_map<Id32, std::vector<MapItem>> by_map;
  for (const MapItem& it : items) by_map[it.map_id].push_back(it);
  IndexTable indexes;
  for (const Map& m : maps) indexes.emplace(m.id, index_map(m, by_map[m.id], {}));
  PhaseTable phases;
  MapOrder top = order_map(1, indexes, pelmod::groups::group_tree(maps, items), phases);
  ASSERT_EQ(top.rows.size(), kDepth);
  EXPECT_EQ(top.rows.back().device_id, kDepth);
  EXPECT_EQ(top.rows.back().item_id, 3U);
}

TEST(SweepOrder, ReadsTheStore) {
  namespace store = pelmo_core::store;
  pelmo_test::TempDir tmp;
  auto db = store::open(tmp / "pelmo.sqlite");
  ASSERT_TRUE(db) << db.error().message();
  auto new_map = [&](std::string name, std::int32_t sort_order) {
    store::MapInput input;
    input.name = std::move(name);
    input.sort_order = sort_order;
    return store::insert_map(*db, input);
  };
  auto later = new_map("later", 20);
  auto first = new_map("first", 10);
  ASSERT_TRUE(later && first);
  auto put = [&](Id32 map_id, double x) {
    store::MapItemInput input;
    input.label = "l";
    input.x = x;
    auto it = store::insert_map_item(*db, map_id, input);
    EXPECT_TRUE(it);
    return it ? it->id : 0;
  };
  Id32 a = put(first->id, 0);
  Id32 b = put(first->id, 10);
  store::LinkInput wire;
  wire.from_item_id = a;
  wire.to_item_id = b;
  ASSERT_TRUE(store::insert_link(*db, first->id, wire));
  auto result = sweep_orders(*db);
  ASSERT_TRUE(result) << result.error().message();
  ASSERT_EQ(result->orders.size(), 2U);
  EXPECT_EQ(result->orders[0].map_id, first->id);
  EXPECT_EQ(result->orders[1].map_id, later->id);

  // A read that fails ends the call with its error.
  ASSERT_TRUE(db->execute_batch("DROP TABLE links;"));
  auto broken = sweep_orders(*db);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), store::StoreError::Kind::Sqlite);
}
