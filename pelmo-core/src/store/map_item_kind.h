#pragma once

#include <string_view>

#include "store/records.h"

namespace pelmo_core::store {

// "device", "submap" or "label", as stored.
std::string_view to_string(MapItemKind kind);

// Exactly "device" or "submap" (letter case counts); every other text is a label.
MapItemKind map_item_kind_from(std::string_view text);

}  // namespace pelmo_core::store
