/*
 * Derives levels for maps from the doors between them, then uses those levels to tell which doors
 * enter a group. Pause state and device chains both start from the same inverted table, target to
 * holders, built from doors that go strictly deeper. That strictness makes the table free of
 * cycles even when the doors themselves form loops. Nothing is cached: each call computes the
 * levels anew from the maps and items it gets.
 */
#include "groups/groups.h"

#include <deque>

namespace pelmod::groups {
namespace {

using pelmo_core::store::MapItemKind;

bool is_door(const MapItem& item) { return item.kind == MapItemKind::Submap && item.submap_id.has_value(); }

// Target map to the maps that hold it as a group, one entry per door.
using ParentTable = std::unordered_map<Id32, std::vector<Id32>>;

ParentTable group_parents(const GroupTree& tree, const std::vector<MapItem>& items) {
  ParentTable parents;
  for (const MapItem& item : items) {
    // A door back up is dropped here: if A at level 0 leads to B at 1 and B leads back to A, only
    // A is recorded as a holder of B.
    if (is_door(item) && enters_group(tree, item.map_id, *item.submap_id)) {
      parents[*item.submap_id].push_back(item.map_id);
    }
  }
  return parents;
}

}  // namespace

GroupTree group_tree(const std::vector<Map>& maps, const std::vector<MapItem>& items) {
  std::unordered_map<Id32, std::vector<Id32>> doors;
  std::unordered_set<Id32> entered;
  for (const MapItem& item : items) {
    if (!is_door(item)) continue;
    doors[item.map_id].push_back(*item.submap_id);
    entered.insert(*item.submap_id);
  }
  std::unordered_set<Id32> known;
  // Doors may name maps that are not in the list; this set keeps those from getting a level.
  for (const Map& map : maps) known.insert(map.id);

  GroupTree tree;
  std::deque<Id32> queue;
  for (const Map& map : maps) {
    // A map whose only door is its own counts as entered, so it is not a root here and gets its
    // level in the cycle step below.
    if (map.sort_order < kFirstGroupSortOrder || !entered.contains(map.id)) {
      // All roots are queued before the walk starts, so a map reachable from several of them gets
      // the shortest distance.
      if (tree.emplace(map.id, 0).second) queue.push_back(map.id);
    }
  }
  auto it = maps.begin();
  for (;;) {
    while (!queue.empty()) {
      Id32 holder = queue.front();
      queue.pop_front();
      std::uint32_t level = tree.at(holder);
      auto found = doors.find(holder);
      if (found == doors.end()) continue;
      for (Id32 target : found->second) {
        // The first level given stands. With region A leading to B, B to C and C back to B, the
        // levels are 0, 1 and 2, and the door from C changes nothing.
        if (known.contains(target) && tree.emplace(target, level + 1).second) queue.push_back(target);
      }
    }
    // A cycle of group maps that nothing else enters: its first map becomes a root.
    while (it != maps.end() && tree.contains(it->id)) ++it;
    if (it == maps.end()) break;
    tree.emplace(it->id, 0);
    // The walk resumes from the new root, so the rest of its cycle gets levels before another root
    // is chosen. The iterator need not go back, since maps never leave the tree.
    queue.push_back(it->id);
  }
  return tree;
}

bool enters_group(const GroupTree& tree, Id32 holder, Id32 target) {
  auto from = tree.find(holder);
  auto to = tree.find(target);
  return from != tree.end() && to != tree.end() && to->second > from->second;
}

std::unordered_set<Id32> paused_maps(const std::vector<Map>& maps, const std::vector<MapItem>& items) {
  std::unordered_set<Id32> paused;
  for (const Map& map : maps) {
    if (map.paused) paused.insert(map.id);
  }
  ParentTable parents = group_parents(group_tree(maps, items), items);
  // Parents have strictly lower levels, so the passes end after at most the tree's depth.
  for (bool added = true; added;) {
    added = false;
    for (const auto& [map, holders] : parents) {
      if (paused.contains(map)) continue;
      // Each entry has at least one holder, so starting from true cannot pause a map that no group
      // door enters.
      bool all_paused = true;
      for (Id32 holder : holders) all_paused = all_paused && paused.contains(holder);
      if (all_paused) {
        paused.insert(map);
        added = true;
      }
    }
  }
  return paused;
}

std::unordered_set<Id32> devices_paused_by_maps(const std::vector<Map>& maps,
                                                const std::vector<MapItem>& items) {
  std::unordered_set<Id32> result;
  std::unordered_set<Id32> paused = paused_maps(maps, items);
  if (paused.empty()) return result;
  // Device id to whether some map that shows it is not paused.
  std::unordered_map<Id32, bool> shown_unpaused;
  for (const MapItem& item : items) {
    if (item.kind != MapItemKind::Device || !item.device_id) continue;
    // A new entry starts as false, and one unpaused map turns it true for good: a device on paused
    // map 1 and unpaused map 2 is not reported.
    shown_unpaused[*item.device_id] |= !paused.contains(item.map_id);
  }
  for (const auto& [device, unpaused] : shown_unpaused) {
    if (!unpaused) result.insert(device);
  }
  return result;
}

std::vector<std::pair<Id32, std::uint32_t>> device_map_chain(Id32 device_id, const std::vector<Map>& maps,
                                                             const std::vector<MapItem>& items) {
  ParentTable parents = group_parents(group_tree(maps, items), items);
  std::deque<std::pair<Id32, std::uint32_t>> queue;
  for (const MapItem& item : items) {
    if (item.kind == MapItemKind::Device && item.device_id == device_id) queue.emplace_back(item.map_id, 0);
  }
  std::vector<std::pair<Id32, std::uint32_t>> chain;
  std::unordered_set<Id32> met;
  while (!queue.empty()) {
    auto [map, distance] = queue.front();
    queue.pop_front();
    // The queue is in order of distance, so the first meeting is the nearest one; later copies,
    // such as those from two doors of one holder, are dropped here.
    if (!met.insert(map).second) continue;
    chain.emplace_back(map, distance);
    auto found = parents.find(map);
    if (found == parents.end()) continue;
    for (Id32 parent : found->second) queue.emplace_back(parent, distance + 1);
  }
  return chain;
}

}  // namespace pelmod::groups
