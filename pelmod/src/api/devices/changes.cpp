/*
 * Creates, replaces and deletes stored devices. Each route first reads its input, then works on
 * the store inside `with_store`, and calls `apply_changes` only after the store work has
 * succeeded, so a refused or failed request does not reach that step. Creation may write up to
 * three rows, which `insert_placed` ties together in one transaction. Errors travel as the
 * unexpected side of `Checked` from the store calls up to the route's return value.
 */
#include "api/devices/changes.h"

#include <fmt/format.h>

#include "api/answers.h"
#include "api/api_log.h"
#include "api/devices/requests.h"
#include "frame/extract.h"
#include "frame/helpers.h"
#include "base/log.h"
#include "state/change_applier.h"
#include "store/devices_maps.h"
#include "store/items_links.h"
#include "store/map_item_limits.h"
#include "store/records_json.h"
#include "base/text.h"

namespace pelmod::api {
namespace {

namespace store = pelmo_core::store;

// What a creation wrote.
struct Created {
  store::Device device;
  std::optional<store::MapItem> item;
  std::optional<store::Link> link;
};

}  // namespace
}  // namespace pelmod::api

// The device's fields, then its item and link when the placement made them.
template <>
struct pelmo_core::json::Record<pelmod::api::Created> {
  using R = pelmod::api::Created;
  static constexpr std::string_view name = "Created";
  // The device's keys stand at the top level, beside `item` and `link`. Either of those two is
  // left out when it was not made, instead of being written as null.
  static constexpr auto fields =
      std::tuple{flatten(&R::device), when_present("item", &R::item), when_present("link", &R::link)};
};

namespace pelmod::api {
namespace {

// A new device's item: at the placement, with the default style and no label.
store::MapItemInput device_item(std::uint32_t device_id, const Placement& place) {
  store::MapItemInput item;
  item.kind = store::MapItemKind::Device;
  item.device_id = device_id;
  item.x = place.x;
  item.y = place.y;
  item.font_px = store::kFontPxDefault;
  item.lines = 2;
  return item;
}

// The checks that read the store, then the writes as one transaction, so that a
// failure part-way leaves no device without its item and no item without its link.
Checked<Created> insert_placed(store::Connection& db, const NewDevice& body) {
  // Checked before the transaction begins, so a bad placement is refused without a write. The map
  // comes first: an unknown map gives its 404 before the link's item is looked for on it.
  if (body.place) {
    auto map = store::get_map(db, body.place->map_id);
    if (!map) return std::unexpected(store_error(map.error()));
    if (auto found = map_or_404(*map, body.place->map_id); !found) return std::unexpected(found.error());
    if (body.place->link_to) {
      if (auto item = item_on_map(db, *body.place->link_to, body.place->map_id); !item) {
        return std::unexpected(item.error());
      }
    }
  }
  // Every error return from here to the commit leaves the transaction uncommitted, which is what
  // keeps a half-made placement out of the store.
  auto transaction = store::Transaction::begin(db);
  if (!transaction) return std::unexpected(store_error(transaction.error()));
  auto device = store::insert_device(db, body.device);
  if (!device) return std::unexpected(store_error(device.error()));
  Created created{std::move(*device), std::nullopt, std::nullopt};
  if (body.place) {
    // The ids fix the order of the writes: the item needs the id the device was just given, and
    // the link needs the item's. With `link_to` 7 and a new item 12, the link runs from 7 to 12.
    auto item = store::insert_map_item(db, body.place->map_id, device_item(created.device.id, *body.place));
    if (!item) return std::unexpected(store_error(item.error()));
    created.item = std::move(*item);
    if (body.place->link_to) {
      store::LinkInput link;
      link.from_item_id = *body.place->link_to;
      link.to_item_id = created.item->id;
      auto made = store::insert_link(db, body.place->map_id, link);
      if (!made) return std::unexpected(store_error(made.error()));
      created.link = std::move(*made);
    }
  }
  // The rows count as created only once this succeeds; a failed commit is answered as a store
  // error even though each insert worked.
  if (auto committed = transaction->commit(); !committed) return std::unexpected(store_error(committed.error()));
  return created;
}

Checked<Response> device_answer(std::uint16_t status, const store::Device& device) {
  return no_store(record_answer(status, device));
}

}  // namespace

Checked<Response> create_device(const server::AppState& state, const Request& request) {
  auto body = read_new_device(request);
  if (!body) return std::unexpected(body.error());
  // Only the check uses the trimmed, lossily converted copy; the name is passed on to the store as
  // it was read. A name of spaces alone is refused here, before the store is asked about the map.
  if (pelmo_core::text::trim(pelmo_core::text::to_utf8_lossy(body->device.name)).empty()) {
    return std::unexpected(ApiError(400, "name is required"));
  }
  Checked<Created> created = with_store(state, [&](store::Connection& db) { return insert_placed(db, *body); });
  if (!created) return std::unexpected(created.error());

  if (created->item) {
    logger().info("added device {} ({}) on map {}", created->device.id, created->device.name, created->item->map_id);
  } else {
    logger().info("added device {} ({})", created->device.id, created->device.name);
  }
  // Runs after the commit, so what is applied is already stored. The last argument is true only
  // when an item was made, as a device without a placement changes no map.
  server::apply_changes(state, true, created->item.has_value());
  return no_store(record_answer(201, *created));
}

Checked<Response> update_device(const server::AppState& state, const Request& request) {
  auto id = path_u32(request);
  if (!id) return std::unexpected(id.error());
  auto body = json_body<store::DeviceInput>(request);
  if (!body) return std::unexpected(body.error());
  // Two outcomes are folded into one here: a store failure becomes a store error, and an update
  // that matched no row becomes the 404, so the code below has a single error to pass on.
  Checked<store::Device> updated = with_store(state, [&](store::Connection& db) -> Checked<store::Device> {
    auto stored = store::update_device(db, *id, *body);
    if (!stored) return std::unexpected(store_error(stored.error()));
    return device_or_404(std::move(*stored), *id);
  });
  if (!updated) return std::unexpected(updated.error());
  server::apply_changes(state, true, false);
  return device_answer(200, *updated);
}

Checked<Response> delete_device(const server::AppState& state, const Request& request) {
  auto id = path_u32(request);
  if (!id) return std::unexpected(id.error());
  // An error means the store failed, while false means that no such device was there; only the
  // second becomes the 404.
  Checked<bool> deleted = with_store(state, [&](store::Connection& db) { return store::delete_device(db, *id); });
  if (!deleted) return std::unexpected(deleted.error());
  if (!*deleted) return std::unexpected(ApiError(404, fmt::format("no device {}", *id)));
  // The last argument is true here, unlike in an update, because the device's items and links went
  // with it.
  server::apply_changes(state, true, true);
  return Response::empty(204);
}

}  // namespace pelmod::api
