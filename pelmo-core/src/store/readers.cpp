#include "store/readers.h"

#include <algorithm>

#include "store/columns.h"
#include "store/map_item_kind.h"
#include "store/map_item_limits.h"
#include "store/tags.h"

namespace pelmo_core::store {

std::uint8_t clamp_font_px(std::int64_t value) {
  return static_cast<std::uint8_t>(std::clamp<std::int64_t>(value, kFontPxMin, kFontPxMax));
}

std::uint8_t clamp_lines(std::int64_t value) {
  return static_cast<std::uint8_t>(std::clamp<std::int64_t>(value, kLinesMin, kLinesMax));
}

StoreResult<Device> read_device(const Row& row) {
  Columns c(row);
  const std::string address = c.text(2);
  const std::string ping = c.text(3);
  const std::string snmp = c.text(4);
  const std::string tags = c.text(5);
  Device device;
  device.id = c.id32(0);
  device.name = c.text(1);
  if (!c.ok()) return std::unexpected(c.error());
  auto ip = net::parse_ip(address);
  if (!ip) return std::unexpected(StoreError::address(address));
  device.address = *ip;
  auto ping_settings = settings::PingSettings::from_json(ping);
  if (!ping_settings) return std::unexpected(StoreError::json(ping_settings.error()));
  device.ping = *ping_settings;
  auto snmp_settings = settings::SnmpSettings::from_json(snmp);
  if (!snmp_settings) return std::unexpected(StoreError::json(snmp_settings.error()));
  device.snmp = std::move(*snmp_settings);
  auto tag_list = tags_from_json(tags);
  if (!tag_list) return std::unexpected(StoreError::json(tag_list.error()));
  device.tags = std::move(*tag_list);
  device.notes = c.text(6);
  device.parent_id = c.opt_id32(7);
  device.map_x = c.opt_real(8);
  device.map_y = c.opt_real(9);
  device.source_id = c.opt_text(10);
  device.paused = c.flag(11);
  return c.finish(std::move(device));
}

}  // namespace pelmo_core::store
