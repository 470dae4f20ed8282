/*
 * Stores map items and links, and restyles, moves or flags existing ones. Inserts return a record
 * assembled from the input and the new id instead of reading the row back, so a column added to an
 * INSERT must also be copied into the record below it. A restyle works differently: it reads the
 * item, edits that copy in memory and writes it back, which needs the store mutex held throughout
 * so that no other change falls in between.
 */
#include "store/items_links.h"

#include <algorithm>

#include <fmt/core.h>

#include "store/map_item_kind.h"
#include "store/query.h"
#include "store/readers.h"

namespace pelmo_core::store {

StoreResult<std::vector<MapItem>> list_map_items(Connection& connection, Id32 map_id) {
  return query_list(connection, fmt::format("SELECT {} FROM map_items WHERE map_id = ?1 ORDER BY id", kMapItemColumns),
                    read_map_item, map_id);
}

StoreResult<std::vector<MapItem>> list_all_map_items(Connection& connection) {
  // Sorting by map first keeps each map's items together, so a caller can group them in one pass.
  return query_list(connection, fmt::format("SELECT {} FROM map_items ORDER BY map_id, id", kMapItemColumns),
                    read_map_item);
}

StoreResult<std::optional<MapItem>> get_map_item(Connection& connection, Id32 id) {
  return query_first(connection, fmt::format("SELECT {} FROM map_items WHERE id = ?1", kMapItemColumns), read_map_item,
                     id);
}

// The returned values are the raw input, while later reads clamp: an item inserted with font_px 50
// comes back here as 50, but get_map_item then gives 40. The bound arguments follow the column
// list, where source_id comes before font_px, not the order of the input's fields.
StoreResult<MapItem> insert_map_item(Connection& connection, Id32 map_id, const MapItemInput& input) {
  auto id = insert_row32(connection,
                       "INSERT INTO map_items (map_id, kind, device_id, submap_id, label, x, y, source_id, font_px, "
                       "lines, color) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
                       map_id, to_string(input.kind), input.device_id, input.submap_id, input.label, input.x, input.y,
                       input.source_id, input.font_px, input.lines, input.color);
  if (!id) return std::unexpected(id.error());
  MapItem item;
  item.id = *id;
  item.map_id = map_id;
  item.kind = input.kind;
  item.device_id = input.device_id;
  item.submap_id = input.submap_id;
  item.label = input.label;
  item.x = input.x;
  item.y = input.y;
  item.source_id = input.source_id;
  item.font_px = input.font_px;
  item.lines = input.lines;
  item.color = input.color;
  return item;
}

std::uint8_t label_lines(std::string_view label) {
  // Counted in 64 bits, so a label with hundreds of line feeds is not wrapped to a small number
  // before clamp_lines caps it.
  const auto feeds = static_cast<std::int64_t>(std::ranges::count(label, '\n'));
  // "a\nb" has one feed plus trailing text and gives 2; "a\n" gives 1; an empty label counts 0,
  // which the clamp raises to 1.
  const bool text_after_last = !label.empty() && label.back() != '\n';
  return clamp_lines(feeds + (text_after_last ? 1 : 0));
}

StoreResult<std::optional<MapItem>> update_map_item_style(Connection& connection, Id32 id, const MapItemStyle& style) {
  auto found = get_map_item(connection, id);
  if (!found || !*found) return found;
  // A reference into found, so the edits below are what the final return hands back.
  MapItem& item = **found;
  if (style.label) {
    item.label = *style.label;
    // Device and submap items keep their stored lines when their label changes.
    if (item.kind == MapItemKind::Label) item.lines = label_lines(item.label);
  }
  if (style.font_px) item.font_px = clamp_font_px(*style.font_px);
  if (style.color) item.color = *style.color;
  // All four columns are written even if the style is empty, so a stored font_px or lines outside
  // the limits is replaced by the clamped value that was read.
  auto written = execute(connection, "UPDATE map_items SET label = ?1, font_px = ?2, color = ?3, lines = ?4 WHERE id = ?5",
                         item.label, item.font_px, item.color, item.lines, id);
  if (!written) return std::unexpected(written.error());
  return found;
}

StoreResult<bool> move_map_item(Connection& connection, Id32 id, double x, double y) {
  // Moving an item to where it already is still gives true, as SQLite counts matched rows, not
  // altered ones.
  return any_changed(execute(connection, "UPDATE map_items SET x = ?1, y = ?2 WHERE id = ?3", x, y, id));
}

StoreResult<std::vector<Link>> list_links(Connection& connection, Id32 map_id) {
  return query_list(connection, fmt::format("SELECT {} FROM links WHERE map_id = ?1 ORDER BY id", kLinkColumns),
                    read_link, map_id);
}

StoreResult<std::vector<Link>> list_all_links(Connection& connection) {
  return query_list(connection, fmt::format("SELECT {} FROM links ORDER BY map_id, id", kLinkColumns), read_link);
}

StoreResult<Link> insert_link(Connection& connection, Id32 map_id, const LinkInput& input) {
  auto id = insert_row32(connection,
                       "INSERT INTO links (map_id, from_item_id, to_item_id, kind, speed_bps, source_id, backup) VALUES "
                       "(?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                       map_id, input.from_item_id, input.to_item_id, input.kind, input.speed_bps, input.source_id,
                       input.backup);
  if (!id) return std::unexpected(id.error());
  Link link;
  link.id = *id;
  link.map_id = map_id;
  link.from_item_id = input.from_item_id;
  link.to_item_id = input.to_item_id;
  link.kind = input.kind;
  link.speed_bps = input.speed_bps;
  link.source_id = input.source_id;
  link.backup = input.backup;
  return link;
}

StoreResult<bool> set_link_backup(Connection& connection, Id32 id, bool backup) {
  return any_changed(execute(connection, "UPDATE links SET backup = ?1 WHERE id = ?2", backup, id));
}

}  // namespace pelmo_core::store
