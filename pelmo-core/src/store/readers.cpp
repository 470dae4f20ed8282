#include "store/readers.h"

#include <algorithm>

#include "store/columns.h"
#include "store/map_item_kind.h"
#include "store/tags.h"

namespace pelmo_core::store {

std::uint8_t clamp_font_px(std::int64_t value) { return static_cast<std::uint8_t>(std::clamp<std::int64_t>(value, 6, 40)); }

std::uint8_t clamp_lines(std::int64_t value) { return static_cast<std::uint8_t>(std::clamp<std::int64_t>(value, 1, 9)); }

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

StoreResult<Map> read_map(const Row& row) {
  Columns c(row);
  Map map;
  map.id = c.id32(0);
  map.name = c.text(1);
  map.sort_order = c.int32(2);
  map.source_id = c.opt_text(3);
  map.start_item_id = c.opt_id32(4);
  map.locked = c.flag(5);
  map.paused = c.flag(6);
  return c.finish(std::move(map));
}

StoreResult<MapItem> read_map_item(const Row& row) {
  Columns c(row);
  MapItem item;
  item.id = c.id32(0);
  item.map_id = c.id32(1);
  item.kind = map_item_kind_from(c.text(2));
  item.device_id = c.opt_id32(3);
  item.submap_id = c.opt_id32(4);
  item.label = c.text(5);
  item.x = c.real(6);
  item.y = c.real(7);
  item.source_id = c.opt_text(8);
  item.font_px = clamp_font_px(c.int64(9));
  item.lines = clamp_lines(c.int64(10));
  item.color = c.text(11);
  return c.finish(std::move(item));
}

StoreResult<Link> read_link(const Row& row) {
  Columns c(row);
  Link link;
  link.id = c.id32(0);
  link.map_id = c.id32(1);
  link.from_item_id = c.id32(2);
  link.to_item_id = c.id32(3);
  link.kind = c.text(4);
  link.speed_bps = c.int64(5);
  link.source_id = c.opt_text(6);
  link.backup = c.flag(7);
  return c.finish(std::move(link));
}

StoreResult<Event> read_event(const Row& row) {
  Columns c(row);
  Event event;
  event.id = c.int64(0);
  event.device_id = c.id32(1);
  event.started_at = c.int64(2);
  event.ended_at = c.opt_int64(3);
  event.acknowledged = c.flag(4);
  event.acked_at = c.opt_int64(5);
  event.ack_note = c.text(6);
  return c.finish(std::move(event));
}

namespace auth {

StoreResult<User> read_user(const Row& row) {
  Columns c(row);
  User user;
  user.id = c.id32(0);
  user.username = c.text(1);
  user.role = c.text(2);
  user.has_password = c.flag(3);
  user.disabled = c.flag(4);
  user.created_at = c.int64(5);
  user.last_login_at = c.opt_int64(6);
  return c.finish(std::move(user));
}

StoreResult<Session> read_session(const Row& row) {
  Columns c(row);
  Session session;
  session.id = c.int64(0);
  session.user_id = c.id32(1);
  session.created_at = c.int64(2);
  session.expires_at = c.int64(3);
  session.last_seen_at = c.int64(4);
  session.client = c.text(5);
  return c.finish(std::move(session));
}

StoreResult<ApiToken> read_api_token(const Row& row) {
  Columns c(row);
  ApiToken token;
  token.id = c.int64(0);
  token.user_id = c.id32(1);
  token.username = c.text(2);
  token.name = c.text(3);
  token.prefix = c.text(4);
  token.created_at = c.int64(5);
  token.created_by = c.text(6);
  token.last_used_at = c.opt_int64(7);
  token.revoked_at = c.opt_int64(8);
  return c.finish(std::move(token));
}

StoreResult<DeviceCredential> read_device_credential(const Row& row) {
  Columns c(row);
  DeviceCredential credential;
  credential.id = c.int64(0);
  credential.scope_kind = c.text(1);
  credential.scope_id = c.id32(2);
  credential.kind = c.text(3);
  credential.access = c.text(4);
  credential.username = c.text(5);
  credential.secret_enc = c.bytes(6);
  credential.created_at = c.int64(7);
  credential.updated_at = c.int64(8);
  credential.updated_by = c.text(9);
  return c.finish(std::move(credential));
}

StoreResult<AuditEntry> read_audit_entry(const Row& row) {
  Columns c(row);
  AuditEntry entry;
  entry.id = c.int64(0);
  entry.at = c.int64(1);
  entry.actor = c.text(2);
  entry.actor_id = c.opt_id32(3);
  entry.action = c.text(4);
  entry.target = c.text(5);
  entry.detail = c.text(6);
  entry.ip = c.text(7);
  return c.finish(std::move(entry));
}

}  // namespace auth

}  // namespace pelmo_core::store
