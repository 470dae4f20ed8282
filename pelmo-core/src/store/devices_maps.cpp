/*
 * Stores, reads and deletes devices and maps. Both device writes first pass through device_texts,
 * which parses the address and renders the settings as text, so an address that does not parse
 * stops the call before any SQL runs. Inserts build the returned record from the input, while
 * update_device reads the row back. An absent paused value means not paused on insert and
 * unchanged on update. Deletes clean up dependent rows in the same transaction as the main row.
 */
#include "store/devices_maps.h"

#include <fmt/core.h>

#include "base/ip.h"
#include "base/unix_time.h"
#include "store/query.h"
#include "store/readers.h"
#include "store/tags.h"
#include "base/text.h"

namespace pelmo_core::store {

namespace {

// What a device row holds besides the input's own values.
struct DeviceTexts {
  net::IpAddr address;
  std::string address_text;  // canonical
  std::string ping_json;
  std::string snmp_json;
  std::string tags_json;
};

StoreResult<DeviceTexts> device_texts(const DeviceInput& input) {
  // The encoding is checked before trim and parse_ip see the text. Both errors carry the address
  // as it was given, not the trimmed form.
  if (!text::is_utf8(input.address)) return std::unexpected(StoreError::address(input.address));
  auto address = net::parse_ip(text::trim(input.address));
  if (!address) return std::unexpected(StoreError::address(input.address));
  // The stored text is written from the parsed address rather than copied from the input, so the
  // row and the record agree.
  return DeviceTexts{*address, net::to_string(*address), input.ping.to_json(), input.snmp.to_json(),
                     tags_to_json(input.tags)};
}

}  // namespace

StoreResult<std::vector<Device>> list_devices(Connection& connection) {
  // DeviceRows::read_all uses the same column list and order but reuses unchanged records; this
  // one parses every row on each call. A change to one query belongs in the other as well.
  return query_list(connection, fmt::format("SELECT {} FROM devices ORDER BY id", kDeviceColumns), read_device);
}

StoreResult<std::optional<Device>> get_device(Connection& connection, Id32 id) {
  return query_first(connection, fmt::format("SELECT {} FROM devices WHERE id = ?1", kDeviceColumns), read_device, id);
}

StoreResult<bool> has_device(Connection& connection, Id32 id) {
  // Counting avoids parsing the row, so a device whose columns would fail read_device still counts
  // as present.
  auto count = query_count(connection, "SELECT COUNT(*) FROM devices WHERE id = ?1", id);
  if (!count) return std::unexpected(count.error());
  return *count > 0;
}

StoreResult<Device> insert_device(Connection& connection, const DeviceInput& input) {
  auto texts = device_texts(input);
  if (!texts) return std::unexpected(texts.error());
  // Goes into the row only; the record built below does not receive it.
  const Time created_at = unix_now();
  const bool paused = input.paused.value_or(false);
  auto id = insert_row32(connection,
                       "INSERT INTO devices (name, address, ping_json, snmp_json, tags_json, notes, parent_id, map_x, "
                       "map_y, created_at, source_id, paused)\n"
                       "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
                       input.name, texts->address_text, texts->ping_json, texts->snmp_json, texts->tags_json,
                       input.notes, input.parent_id, input.map_x, input.map_y, created_at, input.source_id, paused);
  if (!id) return std::unexpected(id.error());
  // Filled from the input without a second query. A new column therefore has to be added to the
  // SQL, to the bound values and here, or the returned record will differ from the stored row.
  Device device;
  device.id = *id;
  device.name = input.name;
  device.address = texts->address;
  device.ping = input.ping;
  device.snmp = input.snmp;
  device.tags = input.tags;
  device.notes = input.notes;
  device.parent_id = input.parent_id;
  device.map_x = input.map_x;
  device.map_y = input.map_y;
  device.source_id = input.source_id;
  device.paused = paused;
  return device;
}

StoreResult<std::optional<Device>> update_device(Connection& connection, Id32 id, const DeviceInput& input) {
  auto texts = device_texts(input);
  if (!texts) return std::unexpected(texts.error());
  // Values bind by position: the id is ?10, and source_id and paused follow as ?11 and ?12
  // although the SET list uses them earlier. An absent source_id or paused keeps the stored value,
  // so this call cannot clear source_id. The other columns take the input's value as it is.
  auto changed = execute(connection,
                         "UPDATE devices SET name = ?1, address = ?2, ping_json = ?3, snmp_json = ?4, tags_json = ?5,\n"
                         "             notes = ?6, parent_id = ?7, map_x = ?8, map_y = ?9, source_id = COALESCE(?11, "
                         "source_id),\n"
                         "             paused = COALESCE(?12, paused) WHERE id = ?10",
                         input.name, texts->address_text, texts->ping_json, texts->snmp_json, texts->tags_json,
                         input.notes, input.parent_id, input.map_x, input.map_y, id, input.source_id, input.paused);
  if (!changed) return std::unexpected(changed.error());
  // SQLite counts a matched row as changed even when its values stay the same, so 0 means that
  // there is no such device.
  if (*changed == 0) return std::nullopt;
  // The input may lack source_id or paused, so the kept values have to come from the row.
  return get_device(connection, id);
}

StoreResult<bool> set_device_paused(Connection& connection, Id32 id, bool paused) {
  // Touches one column, leaving the rest of the row as it was, whereas update_device rewrites the
  // settings from a full input.
  return any_changed(execute(connection, "UPDATE devices SET paused = ?1 WHERE id = ?2", paused, id));
}

StoreResult<bool> delete_device(Connection& connection, Id32 id) {
  // One transaction holds the device row and its cleanup, so no error return below reaches commit
  // with part of the work done.
  auto transaction = Transaction::begin(connection);
  if (!transaction) return std::unexpected(transaction.error());
  auto deleted = execute(connection, "DELETE FROM devices WHERE id = ?1", id);
  if (!deleted) return std::unexpected(deleted.error());
  // The order matters: links are found through the device's map items, so deleting the items first
  // would leave the links behind. The scope_kind test spares credentials of another kind of scope
  // that happens to have the same id number.
  for (const char* sql : {"DELETE FROM links WHERE from_item_id IN (SELECT id FROM map_items WHERE device_id = ?1) OR "
                          "to_item_id IN (SELECT id FROM map_items WHERE device_id = ?1)",
                          "DELETE FROM map_items WHERE device_id = ?1",
                          "DELETE FROM device_credentials WHERE scope_kind = 'device' AND scope_id = ?1"}) {
    if (auto done = execute(connection, sql, id); !done) return std::unexpected(done.error());
  }
  // Nothing reports the state of a device that is gone, so its outage would stay open for good.
  if (auto ended = execute(connection, "UPDATE events SET ended_at = ?2 WHERE device_id = ?1 AND ended_at IS NULL", id,
                           unix_now());
      !ended) {
    return std::unexpected(ended.error());
  }
  if (auto committed = transaction->commit(); !committed) return std::unexpected(committed.error());
  // Judged by the device row alone: for an unknown id the cleanup still runs and is committed, and
  // the answer is false.
  return *deleted > 0;
}

StoreResult<std::vector<Map>> list_maps(Connection& connection) {
  // Maps with equal sort_order come in name order.
  return query_list(connection, fmt::format("SELECT {} FROM maps ORDER BY sort_order, name", kMapColumns), read_map);
}

StoreResult<std::optional<Map>> get_map(Connection& connection, Id32 id) {
  return query_first(connection, fmt::format("SELECT {} FROM maps WHERE id = ?1", kMapColumns), read_map, id);
}

StoreResult<Map> insert_map(Connection& connection, const MapInput& input) {
  const bool paused = input.paused.value_or(false);
  auto id = insert_row32(connection,
                       "INSERT INTO maps (name, sort_order, source_id, start_item_id, locked, paused) VALUES (?1, ?2, "
                       "?3, ?4, ?5, ?6)",
                       input.name, input.sort_order, input.source_id, input.start_item_id, input.locked, paused);
  if (!id) return std::unexpected(id.error());
  // Built from the input as in insert_device, so a new column needs its line here too.
  Map map;
  map.id = *id;
  map.name = input.name;
  map.sort_order = input.sort_order;
  map.source_id = input.source_id;
  map.start_item_id = input.start_item_id;
  map.locked = input.locked;
  map.paused = paused;
  return map;
}

StoreResult<bool> update_map(Connection& connection, Id32 id, const MapInput& input) {
  // source_id is not in the SET list, so a map keeps the one it was inserted with, whatever the
  // input says. An absent paused keeps the stored flag, but locked and start_item_id are
  // overwritten.
  return any_changed(execute(connection,
                             "UPDATE maps SET name = ?1, sort_order = ?2, start_item_id = ?3, locked = ?4, paused = "
                             "COALESCE(?6, paused) WHERE id = ?5",
                             input.name, input.sort_order, input.start_item_id, input.locked, id, input.paused));
}

StoreResult<bool> set_map_paused(Connection& connection, Id32 id, bool paused) {
  return any_changed(execute(connection, "UPDATE maps SET paused = ?1 WHERE id = ?2", paused, id));
}

StoreResult<bool> delete_map(Connection& connection, Id32 id) {
  auto transaction = Transaction::begin(connection);
  if (!transaction) return std::unexpected(transaction.error());
  // Links and items on this map go, while items on other maps that open it as a submap stay and
  // lose only that reference. The devices shown on the map are not touched.
  for (const char* sql : {"DELETE FROM links WHERE map_id = ?1", "DELETE FROM map_items WHERE map_id = ?1",
                          "UPDATE map_items SET submap_id = NULL WHERE submap_id = ?1"}) {
    if (auto done = execute(connection, sql, id); !done) return std::unexpected(done.error());
  }
  auto deleted = execute(connection, "DELETE FROM maps WHERE id = ?1", id);
  if (!deleted) return std::unexpected(deleted.error());
  if (auto committed = transaction->commit(); !committed) return std::unexpected(committed.error());
  // The count comes from the maps row, not from the links or items removed before it, so an
  // unknown id answers false.
  return *deleted > 0;
}

}  // namespace pelmo_core::store
