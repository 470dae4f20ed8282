// What each command does to the device table, the timers, the SNMP jobs and
// the series.
#include <cmath>
#include <type_traits>

#include "engine/engine.h"
#include "engine/engine_log.h"
#include "engine/schedule.h"
#include "base/log.h"

namespace pelmo_core::engine {

// Handles queued commands in order until the queue is empty or a Stop is met; whatever is queued
// behind the Stop is not handled here.
bool Engine::handle_command() {
  while (auto next = commands_->try_recv()) {
    bool go_on = std::visit(
        [this](auto& command) {
          using T = std::decay_t<decltype(command)>;
          if constexpr (std::is_same_v<T, command::Upsert>) {
            upsert(std::move(command.device));
          } else if constexpr (std::is_same_v<T, command::Remove>) {
            remove(command.device_id);
          } else if constexpr (std::is_same_v<T, command::ReadSeries>) {
            read_series(command);
          } else if constexpr (std::is_same_v<T, command::SnmpDetail>) {
            snmp_detail(command);
          } else if constexpr (std::is_same_v<T, command::PollNow>) {
            poll_now(command.device_id);
          } else if constexpr (std::is_same_v<T, command::SetPhases>) {
            set_phases(command.phases);
          } else if constexpr (std::is_same_v<T, command::Sleep>) {
            clock_->sleep_for(command.duration);
          } else {
            // A command type added to the variant without a branch above fails to compile here
            // instead of being treated as a Stop.
            static_assert(std::is_same_v<T, command::Stop>);
            stop();
            return false;
          }
          return true;
        },
        *next);
    if (!go_on) return false;
  }
  return true;
}

void Engine::upsert(store::Device device) {
  Instant now = clock_->now();
  std::uint32_t id = device.id;
  auto it = devices_.find(id);
  if (it != devices_.end()) {
    DeviceEntry& entry = it->second;
    // Makes the timers already in the heap stale, so the old ping schedule ends and the one armed
    // at the end of this method replaces it.
    entry.generation += 1;
    // A running SNMP poll survives only if its target is unchanged and still wanted. This compares
    // with the old record, so it must come before entry.device is overwritten.
    bool keeps_snmp = device.address == entry.device.address && !device.paused && device.snmp.enabled;
    if (!keeps_snmp) cancel_snmp_poll(id, entry);
    if (device.paused != entry.device.paused) {
      // Paused or resumed: the device starts over from Unknown.
      WallTime wall = clock_->wall();
      PingState before = entry.state;
      entry.state = PingState::Unknown;
      entry.since = wall;
      entry.fails = 0;
      entry.oks = 0;
      entry.last_rtt.reset();
      entry.history = 0;
      entry.history_len = 0;
      // A device that was already Unknown has not changed state, so no event is sent for it.
      if (before != PingState::Unknown) emit(event::StateChanged{id, before, PingState::Unknown, wall});
    }
    entry.device = std::move(device);
  } else {
    DeviceEntry entry;
    entry.device = std::move(device);
    entry.since = clock_->wall();
    if (auto retired = retired_generations_.find(id); retired != retired_generations_.end()) {
      entry.generation = retired->second;
      retired_generations_.erase(retired);
    }
    // Recorded after a retired generation has been taken over, so that echoes sent for an earlier
    // device under this id carry a different value.
    entry.born = entry.generation;
    if (!config_.tiers.empty()) {
      auto series = series_->open_device(id);
      if (series) {
        entry.series.emplace(std::move(*series));
      } else {
        // A series that cannot be opened is only logged: the device is still added and scheduled,
        // and reads of its series answer none.
        logger().error("series for device {}: {}", id, series.error().to_string());
      }
    }
    it = devices_.emplace(id, std::move(entry)).first;
  }
  arm_first_ping(id, it->second, now);
  schedule_snmp_poll(id, now);
}

void Engine::remove(std::uint32_t device_id) {
  snmp_poller_.cancel_job(device_id);
  auto it = devices_.find(device_id);
  if (it == devices_.end()) return;
  // Its timers stay in the heap; a later device under this id must not match them.
  retired_generations_[device_id] = it->second.generation + 1;
  devices_.erase(it);  // closes its series mapping first
  series_->remove_device(device_id);
}

void Engine::read_series(command::ReadSeries& request) {
  const DeviceEntry* entry = find(request.device_id);
  // An unknown device, one without a series and a tier past the end all answer none, so the caller
  // need not wait for its time-out.
  if (entry == nullptr || !entry->series || request.tier >= entry->series->tiers().size()) {
    request.reply.send(std::nullopt);
    return;
  }
  request.reply.send(entry->series->read_tier(request.tier, request.limit));
}

// Answers from the last good report already held and starts no poll, so the data may be older than
// the latest attempt.
void Engine::snmp_detail(command::SnmpDetail& request) {
  const DeviceEntry* entry = find(request.device_id);
  if (entry == nullptr || !entry->snmp.history.last_good_report) {
    request.reply.send(std::nullopt);
    return;
  }
  request.reply.send(*entry->snmp.history.last_good_report);
}

// Starts a poll at once for a known device that is not paused. The generation stays as it is, so
// pending timers remain valid.
void Engine::poll_now(std::uint32_t device_id) {
  const DeviceEntry* entry = find(device_id);
  if (entry == nullptr || entry->device.paused) return;
  start_snmp_poll(device_id, clock_->now());
}

void Engine::set_phases(const std::vector<std::pair<std::uint32_t, float>>& phases) {
  Instant now = clock_->now();
  for (auto [device_id, phase] : phases) {
    auto it = devices_.find(device_id);
    // A phase that is not a number has no place on the grid: the device keeps its own.
    if (it == devices_.end() || std::isnan(phase)) continue;
    DeviceEntry& entry = it->second;
    float clamped = clamp_phase(phase);
    // Comparing after clamping lets a repeated out-of-range phase match the stored one; an
    // unchanged phase must not re-arm the timers.
    if (entry.phase == clamped) continue;
    entry.phase = clamped;
    // Raised before arming, because the new timers take the current generation and those on the
    // old grid must become stale.
    entry.generation += 1;
    arm_first_ping(device_id, entry, now);
    schedule_snmp_poll(device_id, now);
  }
}

void Engine::stop() {
  for (auto& [id, entry] : devices_) {
    // Flushing is best effort: a failure is ignored so that the remaining series still get their
    // turn.
    if (entry.series) (void)entry.series->flush();
  }
}

}  // namespace pelmo_core::engine
