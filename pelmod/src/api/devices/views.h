#pragma once

#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

#include "api/answer_cache.h"
#include "engine/status.h"
#include "engine/status_json.h"
#include "frame/errors.h"
#include "frame/http.h"
#include "json/bind.h"
#include "state/app_state.h"
#include "store/records.h"
#include "store/records_json.h"

namespace pelmod::api {

// A stored device and the engine's status of it (none before the engine has
// reported it). The status points into the snapshot it came from.
struct DeviceView {
  pelmo_core::store::Device device;
  const pelmo_core::engine::DeviceStatus* status = nullptr;
};

// Each device with its entry of `snapshot`, in the order of `devices`; entries
// of devices not in the list are dropped. Linear in both lists.
std::vector<DeviceView> device_views(std::vector<pelmo_core::store::Device> devices,
                                     const std::vector<pelmo_core::engine::DeviceStatus>& snapshot);

// GET /api/devices: every device view in ascending id. A viewer gets every
// SNMP community blanked; an administrator's answer is marked no-store. The
// answer is built once per state of the store, the engine's status and role,
// and kept in `cache` for every request that comes while it holds.
Checked<Response> list_devices(const server::AppState& state, AnswerCache& cache, const Request& request);

// The device list as `cache` keeps it, when it still holds and the store is
// free to look at this moment; nothing else. Never waits for a lock.
std::optional<Response> kept_device_list(const server::AppState& state, AnswerCache& cache, const Request& request);

// GET /api/devices/{id}: one device view, as the list has it; 404 "no device {}".
Checked<Response> get_device(const server::AppState& state, const Request& request);

}  // namespace pelmod::api

// A device view is the device's fields, then "status": its entry, or null.
template <>
struct pelmo_core::json::Record<pelmod::api::DeviceView> {
  using R = pelmod::api::DeviceView;
  static constexpr std::string_view name = "DeviceView";
  static constexpr auto fields = std::tuple{flatten(&R::device), required("status", &R::status)};
};
