/*
 * Serves the routes that list, create, restyle, move and delete the items placed on maps. A write
 * first reads its path ids and, where it has one, its JSON body, then does its database work
 * inside a with_store callback. Errors travel up as Checked values, and the first one ends the
 * request. Only after a write has succeeded does the handler call the change applier and build its
 * answer, so a refused request triggers no re-derivation. Creating and restyling share cut_label
 * and check_colour, so both paths keep labels and colours to the same limits.
 */
#include "api/maps/items.h"

#include <algorithm>

#include <fmt/format.h>

#include "api/answers.h"
#include "frame/extract.h"
#include "api/maps/requests.h"
#include "state/change_applier.h"
#include "store/devices_maps.h"
#include "store/items_links.h"
#include "store/map_item_limits.h"
#include "store/query.h"
#include "base/text.h"

namespace pelmod::api {
namespace {

namespace store = pelmo_core::store;

// Counted in bytes, which equals characters for any name that passes, since palette_char accepts
// ASCII only.
constexpr std::size_t kColourBytes = 24;

ApiError no_item(std::uint32_t id) { return ApiError(404, fmt::format("no item {}", id)); }

bool palette_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// A door leads to an existing map other than its own.
Checked<void> check_door(store::Connection& db, std::uint32_t map_id, const store::MapItemInput& item) {
  // Other kinds pass at once, and a submap_id sent with one of them is not looked at here.
  if (item.kind != store::MapItemKind::Submap) return {};
  if (!item.submap_id) return std::unexpected(ApiError(400, "a group door needs submap_id"));
  if (*item.submap_id == map_id) return std::unexpected(ApiError(400, "a map cannot hold itself as a group"));
  auto target = store::get_map(db, *item.submap_id);
  if (!target) return std::unexpected(store_error(target.error()));
  // A missing target is a 400, not a 404: the map in the path was found before this check, so it
  // is the body that names something wrong.
  if (!*target) return std::unexpected(ApiError(400, fmt::format("no map {} to place as a group", *item.submap_id)));
  return {};
}

// The links that touch the item, then the item; false when there was no item.
Checked<bool> delete_item_with_links(store::Connection& db, std::uint32_t id) {
  // Both deletes belong to one transaction, and every return before the commit leaves it
  // uncommitted, so links cannot vanish while their item stays.
  auto transaction = store::Transaction::begin(db);
  if (!transaction) return std::unexpected(store_error(transaction.error()));
  auto links = store::execute(db, "DELETE FROM links WHERE from_item_id = ?1 OR to_item_id = ?1", id);
  if (!links) return std::unexpected(store_error(links.error()));
  auto items = store::execute(db, "DELETE FROM map_items WHERE id = ?1", id);
  if (!items) return std::unexpected(store_error(items.error()));
  // The row count is what tells an unknown id from a real delete; it leaves without committing,
  // and the caller turns false into a 404.
  if (*items == 0) return false;
  if (auto committed = transaction->commit(); !committed) return std::unexpected(store_error(committed.error()));
  return true;
}

Checked<Response> item_answer(std::uint16_t status, const store::MapItem& item) {
  return record_answer(status, item);
}

}  // namespace

// Cuts by code points, so a multi-byte character is kept whole or dropped whole. The result is a
// string of its own, which lets callers assign it back to the label it was cut from.
std::string cut_label(std::string_view label) {
  return std::string(pelmo_core::text::first_code_points(label, store::kLabelChars));
}

Checked<void> check_colour(std::string_view colour) {
  // The length test comes first, so an overlong text is not scanned. all_of is true for an empty
  // range, which is how the empty colour passes. For example "light-blue" passes with 10 bytes,
  // while "#ff0000" fails on its first character.
  if (colour.size() > kColourBytes || !std::ranges::all_of(colour, palette_char)) {
    return std::unexpected(ApiError(400, "a colour is a palette name such as blue or amber"));
  }
  return {};
}

Checked<Response> list_map_items(const server::AppState& state, const Request&) {
  Checked<std::vector<store::MapItem>> items =
      with_store(state, [&](store::Connection& db) { return store::list_all_map_items(db); });
  if (!items) return std::unexpected(items.error());
  return record_answer(200, *items);
}

Checked<Response> create_map_item(const server::AppState& state, const Request& request) {
  auto map_id = path_u32(request);
  if (!map_id) return std::unexpected(map_id.error());
  auto body = json_body<store::MapItemInput>(request);
  if (!body) return std::unexpected(body.error());
  // Colour and label are settled before the store is used, so a bad colour sent to a map that does
  // not exist gets the 400, not the 404.
  if (auto colour = check_colour(body->color); !colour) return std::unexpected(colour.error());
  body->label = cut_label(body->label);
  Checked<store::MapItem> created = with_store(state, [&](store::Connection& db) -> Checked<store::MapItem> {
    auto map = store::get_map(db, *map_id);
    if (!map) return std::unexpected(store_error(map.error()));
    if (auto found = map_or_404(*map, *map_id); !found) return std::unexpected(found.error());
    // Needs the map to be known to exist, and must precede the insert, so that a refused door
    // leaves no row behind.
    if (auto door = check_door(db, *map_id, *body); !door) return std::unexpected(door.error());
    auto item = store::insert_map_item(db, *map_id, *body);
    if (!item) return std::unexpected(store_error(item.error()));
    return std::move(*item);
  });
  if (!created) return std::unexpected(created.error());
  server::apply_changes(state, false, true);
  return item_answer(201, *created);
}

Checked<Response> update_map_item(const server::AppState& state, const Request& request) {
  auto ids = path_u32_pair(request);
  if (!ids) return std::unexpected(ids.error());
  auto body = json_body<store::MapItemStyle>(request);
  if (!body) return std::unexpected(body.error());
  const auto [map_id, item_id] = *ids;
  // Both fields are optional here: an absent one is skipped and stays absent in the body handed to
  // the store, while an empty label counts as sent.
  if (body->label) body->label = cut_label(*body->label);
  if (body->color) {
    if (auto colour = check_colour(*body->color); !colour) return std::unexpected(colour.error());
  }
  Checked<store::MapItem> restyled = with_store(state, [&](store::Connection& db) -> Checked<store::MapItem> {
    // Whatever error item_on_map gives is replaced by this route's own 404 text.
    if (!item_on_map(db, item_id, map_id)) {
      return std::unexpected(ApiError(404, fmt::format("no item {} on map {}", item_id, map_id)));
    }
    auto merged = store::update_map_item_style(db, item_id, *body);
    if (!merged) return std::unexpected(store_error(merged.error()));
    // Two layers are unwrapped: the outer one holds a store error, the inner one is empty when no
    // row had this id.
    if (!*merged) return std::unexpected(no_item(item_id));
    return std::move(**merged);
  });
  if (!restyled) return std::unexpected(restyled.error());
  server::apply_changes(state, false, true);
  return item_answer(200, *restyled);
}

Checked<Response> move_map_item(const server::AppState& state, const Request& request) {
  auto ids = path_u32_pair(request);
  if (!ids) return std::unexpected(ids.error());
  auto body = json_body<Position>(request);
  if (!body) return std::unexpected(body.error());
  // Both path ids must parse, but the move itself goes by the item id alone.
  const std::uint32_t item_id = ids->second;
  Checked<bool> moved =
      with_store(state, [&](store::Connection& db) { return store::move_map_item(db, item_id, body->x, body->y); });
  if (!moved) return std::unexpected(moved.error());
  if (!*moved) return std::unexpected(no_item(item_id));
  server::apply_changes(state, false, true);
  return Response::empty(204);
}

Checked<Response> delete_map_item(const server::AppState& state, const Request& request) {
  auto ids = path_u32_pair(request);
  if (!ids) return std::unexpected(ids.error());
  const std::uint32_t item_id = ids->second;
  Checked<bool> deleted = with_store(state, [&](store::Connection& db) { return delete_item_with_links(db, item_id); });
  if (!deleted) return std::unexpected(deleted.error());
  if (!*deleted) return std::unexpected(no_item(item_id));
  server::apply_changes(state, false, true);
  return Response::empty(204);
}

}  // namespace pelmod::api
