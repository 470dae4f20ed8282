/*
 * Pauses devices, asks for a poll and reloads the engine from the store. Pausing writes the flag
 * first and applies it afterwards, so the engine follows what is stored. Polling only sends a
 * command and does not touch the store. Reloading compares the stored ids with the engine's
 * snapshot before applying, to report what will be dropped.
 */
#include "api/devices/control.h"

#include <unordered_set>

#include <fmt/format.h>

#include "api/answers.h"
#include "api/api_log.h"
#include "api/devices/requests.h"
#include "base/log.h"
#include "frame/extract.h"
#include "frame/helpers.h"
#include "state/change_applier.h"
#include "store/devices_maps.h"

namespace pelmod::api {
namespace {

namespace store = pelmo_core::store;

// The answer of the reload route: the stored devices, and how many the engine drops.
struct Reloaded {
  std::uint64_t devices = 0;
  std::uint64_t removed = 0;
};

}  // namespace
}  // namespace pelmod::api

template <>
struct pelmo_core::json::Record<pelmod::api::Reloaded> {
  using R = pelmod::api::Reloaded;
  static constexpr std::string_view name = "Reloaded";
  static constexpr auto fields = std::tuple{required("devices", &R::devices), required("removed", &R::removed)};
};

namespace pelmod::api {

Checked<Response> set_device_paused(const server::AppState& state, const Request& request) {
  auto id = path_u32(request);
  if (!id) return std::unexpected(id.error());
  auto body = json_body<Paused>(request);
  if (!body) return std::unexpected(body.error());
  // False means that no row had this id, which is told apart from a store failure below. Nothing
  // is logged or applied in either case.
  Checked<bool> matched =
      with_store(state, [&](store::Connection& db) { return store::set_device_paused(db, *id, body->paused); });
  if (!matched) return std::unexpected(matched.error());
  if (!*matched) return std::unexpected(ApiError(404, fmt::format("no device {}", *id)));
  logger().info("device {}: polling {}", *id, body->paused ? "paused" : "resumed");
  server::apply_changes(state, true, false);
  return Response::empty(204);
}

Checked<Response> poll_device(const server::AppState& state, const Request& request) {
  auto id = path_u32(request);
  if (!id) return std::unexpected(id.error());
  // The id is not looked up and no result is awaited, so an unknown device gets 202 as well.
  state.engine.send_command(pelmo_core::engine::command::PollNow{*id});
  return Response::empty(202);
}

Checked<Response> reload(const server::AppState& state, const Request&) {
  auto stored = with_store(state, [&](store::Connection& db) -> Checked<std::unordered_set<std::uint32_t>> {
    auto devices = store::list_devices(db);
    if (!devices) return std::unexpected(store_error(devices.error()));
    std::unordered_set<std::uint32_t> ids;
    for (const store::Device& device : *devices) ids.insert(device.id);
    return ids;
  });
  if (!stored) return std::unexpected(stored.error());
  std::uint64_t removed = 0;
  // Counted before the changes are applied, while the snapshot still shows the old devices. With 1
  // and 2 stored and 2 and 3 in the snapshot, the answer is 2 devices and 1 removed; device 1,
  // stored but not yet in the snapshot, adds nothing to `removed`.
  for (const auto& status : state.engine.status_snapshot()) removed += stored->contains(status.id) ? 0 : 1;
  server::apply_changes(state, true, true);
  return record_answer(200, Reloaded{stored->size(), removed});
}

}  // namespace pelmod::api
