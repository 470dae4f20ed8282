/*
 * Fills a test daemon with generated devices and fetches the device list it then serves, as a
 * realistic body for benchmarks. store_devices writes the rows straight into the daemon's store;
 * reported_device_list calls it, has the daemon apply the change, waits for the engine's statuses
 * and only then asks over HTTP.
 */
#include "shared/stored_devices.h"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "http_client.h"
#include "state/change_applier.h"

#include "store/devices_maps.h"
#include "store/sqlite.h"

namespace pelmo_bench {

// Returns an empty string on success, otherwise the step that failed. One transaction spans all
// rows, and an early return skips the commit.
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

std::expected<std::string, std::string> reported_device_list(pelmo_test::DaemonServer& daemon, int count) {
  if (auto failed = store_devices(daemon, count); !failed.empty()) return std::unexpected(failed);
  pelmod::server::apply_changes(daemon.state(), true, false);
  const auto start = std::chrono::steady_clock::now();
  // Waits until there are as many statuses as devices, so the list isn't fetched half filled.
  while (daemon.state().engine.status_snapshot().size() < static_cast<std::size_t>(count)) {
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(60))
      return std::unexpected("the engine did not report every device");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  auto body = pelmo_test::fetch(daemon.http(), {"GET", "/api/devices", {}, {}, {}, true});
  if (!body || body->status != 200) return std::unexpected("GET /api/devices failed");
  return std::move(body->body);
}

}  // namespace pelmo_bench
