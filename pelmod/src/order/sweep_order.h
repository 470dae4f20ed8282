#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "groups/groups.h"
#include "order/map_index.h"
#include "store/sqlite.h"

// Every map's sweep order: a breadth-first walk from its start item along its
// links that puts the map's devices in one sequence, and the ping phases that
// spread consecutive devices of a map evenly over the ping interval.
namespace pelmod::order {

// One device's row in a map's order.
struct OrderRow {
  Id32 item_id = 0;    // the device's item, or the (outermost) door that reaches it
  Id32 device_id = 0;
  std::uint32_t rank = 0;  // 0-based place in the map's order
  float phase = 0;         // fraction of the ping interval, in [0, 1)
  std::optional<std::uint32_t> hops;  // link steps from the start item; none when unreached

  bool operator==(const OrderRow&) const = default;
};

struct MapOrder {
  Id32 map_id = 0;
  std::vector<OrderRow> rows;  // in rank order

  bool operator==(const MapOrder&) const = default;
};

// (device id, phase) pairs as the engine takes them.
using PhaseList = std::vector<std::pair<Id32, float>>;

// Device id to phase; the first map that reaches a device fixes it.
struct PhaseTable {
  std::unordered_map<Id32, float> by_device;
  PhaseList pairs;  // the same, in the order the devices were placed
};

// A walk's output before ranks and phases.
struct WalkEntry {
  Id32 item_id = 0;
  Id32 device_id = 0;
  std::optional<std::uint32_t> hops;

  bool operator==(const WalkEntry&) const = default;
};

// The door item (and its hops) through which an outer map reaches a submap.
struct Door {
  Id32 item_id = 0;
  std::optional<std::uint32_t> hops;
};

using IndexTable = std::unordered_map<Id32, MapIndex>;

// Appends the entries of map `map_id` to `entries`: its items breadth first from
// the start item (primary links of a pass before its backup links; labels relay
// but get no entry), then the unreached items nearest the start first. A group
// door that enters a group (levels in `tree`) and whose submap is not yet in
// `visited_maps` is entered at its place, its submap's entries carrying the door's
// item and hops (`door` when given, for nested doors). A device already in
// `seen_devices` gets no second entry. Nesting depth costs heap, not stack.
void walk(Id32 map_id, const IndexTable& indexes, const groups::GroupTree& tree,
          std::unordered_set<Id32>& visited_maps, std::vector<WalkEntry>& entries,
          std::unordered_set<Id32>& seen_devices, std::optional<Door> door);

// The offset of map `map_id`'s phases: the first SplitMix64 output seeded with
// the id as a fraction, narrowed to a 32-bit float.
float phase_offset(Id32 map_id);

// Map `map_id`'s order. Rank r of n rows gets the phase (r / n + offset) mod 1
// unless `phases` already holds its device; new phases are added to `phases`.
MapOrder order_map(Id32 map_id, const IndexTable& indexes, const groups::GroupTree& tree, PhaseTable& phases);

struct SweepOrders {
  std::vector<MapOrder> orders;  // one per map, in the maps' order
  PhaseList phases;              // one per device that any order reached
};

// Every map's order from the store's maps (in list order), items and links.
SweepOrders compute_orders(const std::vector<Map>& maps, const std::vector<MapItem>& items,
                           const std::vector<Link>& links);

// compute_orders over the store's maps, items and links, read on `connection`,
// which the caller holds locked. Writes nothing; the first failed read is the error.
pelmo_core::store::StoreResult<SweepOrders> sweep_orders(pelmo_core::store::Connection& connection);

}  // namespace pelmod::order
