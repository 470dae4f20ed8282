/*
 * Serves the maps: listing, reading, creating, changing, deleting and pausing them. Each handler
 * checks the path id and the body it needs, does its store work inside with_store and writes the
 * answer from what came back. The writing handlers call apply_changes after the store call and
 * before answering, and only when that call succeeded and touched a row. Changing, deleting and
 * pausing share one ending, which turns an unmatched id into a 404.
 */
#include "api/maps.h"

#include <fmt/format.h>

#include "api/answers.h"
#include "api/extract.h"
#include "api/helpers.h"
#include "api/map_requests.h"
#include "groups/groups.h"
#include "base/log.h"
#include "state/change_applier.h"
#include "store/devices_maps.h"
#include "store/items_links.h"
#include "base/text.h"

namespace pelmod::api {
namespace {

namespace store = pelmo_core::store;

spdlog::logger& logger() { return pelmo_core::log::get("pelmod::api"); }

// One entry of the map list. `items` counts everything placed on the map and `devices` only the
// items that have a device, so a map of three items, two of them with a device, gives 3 and 2.
struct MapSummary {
  store::Map map;
  std::uint32_t items = 0;
  std::uint32_t devices = 0;
  // Worked out from all maps and items together, not from this map's row alone.
  bool paused_effective = false;
};

struct MapDetail {
  store::Map map;
  std::vector<store::MapItem> items;
  std::vector<store::Link> links;
};

ApiError no_map(std::uint32_t id) { return ApiError(404, fmt::format("no map {}", id)); }

// A write that reports whether a row matched: 204 after the applier, else 404.
Response matched_answer(const server::AppState& state, const Checked<bool>& matched, std::uint32_t id) {
  // The error has to be ruled out first, since only a successful call holds the flag. An unmatched
  // id changed nothing, so it is answered without running the applier.
  if (!matched) return matched.error().into_response();
  if (!*matched) return no_map(id).into_response();
  server::apply_changes(state, false, true);
  return Response::empty(204);
}

}  // namespace

Response list_maps(const server::AppState& state, const Request&) {
  // The lambda makes more than one store call, so it turns each failure into an ApiError itself;
  // the lambdas with a single call hand the store's result back as it is.
  auto summaries = with_store(state, [&](store::Connection& db) -> Checked<std::vector<MapSummary>> {
    auto maps = store::list_maps(db);
    if (!maps) return std::unexpected(store_error(maps.error()));
    // One read of all items serves every map, in place of a query for each.
    auto items = store::list_all_map_items(db);
    if (!items) return std::unexpected(store_error(items.error()));
    // Must come before the loop, which moves the maps out of the list.
    const auto paused = groups::paused_maps(*maps, *items);
    std::vector<MapSummary> out;
    out.reserve(maps->size());
    for (store::Map& map : *maps) {
      MapSummary summary{std::move(map)};
      for (const store::MapItem& item : *items) {
        // The map has been moved into the summary, so its id is read from there and no longer from
        // `map`.
        if (item.map_id != summary.map.id) continue;
        ++summary.items;
        if (item.device_id) ++summary.devices;
      }
      summary.paused_effective = paused.contains(summary.map.id);
      out.push_back(std::move(summary));
    }
    return out;
  });
  if (!summaries) return summaries.error().into_response();
  return json_list_answer(*summaries, [](Writer& w, const MapSummary& summary) {
    w.begin_object();
    write_map(w, summary.map);
    w.key("items").u64(summary.items);
    w.key("devices").u64(summary.devices);
    w.key("paused_effective").boolean(summary.paused_effective);
    w.end_object();
  });
}

Response create_map(const server::AppState& state, const Request& request) {
  auto body = json_body<store::MapInput>(request);
  if (!body) return std::move(body.error());
  // The repaired and trimmed copy serves only this test: a name of nothing but blanks is refused,
  // while an accepted one goes to the store as the body holds it, outer blanks included.
  if (pelmo_core::text::trim(pelmo_core::text::to_utf8_lossy(body->name)).empty()) {
    return ApiError(400, "name is required").into_response();
  }
  Checked<store::Map> created = with_store(state, [&](store::Connection& db) { return store::insert_map(db, *body); });
  if (!created) return created.error().into_response();
  server::apply_changes(state, false, true);
  return json_answer(201, [&](Writer& w) {
    w.begin_object();
    write_map(w, *created);
    w.end_object();
  });
}

Response get_map(const server::AppState& state, const Request& request) {
  auto id = path_u32(request);
  if (!id) return std::move(id.error());
  // Map, items and links are read in one with_store call. The map comes first, so that an unknown
  // id ends in a 404 and not in a map with empty lists.
  Checked<MapDetail> detail = with_store(state, [&](store::Connection& db) -> Checked<MapDetail> {
    auto map = store::get_map(db, *id);
    if (!map) return std::unexpected(store_error(map.error()));
    if (!*map) return std::unexpected(no_map(*id));
    auto items = store::list_map_items(db, *id);
    if (!items) return std::unexpected(store_error(items.error()));
    auto links = store::list_links(db, *id);
    if (!links) return std::unexpected(store_error(links.error()));
    return MapDetail{std::move(**map), std::move(*items), std::move(*links)};
  });
  if (!detail) return detail.error().into_response();
  // Read only once the map is known to exist. A map that has no order rows gets an empty "order"
  // array, so the member is present either way.
  const auto rows = order_rows_for_map(server::read_orders(state), *id).value_or(std::vector<order::OrderRow>{});
  return json_answer(200, [&](Writer& w) {
    w.begin_object();
    write_map(w, detail->map);
    w.key("items").begin_array();
    for (const store::MapItem& item : detail->items) write_map_item(w, item);
    w.end_array();
    w.key("links").begin_array();
    for (const store::Link& link : detail->links) write_link(w, link);
    w.end_array();
    w.key("order").begin_array();
    for (const order::OrderRow& row : rows) {
      w.begin_object();
      w.key("item_id").u64(row.item_id);
      w.key("device_id").u64(row.device_id);
      w.key("rank").u64(row.rank);
      w.key("phase").f32(row.phase);
      w.key("hops").opt_u64(row.hops);
      w.end_object();
    }
    w.end_array();
    w.end_object();
  });
}

Response update_map(const server::AppState& state, const Request& request) {
  auto id = path_u32(request);
  if (!id) return std::move(id.error());
  auto body = json_body<store::MapInput>(request);
  if (!body) return std::move(body.error());
  Checked<bool> matched =
      with_store(state, [&](store::Connection& db) { return store::update_map(db, *id, *body); });
  return matched_answer(state, matched, *id);
}

Response delete_map(const server::AppState& state, const Request& request) {
  auto id = path_u32(request);
  if (!id) return std::move(id.error());
  Checked<bool> matched =
      with_store(state, [&](store::Connection& db) { return store::delete_map(db, *id); });
  return matched_answer(state, matched, *id);
}

Response set_map_paused(const server::AppState& state, const Request& request) {
  auto id = path_u32(request);
  if (!id) return std::move(id.error());
  auto body = json_body<Paused>(request);
  if (!body) return std::move(body.error());
  Checked<bool> matched =
      with_store(state, [&](store::Connection& db) { return store::set_map_paused(db, *id, body->paused); });
  // `matched` is tested before it is read, since an error holds no flag. A failed call or an
  // unknown map leaves no line in the log; matched_answer then tells the client which it was.
  if (matched && *matched) logger().info("map {}: polling {}", *id, body->paused ? "paused" : "resumed");
  return matched_answer(state, matched, *id);
}

}  // namespace pelmod::api
