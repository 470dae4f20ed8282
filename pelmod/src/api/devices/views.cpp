/*
 * Answers the device list and single devices by joining stored rows with the engine's status and
 * writing the result as JSON for the caller's role. The list goes through a cache: list_devices
 * builds it when needed, holding the store lock only while rows, basis and status are taken, and
 * kept_device_list just compares the present basis with the kept one. Rows are redacted before
 * they are written, and a view's status pointer is valid only while its snapshot is held.
 */
#include "api/devices/views.h"

#include <memory>
#include <unordered_map>

#include "api/answer_basis.h"
#include "api/answers.h"
#include "frame/extract.h"
#include "frame/helpers.h"
#include "store/devices_maps.h"

namespace pelmod::api {
namespace {

using pelmo_core::store::Device;

// Viewers never see a community; the stored row keeps it.
void redact_for(auth::Role role, Device& device) {
  // The test is for Admin, not for viewers, so a role added later gets no community by default.
  if (role != auth::Role::Admin) device.snmp.community.clear();
}

// An answer that carries communities to an administrator stays out of caches.
Response for_role(auth::Role role, Response response) {
  if (role == auth::Role::Admin) return no_store(std::move(response));
  return response;
}

}  // namespace

std::vector<DeviceView> device_views(std::vector<Device> devices,
                                     const std::vector<pelmo_core::engine::DeviceStatus>& snapshot) {
  // Holds pointers into `snapshot`, so the caller must keep that alive until the views are
  // written. With devices 3 and 7 and entries for 7 and 9, device 3 gets null, 7 gets its entry
  // and 9 is never looked up. Of two entries with one id the later wins.
  std::unordered_map<std::uint32_t, const pelmo_core::engine::DeviceStatus*> by_id;
  by_id.reserve(snapshot.size());
  for (const auto& status : snapshot) by_id.insert_or_assign(status.id, &status);
  std::vector<DeviceView> views;
  views.reserve(devices.size());
  for (Device& device : devices) {
    auto it = by_id.find(device.id);
    views.push_back(DeviceView{std::move(device), it == by_id.end() ? nullptr : it->second});
  }
  return views;
}

namespace {

// The device list's number among the answers kept by a cache.
constexpr std::uint32_t kDeviceListAnswer = 1;

BuiltAnswer build_device_list(const server::AppState& state, auth::Role role) {
  BuiltAnswer built;
  std::vector<std::shared_ptr<const Device>> rows;
  pelmo_core::engine::StatusList snapshot;
  {
    auto store = lock_store(state);
    if (!store) return {{}, std::unexpected(store.error())};
    // The rows as the change applier last read them: only rows changed since are parsed.
    auto listed = state.device_rows->read_all(**store);
    if (!listed) return {{}, std::unexpected(store_error(listed.error()))};
    rows = std::move(*listed);
    // Taken under the same lock as the rows; a basis read after the lock is released could mark
    // old rows as current.
    built.basis = store_basis(**store);
    snapshot = state.engine.shared_status();
    built.basis.status = snapshot;
  }
  std::vector<Device> devices;
  devices.reserve(rows.size());
  // The rows are shared and const, so each is copied and only the copy is redacted.
  for (const auto& row : rows) redact_for(role, devices.emplace_back(*row));
  const auto views = device_views(std::move(devices), *snapshot);
  built.response = for_role(role, record_answer(200, views));
  return built;
}

}  // namespace

std::optional<Response> kept_device_list(const server::AppState& state, AnswerCache& cache, const Request& request) {
  auto caller = principal(request);
  // No error is reported here: the request goes on to list_devices, which refuses it with the
  // reason.
  if (!caller) return std::nullopt;
  AnswerBasis basis;
  {
    auto store = state.store->try_lock();
    // A busy store counts as nothing kept, and the request takes the slower way through the pool.
    if (!store) return std::nullopt;
    basis = store_basis(**store);
  }
  basis.status = state.engine.shared_status();
  return cache.find(AnswerKey{kDeviceListAnswer, 0, caller->role}, basis);
}

Checked<Response> list_devices(const server::AppState& state, AnswerCache& cache, const Request& request) {
  auto caller = principal(request);
  if (!caller) return std::unexpected(caller.error());
  const auth::Role role = caller->role;
  // The role is part of the key, so a list with communities built for an administrator is never
  // handed to a viewer.
  return cache.answer(
      AnswerKey{kDeviceListAnswer, 0, role}, [&] { return basis_now(state, true, false); },
      [&] { return build_device_list(state, role); });
}

Checked<Response> get_device(const server::AppState& state, const Request& request) {
  auto caller = principal(request);
  if (!caller) return std::unexpected(caller.error());
  auto id = path_u32(request);
  if (!id) return std::unexpected(id.error());
  DeviceView view;
  Device& device = view.device;
  {
    auto store = lock_store(state);
    if (!store) return std::unexpected(store.error());
    auto found = pelmo_core::store::get_device(**store, *id);
    if (!found) return std::unexpected(store_error(found.error()));
    auto present = device_or_404(std::move(*found), *id);
    if (!present) return std::unexpected(present.error());
    device = std::move(*present);
  }
  redact_for(caller->role, device);
  // Kept in a local until record_answer has written the view, whose status points into it.
  const auto snapshot = state.engine.status_snapshot();
  for (const auto& entry : snapshot) {
    if (entry.id == *id) {
      view.status = &entry;
      break;
    }
  }
  return for_role(caller->role, record_answer(200, view));
}

}  // namespace pelmod::api
