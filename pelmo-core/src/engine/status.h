#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "engine/ping_state.h"
#include "snmp/results.h"

namespace pelmo_core::engine {

// One device's entry of the status snapshot.
struct DeviceStatus {
  std::uint32_t id = 0;
  PingState state = PingState::Unknown;
  std::uint64_t state_age_s = 0;         // whole seconds since `since`; 0 when `since` is later
  std::uint64_t since = 0;               // Unix seconds of the last change or reset; 0 before 1970
  std::optional<double> last_rtt_ms;     // the last successful round trip since the last reset
  float loss_pct = 0;                    // over the newest 60 results
  std::uint64_t sent = 0;                // echoes handed to a worker
  std::uint64_t received = 0;            // results with outcome Ok
  std::uint32_t consecutive_misses = 0;  // failures in a row
  bool paused = false;
  std::shared_ptr<const snmp::SnmpSummary> snmp;  // the latest SNMP summary

  bool operator==(const DeviceStatus&) const = default;
};

// One published status snapshot, sorted by device id; never changed once
// published, so readers may share it for as long as they like.
using StatusList = std::shared_ptr<const std::vector<DeviceStatus>>;

// The status snapshot: the engine replaces it once a second, any thread
// copies or shares it.
class StatusBoard {
 public:
  // The last published list, sorted by device id; empty before the first.
  std::vector<DeviceStatus> copy() const { return *share(); }

  // The last published list itself. A new list is a new object, so two
  // shares are the same snapshot exactly when they point to the same list.
  StatusList share() const {
    std::shared_lock lock(mutex_);
    return list_;
  }

  void replace(std::vector<DeviceStatus> list) {
    StatusList next = std::make_shared<const std::vector<DeviceStatus>>(std::move(list));
    {
      std::unique_lock lock(mutex_);
      list_.swap(next);
    }
    // The old list is released here, outside the lock, unless a reader still holds it.
  }

 private:
  mutable std::shared_mutex mutex_;
  StatusList list_ = std::make_shared<const std::vector<DeviceStatus>>();  // guarded by mutex_; never null
};

}  // namespace pelmo_core::engine
