// Map groups: door-tree levels, effective pauses and a device's map chain.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include "groups/groups.h"

using namespace pelmod::groups;
using pelmo_core::store::MapItemKind;

namespace {

// The sort order decides how a map behaves in these cases: maps built with 200, 300 or 500 act as
// regions and stay at level 0 even when a door enters them, while maps built with 1000 act as
// groups that a door can place below its holder.
Map map(Id32 id, std::int32_t sort_order, bool paused = false) {
  Map m;
  m.id = id;
  m.name = fmt::format("m{}", id);
  m.sort_order = sort_order;
  m.paused = paused;
  return m;
}

// The holder is the map the door is drawn on and the target is the map it opens. A target of
// nullopt builds a door that leads nowhere.
MapItem door(Id32 id, Id32 holder, std::optional<Id32> target) {
  MapItem item;
  item.id = id;
  item.map_id = holder;
  item.kind = MapItemKind::Submap;
  item.submap_id = target;
  return item;
}

// The device id goes into its own field and the submap id stays unset, so device(12, 1, 2) below
// must not be read as a door to map 2, although a map 2 exists.
MapItem device(Id32 id, Id32 holder, std::optional<Id32> device_id) {
  MapItem item;
  item.id = id;
  item.map_id = holder;
  item.kind = MapItemKind::Device;
  item.device_id = device_id;
  return item;
}

// Maps A=1 (a region), B=2 and C=3 (groups); A holds a door to B, B one to C.
std::vector<Map> abc(bool pause_a = false) { return {map(1, 500, pause_a), map(2, 1000), map(3, 1000)}; }
std::vector<MapItem> abc_doors() { return {door(10, 1, 2), door(20, 2, 3)}; }

}  // namespace

// A root has level 0 and a group sits one level below the map whose door leads to it. In the
// unknown-map case, the door from 99 marks map 2 as entered, yet no listed map leads to 2, so it
// still ends at level 0 instead of dropping out.
TEST(GroupTree, Levels) {
  struct Case {
    const char* name;
    std::vector<Map> maps;
    std::vector<MapItem> items;
    GroupTree levels;
  };
  // In the cycle case maps 2 and 3 enter each other, so neither is a natural root. Map 3 comes
  // first in the list and gets level 0, which leaves 2 at level 1; swapping the two maps would
  // swap the levels.
  const Case cases[] = {
      {"region, group, group of group", abc(), abc_doors(), {{1, 0}, {2, 1}, {3, 2}}},
      {"a door back up to the region enters nothing",
       abc(),
       {door(10, 1, 2), door(20, 2, 3), door(30, 3, 1)},
       {{1, 0}, {2, 1}, {3, 2}}},
      {"a group with two roots",
       {map(1, 500), map(2, 1000), map(4, 1000)},
       {door(10, 1, 2), door(40, 4, 2)},
       {{1, 0}, {2, 1}, {4, 0}}},
      {"a cycle nothing else enters: first in list order is the root",
       {map(3, 1000), map(2, 1000)},
       {door(20, 2, 3), door(30, 3, 2)},
       {{3, 0}, {2, 1}}},
      {"a region entered by another region stays a root",
       {map(1, 200), map(2, 300)},
       {door(10, 1, 2)},
       {{1, 0}, {2, 0}}},
      {"a door from an unknown map still marks its target entered",
       {map(1, 500), map(2, 1000), map(3, 1000)},
       {door(90, 99, 2), door(10, 1, 3), door(20, 2, 3)},
       {{1, 0}, {3, 1}, {2, 0}}},
      {"doors to unknown maps, doors without a target and device items are ignored",
       {map(1, 500), map(2, 1000)},
       {door(10, 1, 77), door(11, 1, std::nullopt), device(12, 1, 2)},
       {{1, 0}, {2, 0}}},
      {"no maps", {}, abc_doors(), {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(group_tree(c.maps, c.items), c.levels) << c.name;
  }
}

TEST(GroupTree, EntersGroupOnlyDownward) {
  GroupTree tree = group_tree(abc(), abc_doors());
  EXPECT_TRUE(enters_group(tree, 1, 2));
  // No door leads straight from 1 to 3; the answer comes from following 1 to 2 to 3.
  EXPECT_TRUE(enters_group(tree, 1, 3));
  EXPECT_FALSE(enters_group(tree, 3, 1));
  // A map does not count as entering itself.
  EXPECT_FALSE(enters_group(tree, 2, 2));
  // An id that is not in the tree gives false in either position.
  EXPECT_FALSE(enters_group(tree, 1, 99));
  EXPECT_FALSE(enters_group(tree, 99, 1));
}

// A group inherits a pause when all known maps with a door to it are paused, and a device counts
// as paused when all known maps showing it are.
TEST(Groups, PausesFollowGroupHolders) {
  using Set = std::unordered_set<Id32>;
  struct Case {
    const char* name;
    std::vector<Map> maps;
    std::vector<MapItem> items;
    // Holds maps paused by their own flag as well as those that inherit the pause.
    Set maps_paused;
    Set devices_paused;
  };
  // The items are taken by value, so each case extends its own copy of the doors.
  auto with_devices = [](std::vector<MapItem> items) {
    // Device 100 only on A, 200 only on B, 300 on C and on the unpaused root E=5,
    // 400 on C only, 500 on an unknown map; item 60 on C has no device.
    for (MapItem item : {device(51, 1, 100), device(52, 2, 200), device(53, 3, 300), device(54, 5, 300),
                         device(55, 3, 400), device(56, 98, 500), device(60, 3, std::nullopt)}) {
      items.push_back(item);
    }
    return items;
  };
  auto abce = [](bool pause_a, bool pause_c) {
    return std::vector<Map>{map(1, 500, pause_a), map(2, 1000), map(3, 1000, pause_c), map(5, 1200)};
  };
  // In the upward case only C=3 is paused. Its door back to A does not pause A, B keeps an
  // unpaused holder, and of C's devices 300 is also on the unpaused map 5, which leaves just 400.
  const Case cases[] = {
      {"nothing paused", abce(false, false), with_devices(abc_doors()), {}, {}},
      {"a paused region pauses its groups",
       abce(true, false),
       with_devices(abc_doors()),
       {1, 2, 3},
       {100, 200, 400}},
      {"a pause never flows up a door",
       abce(false, true),
       with_devices({door(10, 1, 2), door(20, 2, 3), door(30, 3, 1)}),
       {3},
       {400}},
      {"a group with one unpaused holder stays unpaused",
       {map(1, 500, true), map(2, 1000), map(4, 1000)},
       {door(10, 1, 2), door(40, 4, 2), device(50, 2, 7)},
       {1},
       {}},
      {"a group whose holders are all paused is paused",
       {map(1, 500, true), map(2, 1000), map(4, 1000, true)},
       {door(10, 1, 2), door(40, 4, 2), device(50, 2, 7)},
       {1, 2, 4},
       {7}},
      {"a region never inherits a pause",
       {map(1, 200, true), map(2, 300)},
       {door(10, 1, 2), device(50, 2, 7)},
       {1},
       {}},
      {"no maps", {}, {device(50, 1, 7)}, {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(paused_maps(c.maps, c.items), c.maps_paused) << c.name;
    EXPECT_EQ(devices_paused_by_maps(c.maps, c.items), c.devices_paused) << c.name;
  }
}

// Each pair is a map id and its distance: 0 for a map that shows the device, plus one for each
// door climbed from there.
TEST(Groups, DeviceMapChainNearestFirst) {
  using Chain = std::vector<std::pair<Id32, std::uint32_t>>;
  std::vector<Map> maps = abc();
  maps.push_back(map(5, 1200));
  struct Case {
    const char* name;
    std::vector<MapItem> extra;
    Chain chain;
  };
  // When device 7 is on both C and B, B already stands at distance 0, so it is not repeated at 1
  // through C, and A gets 1 instead of 2.
  const Case cases[] = {
      {"shown on C, then E", {device(30, 3, 7), device(50, 5, 7)}, {{3, 0}, {5, 0}, {2, 1}, {1, 2}}},
      {"shown on E, then C", {device(50, 5, 7), device(30, 3, 7)}, {{5, 0}, {3, 0}, {2, 1}, {1, 2}}},
      {"a map met again further up is listed once", {device(30, 3, 7), device(21, 2, 7)}, {{3, 0}, {2, 0}, {1, 1}}},
      {"an unknown holder is listed", {device(90, 99, 7)}, {{99, 0}}},
      {"shown nowhere", {device(30, 3, 8)}, {}},
  };
  for (const Case& c : cases) {
    // The doors are the same for each case, and the order of the extra items decides which of the
    // maps at distance 0 comes first.
    std::vector<MapItem> items = abc_doors();
    items.insert(items.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(device_map_chain(7, maps, items), c.chain) << c.name;
  }
  EXPECT_TRUE(device_map_chain(7, {}, {}).empty());
}
