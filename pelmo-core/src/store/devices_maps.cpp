#include "store/devices_maps.h"

#include <fmt/core.h>

#include "store/query.h"
#include "store/readers.h"

namespace pelmo_core::store {

StoreResult<std::vector<Map>> list_maps(Connection& connection) {
  return query_list(connection, fmt::format("SELECT {} FROM maps ORDER BY sort_order, name", kMapColumns), read_map);
}

StoreResult<std::optional<Map>> get_map(Connection& connection, Id32 id) {
  return query_first(connection, fmt::format("SELECT {} FROM maps WHERE id = ?1", kMapColumns), read_map, id);
}

StoreResult<Map> insert_map(Connection& connection, const MapInput& input) {
  const bool paused = input.paused.value_or(false);
  auto id = insert_row(connection,
                       "INSERT INTO maps (name, sort_order, source_id, start_item_id, locked, paused) VALUES (?1, ?2, "
                       "?3, ?4, ?5, ?6)",
                       input.name, input.sort_order, input.source_id, input.start_item_id, input.locked, paused);
  if (!id) return std::unexpected(id.error());
  Map map;
  map.id = static_cast<Id32>(*id);
  map.name = input.name;
  map.sort_order = input.sort_order;
  map.source_id = input.source_id;
  map.start_item_id = input.start_item_id;
  map.locked = input.locked;
  map.paused = paused;
  return map;
}

StoreResult<bool> update_map(Connection& connection, Id32 id, const MapInput& input) {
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
  for (const char* sql : {"DELETE FROM links WHERE map_id = ?1", "DELETE FROM map_items WHERE map_id = ?1",
                          "UPDATE map_items SET submap_id = NULL WHERE submap_id = ?1"}) {
    if (auto done = execute(connection, sql, id); !done) return std::unexpected(done.error());
  }
  auto deleted = execute(connection, "DELETE FROM maps WHERE id = ?1", id);
  if (!deleted) return std::unexpected(deleted.error());
  if (auto committed = transaction->commit(); !committed) return std::unexpected(committed.error());
  return *deleted > 0;
}

}  // namespace pelmo_core::store
