/*
 * Serves the routes that list, read, create, change, pause and delete maps. The list is computed
 * afresh for each request, while a single map's answer goes through an AnswerCache, which calls
 * build_map when it needs a new one. build_map returns the answer together with its basis, the
 * state of the store and sweep orders it was made from, and get_map supplies the current basis for
 * comparison. Updating, pausing and deleting report whether a row matched and share
 * matched_answer, which calls the change applier only on a match.
 */
#include "api/maps/maps.h"

#include <fmt/format.h>

#include "api/answer_basis.h"
#include "api/answers.h"
#include "api/api_log.h"
#include "frame/extract.h"
#include "frame/helpers.h"
#include "api/maps/requests.h"
#include "groups/groups.h"
#include "base/log.h"
#include "state/change_applier.h"
#include "store/devices_maps.h"
#include "store/items_links.h"
#include "base/text.h"

namespace pelmod::api {
namespace {

namespace store = pelmo_core::store;

// One row of the map list. items counts everything placed on the map and devices only the items
// that carry a device_id, so a map with three devices, a door and a label gives 5 and 3.
struct MapSummary {
  store::Map map;
  std::uint32_t items = 0;
  std::uint32_t devices = 0;
  bool paused_effective = false;
};

// The answer for a single map. build_map fills it by position, so the order of the fields here
// must match its initialiser.
struct MapDetail {
  store::Map map;
  std::vector<store::MapItem> items;
  std::vector<store::Link> links;
  std::vector<order::OrderRow> order;  // the sweep order, filled after the store's reads
};

}  // namespace
}  // namespace pelmod::api

namespace pelmo_core::json {

// These specialisations must be seen before the first record_answer that uses them, and they
// belong to the json namespace. That is why the api namespace closes after the two structs and
// opens again below.
template <>
struct Record<pelmod::api::MapSummary> {
  using R = pelmod::api::MapSummary;
  static constexpr std::string_view name = "MapSummary";
  // flatten puts the map's own entries at the top level beside the counts, not in a nested object.
  static constexpr auto fields = std::tuple{flatten(&R::map), required("items", &R::items),
                                            required("devices", &R::devices),
                                            required("paused_effective", &R::paused_effective)};
};

// Needed by the "order" entry of MapDetail, whose elements are OrderRow records.
template <>
struct Record<pelmod::order::OrderRow> {
  using R = pelmod::order::OrderRow;
  static constexpr std::string_view name = "OrderRow";
  static constexpr auto fields = std::tuple{required("item_id", &R::item_id), required("device_id", &R::device_id),
                                            required("rank", &R::rank), required("phase", &R::phase),
                                            required("hops", &R::hops)};
};

template <>
struct Record<pelmod::api::MapDetail> {
  using R = pelmod::api::MapDetail;
  static constexpr std::string_view name = "MapDetail";
  static constexpr auto fields = std::tuple{flatten(&R::map), required("items", &R::items),
                                            required("links", &R::links), required("order", &R::order)};
};

}  // namespace pelmo_core::json

namespace pelmod::api {
namespace {

ApiError no_map(std::uint32_t id) { return ApiError(404, fmt::format("no map {}", id)); }

// A write that reports whether a row matched: 204 after the applier, else 404.
Checked<Response> matched_answer(const server::AppState& state, const Checked<bool>& matched, std::uint32_t id) {
  if (!matched) return std::unexpected(matched.error());
  if (!*matched) return std::unexpected(no_map(id));
  server::apply_changes(state, false, true);
  return Response::empty(204);
}

}  // namespace

Checked<Response> list_maps(const server::AppState& state, const Request&) {
  auto summaries = with_store(state, [&](store::Connection& db) -> Checked<std::vector<MapSummary>> {
    auto maps = store::list_maps(db);
    if (!maps) return std::unexpected(store_error(maps.error()));
    auto items = store::list_all_map_items(db);
    if (!items) return std::unexpected(store_error(items.error()));
    // Must run before the loop, which moves the maps out of the list. It takes all maps and items
    // together because a map can also be paused through a group that holds it.
    const auto paused = groups::paused_maps(*maps, *items);
    std::vector<MapSummary> out;
    out.reserve(maps->size());
    for (store::Map& map : *maps) {
      // From here on map has been moved from, so the id is read through summary.map.
      MapSummary summary{std::move(map)};
      // The items were read once for all maps, and each map picks out its own; a map without items
      // keeps both counts at 0.
      for (const store::MapItem& item : *items) {
        if (item.map_id != summary.map.id) continue;
        ++summary.items;
        if (item.device_id) ++summary.devices;
      }
      summary.paused_effective = paused.contains(summary.map.id);
      out.push_back(std::move(summary));
    }
    return out;
  });
  if (!summaries) return std::unexpected(summaries.error());
  return record_answer(200, *summaries);
}

Checked<Response> create_map(const server::AppState& state, const Request& request) {
  auto body = json_body<store::MapInput>(request);
  if (!body) return std::unexpected(body.error());
  // Only the test uses the cleaned copy: a name of nothing but blanks is refused, while the body
  // goes to the store as it was sent. The lossy conversion comes first so that trim works on valid
  // UTF-8.
  if (pelmo_core::text::trim(pelmo_core::text::to_utf8_lossy(body->name)).empty()) {
    return std::unexpected(ApiError(400, "name is required"));
  }
  Checked<store::Map> created = with_store(state, [&](store::Connection& db) { return store::insert_map(db, *body); });
  if (!created) return std::unexpected(created.error());
  server::apply_changes(state, false, true);
  return record_answer(201, *created);
}

namespace {

// A map read's number among the answers kept by a cache.
constexpr std::uint32_t kMapAnswer = 2;

// Never fails outright: an error is carried inside the returned response, so the cache gets the
// same type either way.
BuiltAnswer build_map(const server::AppState& state, std::uint32_t id) {
  BuiltAnswer built;
  Checked<MapDetail> detail = with_store(state, [&](store::Connection& db) -> Checked<MapDetail> {
    // The basis is taken before the rows are read. Taken afterwards, it could describe a newer
    // state than the rows, and an outdated answer would then pass as current.
    built.basis = store_basis(db);
    auto map = store::get_map(db, id);
    if (!map) return std::unexpected(store_error(map.error()));
    if (!*map) return std::unexpected(no_map(id));
    auto items = store::list_map_items(db, id);
    if (!items) return std::unexpected(store_error(items.error()));
    auto links = store::list_links(db, id);
    if (!links) return std::unexpected(store_error(links.error()));
    // The order stays empty here, because the sweep orders come from the shared state, not from
    // the store.
    return MapDetail{std::move(**map), std::move(*items), std::move(*links), {}};
  });
  // Drops the basis noted in the callback, so an error is returned with an empty one.
  if (!detail) return {{}, std::unexpected(detail.error())};
  auto orders = server::read_orders(state);
  // The sequence number has to be read before the next statement moves orders away, so that number
  // and rows belong to the same reading.
  if (orders) built.basis.orders = state.orders->seq;
  // Having no orders for this map is no error: the answer then carries an empty list.
  detail->order = order_rows_for_map(std::move(orders), id).value_or(std::vector<order::OrderRow>{});
  built.response = record_answer(200, *detail);
  return built;
}

}  // namespace

Checked<Response> get_map(const server::AppState& state, AnswerCache& cache, const Request& request) {
  // The id is parsed ahead of the cache because it is part of the key; a malformed path never gets
  // that far.
  auto id = path_u32(request);
  if (!id) return std::unexpected(id.error());
  // The same for every role: a map carries nothing that only administrators may see.
  return cache.answer(
      AnswerKey{kMapAnswer, *id, auth::Role::Viewer}, [&] { return basis_now(state, false, true); },
      [&] { return build_map(state, *id); });
}

Checked<Response> update_map(const server::AppState& state, const Request& request) {
  auto id = path_u32(request);
  if (!id) return std::unexpected(id.error());
  auto body = json_body<store::MapInput>(request);
  if (!body) return std::unexpected(body.error());
  Checked<bool> matched =
      with_store(state, [&](store::Connection& db) { return store::update_map(db, *id, *body); });
  return matched_answer(state, matched, *id);
}

Checked<Response> delete_map(const server::AppState& state, const Request& request) {
  auto id = path_u32(request);
  if (!id) return std::unexpected(id.error());
  Checked<bool> matched =
      with_store(state, [&](store::Connection& db) { return store::delete_map(db, *id); });
  return matched_answer(state, matched, *id);
}

Checked<Response> set_map_paused(const server::AppState& state, const Request& request) {
  auto id = path_u32(request);
  if (!id) return std::unexpected(id.error());
  auto body = json_body<Paused>(request);
  if (!body) return std::unexpected(body.error());
  Checked<bool> matched =
      with_store(state, [&](store::Connection& db) { return store::set_map_paused(db, *id, body->paused); });
  // Logged only when a row matched, so an unknown map leaves no line claiming that its polling
  // changed.
  if (matched && *matched) logger().info("map {}: polling {}", *id, body->paused ? "paused" : "resumed");
  return matched_answer(state, matched, *id);
}

}  // namespace pelmod::api
