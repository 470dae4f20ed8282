#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "engine/clock.h"
#include "engine/counters.h"
#include "engine/messages.h"
#include "engine/status.h"
#include "io/waker.h"
#include "series/read.h"
#include "snmp/results.h"

namespace pelmo_core::engine {

// What the daemon holds of the running engine. Copies are cheap and share
// everything; usable from any thread.
struct EngineHandle {
  std::shared_ptr<CommandChannel> commands;          // closed once the engine has ended
  std::optional<std::filesystem::path> data_dir;     // the config's
  Instant started;                                   // engine set-up; origin of the ping phase grid
  std::shared_ptr<const io::Waker> waker;            // wakes the engine's poll
  std::shared_ptr<const EngineCounters> counters;
  std::shared_ptr<const StatusBoard> status;

  // Queues `command` and wakes the engine. After the engine has ended the
  // command is dropped.
  void send_command(Command command) const;

  // The snapshot as the engine last published it, sorted by device id.
  std::vector<DeviceStatus> status_snapshot() const;
  // The same snapshot shared, without a copy.
  StatusList shared_status() const;

  // A copy of the device's last SNMP report without error; none when there is
  // none, or when no answer came within 2 seconds. Blocks the caller; never
  // call it on a thread the engine needs.
  std::optional<snmp::SnmpReport> snmp_detail(std::uint32_t device_id) const;

  // Up to `limit` points of tier `tier` of the device's series. With a data
  // folder it reads the file directly (any device id; a file that cannot be
  // read gives none and a debug line); without one it asks the engine and
  // waits at most 2 seconds. Blocks the caller.
  std::optional<series::SeriesRead> read_series(std::uint32_t device_id, std::uint8_t tier,
                                                std::uint64_t limit) const;
};

}  // namespace pelmo_core::engine
