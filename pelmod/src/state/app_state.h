#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "state/access_state.h"
#include "host/data_lock.h"
#include "engine/handle.h"
#include "base/ip.h"
#include "order/sweep_order.h"
#include "state/broadcast.h"
#include "base/locked.h"
#include "state/status_feed.h"
#include "store/device_rows.h"
#include "store/records.h"
#include "store/sqlite.h"

namespace pelmod::tls {
struct TlsMaterial;
}

namespace pelmod::server {

// The one database connection; every store call runs while its lock is held.
using Store = pelmo_core::Locked<pelmo_core::store::Connection>;
using StoreHandle = std::shared_ptr<Store>;

// What the engine was last told: each device as last upserted, its pause flag
// replaced by the effective pause. Only the change applier touches it.
struct AppliedSet {
  std::unordered_map<pelmo_core::store::Id32, pelmo_core::store::Device> devices;
  // The stored record each of them was last found equal to: a device read
  // again as the same record, with the same effective pause, is unchanged
  // without a comparison.
  std::unordered_map<pelmo_core::store::Id32, std::shared_ptr<const pelmo_core::store::Device>> sources;
  std::uint64_t seq = 0;  // the store snapshot those commands came from
};

// The sweep orders of all maps, in the store's map order.
class OrderCache : public pelmo_core::RwLocked<std::vector<order::MapOrder>> {
 public:
  std::uint64_t seq = 0;  // the store snapshot they came from; only touched under the write lock
};

// The daemon's shared state. Copies share everything: every field is a plain
// value or a shared handle whose mutable parts sit behind their own lock. No
// path holds two of these locks at once.
struct AppState {
  pelmo_core::engine::EngineHandle engine;
  std::filesystem::path data_dir;
  pelmo_core::net::SocketAddr bind;
  std::optional<pelmo_core::net::SocketAddr> tls_bind;
  StoreHandle store;
  BroadcastSender events;  // live messages for the stream sessions
  // The status messages of the stream sessions, encoded once for all of them.
  std::shared_ptr<StatusFeed> status_feed = std::make_shared<StatusFeed>();
  std::shared_ptr<OrderCache> orders;
  std::shared_ptr<access::AccessState> access;  // also says whether accounts are required
  std::shared_ptr<pelmo_core::Locked<AppliedSet>> applied;
  std::shared_ptr<const tls::TlsMaterial> tls;  // set exactly when tls_bind is
  std::shared_ptr<const DataDirLock> data_lock;  // the data folder is this daemon's while a copy lives
  // Numbers the change applier's store snapshots; advanced only under the store lock.
  std::shared_ptr<std::atomic<std::uint64_t>> snapshots = std::make_shared<std::atomic<std::uint64_t>>(0);
  // The devices table as last read whole (by the change applier and the
  // device list); used only under the store lock.
  std::shared_ptr<pelmo_core::store::DeviceRows> device_rows = std::make_shared<pelmo_core::store::DeviceRows>();
};

// Read access to the sweep-order cache, held until dropped; none when a writer
// failed while holding it (then treat every map as having no order).
std::optional<pelmo_core::RwLocked<std::vector<order::MapOrder>>::ReadGuard> read_orders(const AppState& state);

}  // namespace pelmod::server
