/*
 * Maps each MapItemKind to its stored text and back; unrecognised text becomes Label, so reading
 * never fails.
 */
#include "store/map_item_kind.h"

#include <utility>

namespace pelmo_core::store {

std::string_view to_string(MapItemKind kind) {
  switch (kind) {
    case MapItemKind::Device: return "device";
    case MapItemKind::Submap: return "submap";
    case MapItemKind::Label: return "label";
  }
  // Reaching this with a value outside the enumerators is undefined behaviour.
  std::unreachable();
}

MapItemKind map_item_kind_from(std::string_view text) {
  if (text == "device") return MapItemKind::Device;
  if (text == "submap") return MapItemKind::Submap;
  return MapItemKind::Label;
}

}  // namespace pelmo_core::store
