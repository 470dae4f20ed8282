#include "shared/stored_devices.h"

#include <fmt/format.h>

#include "store/devices_maps.h"
#include "store/sqlite.h"

namespace pelmo_bench {

std::string store_devices(pelmo_test::DaemonServer& daemon, int count) {
  auto db = daemon.state().store->lock();
  auto transaction = pelmo_core::store::Transaction::begin(**db);
  if (!transaction) return "begin";
  for (int i = 0; i < count; ++i) {
    pelmo_core::store::DeviceInput input;
    input.name = fmt::format("device-{:05}", i);
    input.address = fmt::format("10.{}.{}.{}", i / 65536 % 256, i / 256 % 256, i % 256);
    input.tags = {"bench", i % 2 == 0 ? "even" : "odd"};
    input.notes = "a device of the benchmark";
    input.map_x = i * 1.5;
    input.map_y = i * 0.5;
    input.paused = true;
    if (!pelmo_core::store::insert_device(**db, input)) return "insert";
  }
  if (!transaction->commit()) return "commit";
  return {};
}

}  // namespace pelmo_bench
