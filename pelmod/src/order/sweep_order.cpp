/*
 * Computes the sequence in which each map's devices are swept and the phase each device gets. Rows
 * read from the store are grouped and indexed per map, then every map is walked on its own,
 * following group doors into submaps through an explicit stack. Walks share the indexes and the
 * group tree read-only, while one phase table is carried from map to map. The order of the maps
 * therefore matters: an earlier map settles the phase of a device that a later one also reaches.
 */
#include "order/sweep_order.h"

#include <algorithm>
#include <cmath>
#include <deque>

#include "base/splitmix.h"
#include "store/devices_maps.h"
#include "store/items_links.h"

namespace pelmod::order {
namespace {

using pelmo_core::store::MapItemKind;

struct Visit {
  Id32 item_id = 0;
  std::optional<std::uint32_t> hops;
};

// The neighbours of `item` in `table`, in neighbour order.
std::vector<Id32> sorted_neighbours(const MapIndex& index,
                                    const std::unordered_map<Id32, std::vector<Id32>>& table, Id32 item) {
  auto found = table.find(item);
  if (found == table.end()) return {};
  std::vector<Id32> out = found->second;
  std::stable_sort(out.begin(), out.end(), [&](Id32 a, Id32 b) { return neighbour_before(index, a, b); });
  return out;
}

// The map's non-label items in walk order with their hops.
std::vector<Visit> visit_list(const MapIndex& index) {
  std::vector<Visit> visits;
  std::unordered_set<Id32> visited;
  if (index.start) {
    std::deque<std::pair<Id32, std::uint32_t>> queue{{*index.start, 0}};
    visited.insert(*index.start);
    auto enqueue = [&](const std::unordered_map<Id32, std::vector<Id32>>& table, Id32 item, std::uint32_t hops) {
      for (Id32 next : sorted_neighbours(index, table, item)) {
        // Marked when queued rather than when taken out, so an item reachable over several links
        // is queued once, with the hops of the first link that found it.
        if (visited.insert(next).second) queue.emplace_back(next, hops + 1);
      }
    };
    while (!queue.empty()) {
      // Everything primary links reach from this pass comes before what needs a backup link.
      std::vector<std::pair<Id32, std::uint32_t>> pass;
      while (!queue.empty()) {
        auto [item, hops] = queue.front();
        queue.pop_front();
        // A label is left out of the visits but still joins the pass and relays its links, costing
        // a hop: a device behind a label next to the start has 2 hops.
        if (index.item(item).kind != MapItemKind::Label) visits.push_back({item, hops});
        pass.emplace_back(item, hops);
        enqueue(index.primary, item, hops);
      }
      // These items seed the next pass. If start S has primary neighbour A and backup neighbour B,
      // and A has primary neighbour C, the visits are S, A, C, B with hops 0, 1, 2, 1, so hops
      // need not ascend.
      for (auto [item, hops] : pass) enqueue(index.backup, item, hops);
    }
  }

  // An index from index_map lacks a start only when it holds no non-label item, and then nothing
  // is measured from this origin.
  double px = 0;
  double py = 0;
  if (index.start) {
    px = index.item(*index.start).x;
    py = index.item(*index.start).y;
  }
  std::vector<std::pair<double, Id32>> unreached;
  for (const MapItem& item : index.items) {
    if (item.kind == MapItemKind::Label || visited.contains(item.id)) continue;
    double dx = item.x - px;
    double dy = item.y - py;
    // The squared distance sorts the same as the distance, so no root is taken.
    unreached.emplace_back(dx * dx + dy * dy, item.id);
  }
  std::stable_sort(unreached.begin(), unreached.end(), [](const auto& a, const auto& b) {
    if (a.first < b.first) return true;
    if (a.first > b.first) return false;
    return a.second < b.second;
  });
  for (const auto& [distance, item] : unreached) visits.push_back({item, std::nullopt});
  return visits;
}

// One map on the walk's stack of entered maps.
struct Frame {
  Id32 map_id = 0;
  const MapIndex* index = nullptr;
  std::vector<Visit> visits;
  std::size_t next = 0;
  std::optional<Door> door;
};

}  // namespace

void walk(Id32 map_id, const IndexTable& indexes, const groups::GroupTree& tree,
          std::unordered_set<Id32>& visited_maps, std::vector<WalkEntry>& entries,
          std::unordered_set<Id32>& seen_devices, std::optional<Door> door) {
  std::vector<Frame> stack;
  auto enter = [&](Id32 id, std::optional<Door> via) {
    auto found = indexes.find(id);
    // A submap id without an index adds no frame, and the walk goes on with the next item.
    if (found == indexes.end()) return;
    stack.push_back({id, &found->second, visit_list(found->second), 0, via});
  };
  enter(map_id, door);
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.visits.size()) {
      stack.pop_back();
      continue;
    }
    // Advanced before a submap can be entered, so this map resumes after the door once the
    // submap's frame is popped.
    const Visit& visit = frame.visits[frame.next++];
    // The outermost door wins. If item 7 at 2 hops leads to a map whose own door leads further,
    // devices of both inner maps carry item 7 and 2 hops.
    Door effective = frame.door ? *frame.door : Door{visit.item_id, visit.hops};
    const MapItem& item = frame.index->item(visit.item_id);
    if (item.kind == MapItemKind::Device && item.device_id) {
      if (seen_devices.insert(*item.device_id).second) {
        entries.push_back({effective.item_id, *item.device_id, effective.hops});
      }
    } else if (item.kind == MapItemKind::Submap && item.submap_id) {
      Id32 submap = *item.submap_id;
      // The submap's entries follow at this place, before the map's next item.
      if (groups::enters_group(tree, frame.map_id, submap) && visited_maps.insert(submap).second) {
        // Pushing may move the stack's frames, so `frame` must not be used after this call;
        // `effective` is a copy for that reason.
        enter(submap, effective);
      }
    }
  }
}

float phase_offset(Id32 map_id) { return static_cast<float>(pelmo_core::splitmix_fraction(map_id)); }

MapOrder order_map(Id32 map_id, const IndexTable& indexes, const groups::GroupTree& tree, PhaseTable& phases) {
  // The map itself counts as visited from the outset, so a door leading back to it is not
  // followed.
  std::unordered_set<Id32> visited_maps{map_id};
  std::unordered_set<Id32> seen_devices;
  std::vector<WalkEntry> entries;
  walk(map_id, indexes, tree, visited_maps, entries, seen_devices, std::nullopt);

  MapOrder order{map_id, {}};
  order.rows.reserve(entries.size());
  float n = static_cast<float>(std::max<std::size_t>(entries.size(), 1));
  float offset = phase_offset(map_id);
  for (std::size_t r = 0; r < entries.size(); ++r) {
    const WalkEntry& entry = entries[r];
    float phase = 0;
    if (auto known = phases.by_device.find(entry.device_id); known != phases.by_device.end()) {
      // The row still takes up its rank, so the even slot it would have had in this map stays
      // unfilled.
      phase = known->second;
    } else {
      // With 4 rows and an offset of 0.6, ranks 0 to 3 get about 0.6, 0.85, 0.1 and 0.35.
      phase = std::fmod(static_cast<float>(r) / n + offset, 1.0F);
      phases.by_device.emplace(entry.device_id, phase);
      phases.pairs.emplace_back(entry.device_id, phase);
    }
    order.rows.push_back({entry.item_id, entry.device_id, static_cast<std::uint32_t>(r), phase, entry.hops});
  }
  return order;
}

SweepOrders compute_orders(const std::vector<Map>& maps, const std::vector<MapItem>& items,
                           const std::vector<Link>& links) {
  // Each map indexes only its own rows, so the whole computation stays linear.
  std::unordered_map<Id32, std::vector<MapItem>> items_by_map;
  for (const MapItem& item : items) items_by_map[item.map_id].push_back(item);
  std::unordered_map<Id32, std::vector<Link>> links_by_map;
  for (const Link& link : links) links_by_map[link.map_id].push_back(link);

  IndexTable indexes;
  for (const Map& map : maps) {
    // A map without rows gets empty lists from the lookups and still has an index.
    indexes.emplace(map.id, index_map(map, items_by_map[map.id], links_by_map[map.id]));
  }
  groups::GroupTree tree = groups::group_tree(maps, items);

  SweepOrders result;
  PhaseTable phases;
  result.orders.reserve(maps.size());
  // Runs only after all maps are indexed, since a walk may enter a submap listed later.
  for (const Map& map : maps) result.orders.push_back(order_map(map.id, indexes, tree, phases));
  result.phases = std::move(phases.pairs);
  return result;
}

pelmo_core::store::StoreResult<SweepOrders> sweep_orders(pelmo_core::store::Connection& connection) {
  auto maps = pelmo_core::store::list_maps(connection);
  if (!maps) return std::unexpected(maps.error());
  auto items = pelmo_core::store::list_all_map_items(connection);
  if (!items) return std::unexpected(items.error());
  auto links = pelmo_core::store::list_all_links(connection);
  if (!links) return std::unexpected(links.error());
  return compute_orders(*maps, *items, *links);
}

}  // namespace pelmod::order
