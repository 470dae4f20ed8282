#pragma once

#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "store/records.h"

// Maps linked by group doors: a submap item with a submap_id leads from the map
// that holds it to its submap. A door that leads one level deeper in the door tree
// enters a group; doors up to a region or across to a neighbour do not. Every
// function here is a pure function of the store's maps (in list order) and items
// (by map, then id); none changes its inputs.
namespace pelmod::groups {

using pelmo_core::store::Id32;
using pelmo_core::store::Map;
using pelmo_core::store::MapItem;

// Maps whose sort_order is below this are regions: always roots of the door tree.
inline constexpr std::int32_t kFirstGroupSortOrder = 1000;

// The level of every known map in the door tree; 0 marks a root.
using GroupTree = std::unordered_map<Id32, std::uint32_t>;

// The door tree's levels: regions and maps that no door enters are roots, the
// others take one level more than the first map whose doors reach them breadth
// first; cycles that nothing else enters get their first map in list order as root.
GroupTree group_tree(const std::vector<Map>& maps, const std::vector<MapItem>& items);

// True when a door from `holder` to `target` enters a group: both have a level and
// the target's is greater.
bool enters_group(const GroupTree& tree, Id32 holder, Id32 target);

// The maps that are effectively paused: their own flag, or every map that holds
// them as a group is effectively paused.
std::unordered_set<Id32> paused_maps(const std::vector<Map>& maps, const std::vector<MapItem>& items);

// The devices that have at least one device item and whose every item lies on an
// effectively paused map (an item on an unknown map counts as unpaused).
std::unordered_set<Id32> devices_paused_by_maps(const std::vector<Map>& maps,
                                                const std::vector<MapItem>& items);

// (map id, distance) pairs, nearest first: the maps that show the device (distance
// 0, in item order, known or not), then the maps that hold those as groups, and so
// on. Each map once, at its smallest distance. Empty when no item shows the device.
std::vector<std::pair<Id32, std::uint32_t>> device_map_chain(Id32 device_id, const std::vector<Map>& maps,
                                                             const std::vector<MapItem>& items);

}  // namespace pelmod::groups
