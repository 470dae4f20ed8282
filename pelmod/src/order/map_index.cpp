/*
 * Turns one map's rows into lookup tables, picks the item its walk starts from, and defines the
 * order in which neighbours are visited. Items are indexed before links, because a link counts
 * only when both its ends are found in that index. Link ends are tallied while links are filed,
 * since the automatic choice of a start item compares those tallies.
 */
#include "order/map_index.h"

namespace pelmod::order {
namespace {

using pelmo_core::store::MapItemKind;

// Whether `item` replaces `candidate` as the automatic start item; `ends` counts
// link ends by item id.
bool replaces(const MapItem& item, const MapItem& candidate, const std::unordered_map<Id32, unsigned>& ends) {
  auto count = [&](Id32 id) {
    auto found = ends.find(id);
    return found == ends.end() ? 0U : found->second;
  };
  unsigned mine = count(item.id);
  unsigned theirs = count(candidate.id);
  if (mine != theirs) return mine > theirs;
  bool device = item.kind == MapItemKind::Device;
  bool candidate_device = candidate.kind == MapItemKind::Device;
  if (device != candidate_device) return device;
  // An equal sum, or one that compares unordered, replaces: later items win ties.
  return !(item.x + item.y > candidate.x + candidate.y);
}

}  // namespace

MapIndex index_map(const Map& map, std::span<const MapItem> items, std::span<const Link> links) {
  MapIndex index;
  for (const MapItem& item : items) {
    if (item.map_id != map.id) continue;
    // The position is taken before the push, so it names the slot the item is about to fill. A
    // repeated id keeps its first row.
    if (index.at.emplace(item.id, index.items.size()).second) index.items.push_back(item);
  }

  std::unordered_map<Id32, unsigned> ends;
  for (const Link& link : links) {
    if (link.map_id != map.id || !index.at.contains(link.from_item_id) || !index.at.contains(link.to_item_id)) {
      continue;
    }
    auto& table = link.backup ? index.backup : index.primary;
    table[link.from_item_id].push_back(link.to_item_id);
    table[link.to_item_id].push_back(link.from_item_id);
    // Primary and backup links weigh the same here, and parallel links between two items each
    // count.
    ++ends[link.from_item_id];
    ++ends[link.to_item_id];
  }

  if (map.start_item_id && index.at.contains(*map.start_item_id)) {
    index.start = map.start_item_id;
    return index;
  }
  const MapItem* candidate = nullptr;
  for (const MapItem& item : index.items) {
    if (item.kind == MapItemKind::Label) continue;
    // The pointer stays valid because `index.items` no longer grows at this point.
    if (candidate == nullptr || replaces(item, *candidate, ends)) candidate = &item;
  }
  if (candidate != nullptr) index.start = candidate->id;
  return index;
}

bool neighbour_before(const MapIndex& index, Id32 a, Id32 b) {
  const MapItem& first = index.item(a);
  const MapItem& second = index.item(b);
  if (first.x < second.x) return true;
  if (first.x > second.x) return false;
  if (first.x != second.x) return a < b;  // unordered: a NaN
  if (first.y < second.y) return true;
  if (first.y > second.y) return false;
  return a < b;
}

}  // namespace pelmod::order
