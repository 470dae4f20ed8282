#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "settings/settings.h"
#include "store/map_item_limits.h"
#include "store/records.h"

namespace pelmo_core::store {

// What the API reads from request bodies and the store writes: plain records,
// filled by the API's JSON binder. A member a body leaves out keeps the value
// given here, so these are the bodies' defaults.

struct DeviceInput {
  std::string name;
  std::string address;  // as typed; the store trims and parses it
  settings::PingSettings ping{true, 1000, 2000, 3, 2};
  settings::SnmpSettings snmp = settings::SnmpSettings::defaults();
  std::vector<std::string> tags;
  std::string notes;
  std::optional<Id32> parent_id;
  std::optional<double> map_x;
  std::optional<double> map_y;
  std::optional<std::string> source_id;
  // Absent: not paused on insert, the stored value kept on update.
  std::optional<bool> paused;
};

struct MapInput {
  std::string name;
  std::int32_t sort_order = 0;
  std::optional<std::string> source_id;  // written on insert only
  std::optional<Id32> start_item_id;
  bool locked = true;
  // Absent: false on insert, the stored value kept on update.
  std::optional<bool> paused;
};

// A new map item; its values are written unchanged (the reader clamps font_px and lines).
struct MapItemInput {
  MapItemKind kind = MapItemKind::Label;
  std::optional<Id32> device_id;
  std::optional<Id32> submap_id;
  std::string label;
  double x = 0;
  double y = 0;
  std::uint8_t font_px = kFontPxDefault;
  std::uint8_t lines = 2;
  std::string color;
  std::optional<std::string> source_id;
};

// A restyle of a map item: each absent field leaves the item's value as it is.
struct MapItemStyle {
  std::optional<std::string> label;
  std::optional<std::uint8_t> font_px;
  std::optional<std::string> color;
};

struct LinkInput {
  Id32 from_item_id = 0;
  Id32 to_item_id = 0;
  std::string kind;
  bool backup = false;
  std::int64_t speed_bps = 0;  // bits per second
  std::optional<std::string> source_id;
};

}  // namespace pelmo_core::store
