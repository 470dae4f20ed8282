#pragma once

#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "store/records.h"

namespace pelmod::order {

using pelmo_core::store::Id32;
using pelmo_core::store::Link;
using pelmo_core::store::Map;
using pelmo_core::store::MapItem;

// One map's items and links as the sweep walks them.
struct MapIndex {
  std::vector<MapItem> items;                 // the map's items in store order, all kinds
  std::unordered_map<Id32, std::size_t> at;   // item id to its place in `items`
  std::optional<Id32> start;                  // the start item, when the map has one
  // Item id to the items at the other end of its usable links, one entry per link,
  // in link order; links have no direction.
  std::unordered_map<Id32, std::vector<Id32>> primary;
  std::unordered_map<Id32, std::vector<Id32>> backup;

  // `id` must be an item of this index.
  const MapItem& item(Id32 id) const { return items[at.at(id)]; }
};

// The index of `map` from the items and links of any maps (store order); items
// and links of other maps, and links with an end that is not an item of the map,
// are left out. The start item is the map's start_item_id when it names one of
// its items (a label too), else the non-label item with the most link ends, then
// a device item before a group door, then the smallest x + y, then the highest id.
MapIndex index_map(const Map& map, std::span<const MapItem> items, std::span<const Link> links);

// The neighbour order: ascending x, then ascending y, then ascending id; a NaN
// coordinate falls back to the ids at once. Both ids must be items of `index`.
bool neighbour_before(const MapIndex& index, Id32 a, Id32 b);

}  // namespace pelmod::order
