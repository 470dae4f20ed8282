#include "state/change_applier.h"

#include <algorithm>
#include <expected>
#include <memory>
#include <optional>
#include <unordered_set>

#include "groups/groups.h"
#include "base/log.h"
#include "base/unix_time.h"
#include "state/event_pump.h"
#include "state/live_messages.h"
#include "state/server_log.h"
#include "store/devices_maps.h"
#include "store/items_links.h"

namespace pelmod::server {
namespace {

namespace engine = pelmo_core::engine;
namespace store = pelmo_core::store;
using store::Id32;

using DeviceList = std::vector<std::shared_ptr<const store::Device>>;

// One consistent read of everything the engine's configuration comes from.
struct Snapshot {
  DeviceList devices;  // in id order
  std::vector<store::Map> maps;
  std::vector<store::MapItem> items;
  order::SweepOrders orders;
  std::uint64_t seq = 0;
};

// Each table is read once: the sweep orders come from the same maps and items.
store::StoreResult<Snapshot> read_snapshot(store::Connection& db, store::DeviceRows& rows) {
  Snapshot snap;
  auto devices = rows.read_all(db);
  if (!devices) return std::unexpected(devices.error());
  auto maps = store::list_maps(db);
  if (!maps) return std::unexpected(maps.error());
  auto items = store::list_all_map_items(db);
  if (!items) return std::unexpected(items.error());
  auto links = store::list_all_links(db);
  if (!links) return std::unexpected(links.error());
  snap.orders = order::compute_orders(*maps, *items, *links);
  snap.devices = std::move(*devices);
  snap.maps = std::move(*maps);
  snap.items = std::move(*items);
  return snap;
}

bool present_in(const DeviceList& devices, Id32 id) {
  return std::ranges::binary_search(devices, id, {}, [](const auto& device) { return device->id; });
}

// Whether the engine last published a state other than unknown for the device.
bool reported(const engine::StatusList& status, Id32 id) {
  auto it = std::ranges::lower_bound(*status, id, {}, &engine::DeviceStatus::id);
  return it != status->end() && it->id == id && it->state != engine::PingState::Unknown;
}

// Sends the upserts and removals that take the engine from `applied` to the
// snapshot's devices, and records them in `applied`. An unchanged device costs
// two lookups: its record is copied and compared only when it was read anew.
// Gives the devices now paused whose pause the engine reports no change for.
std::vector<Id32> send_device_changes(const AppState& state, AppliedSet& applied, const DeviceList& devices,
                                      const std::unordered_set<Id32>& paused_by_maps) {
  std::vector<Id32> paused_unreported;
  std::optional<engine::StatusList> status;
  std::size_t changed = 0;
  for (const auto& stored : devices) {
    const Id32 id = stored->id;
    const bool paused = stored->paused || paused_by_maps.contains(id);
    auto known = applied.devices.find(id);
    if (known != applied.devices.end() && known->second.paused == paused) {
      auto source = applied.sources.find(id);
      if (source != applied.sources.end() && source->second == stored) continue;
    }
    store::Device device = *stored;
    device.paused = paused;
    if (known == applied.devices.end() || !(known->second == device)) {
      // A device paused in the state unknown, and every device at the start,
      // has no state to leave: the engine sends no change, so the event pump
      // would never end an outage an earlier run left open. The snapshot may
      // be a second old; a device that has left unknown since then gets its
      // change from the engine too, and its row ends either way.
      if (paused && (known == applied.devices.end() || !known->second.paused)) {
        if (!status) status = state.engine.shared_status();
        if (!reported(*status, id)) paused_unreported.push_back(id);
      }
      state.engine.send_command(engine::command::Upsert{device});
      applied.devices.insert_or_assign(id, std::move(device));
      ++changed;
    }
    applied.sources.insert_or_assign(id, stored);
  }
  std::vector<Id32> gone;
  for (const auto& [id, device] : applied.devices) {
    if (!present_in(devices, id)) gone.push_back(id);
  }
  for (Id32 id : gone) {
    state.engine.send_command(engine::command::Remove{id});
    applied.devices.erase(id);
    applied.sources.erase(id);
  }
  if (changed + gone.size() > 0) {
    logger().info("engine: {} devices added or changed, {} removed; {} paused by maps", changed, gone.size(),
                  paused_by_maps.size());
  }
  return paused_unreported;
}

// Fails when nothing could be applied: with the store's error, or with none
// when the store lock was poisoned.
std::expected<void, std::optional<store::StoreError>> apply(const AppState& state, bool devices_changed,
                                                            bool maps_changed) {
  std::optional<store::StoreResult<Snapshot>> read;
  {
    auto db = state.store->lock();
    if (!db) return std::unexpected(std::nullopt);
    read = read_snapshot(**db, *state.device_rows);
    // Numbered while the lock is held, so the numbers follow the order of the reads.
    if (*read) (*read)->seq = state.snapshots->fetch_add(1) + 1;
  }
  if (!*read) return std::unexpected(read->error());
  Snapshot& snap = **read;
  std::unordered_set<Id32> paused_by_maps = groups::devices_paused_by_maps(snap.maps, snap.items);

  bool newest = true;
  std::vector<Id32> paused_unreported;
  if (auto applied = state.applied->lock()) {
    newest = snap.seq > (*applied)->seq;
    if (newest) {
      (*applied)->seq = snap.seq;
      paused_unreported = send_device_changes(state, **applied, snap.devices, paused_by_maps);
      // Under the same lock, so that an older call's phases never follow a newer call's.
      state.engine.send_command(engine::command::SetPhases{snap.orders.phases});
    }
  } else {
    state.engine.send_command(engine::command::SetPhases{snap.orders.phases});
  }

  // After the applied lock is released: the store lock is never held with another.
  end_outages_left_open(*state.store, paused_unreported, pelmo_core::unix_now());
  if (newest) {
    if (auto cache = state.orders->write(); cache && snap.seq > state.orders->seq) {
      **cache = std::move(snap.orders.orders);
      state.orders->seq = snap.seq;
    }
  }
  if (devices_changed || maps_changed) state.events.send(changed_message(devices_changed, maps_changed));
  return {};
}

}  // namespace

void apply_changes(const AppState& state, bool devices_changed, bool maps_changed) {
  auto done = apply(state, devices_changed, maps_changed);
  // A poisoned store lock is left silently: its holder's failure was reported where it happened.
  if (!done && done.error()) logger().error("apply changes: {}", done.error()->message());
}

pelmo_core::Result<void> apply_configuration(const AppState& state) {
  auto done = apply(state, false, false);
  if (done) return {};
  if (!done.error()) return pelmo_core::fail("database lock");
  return pelmo_core::fail(done.error()->to_error());
}

void announce_acks(const AppState& state) { state.events.send(acks_message()); }

}  // namespace pelmod::server
