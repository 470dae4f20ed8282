// The road of one echo inside the engine: when a device's pings are due, how
// an echo is handed to its family's worker and tracked in an in-flight slot,
// how a reply or the engine's own time-out ends it, and what each result does
// to the device's history, series and state.
#include <algorithm>

#include "engine/engine.h"
#include "engine/engine_log.h"
#include "engine/schedule.h"
#include "base/log.h"
#include "base/unix_time.h"

namespace pelmo_core::engine {
namespace {

using icmp::ProbeOutcome;

// A PingDue that fires later than this skips its period's echo.
constexpr Duration kLateLimit = std::chrono::milliseconds(250);
// Retries of an echo the worker could not take, and their spacing.
constexpr std::uint8_t kMaxSendRetries = 100;
constexpr Duration kSendRetryDelay = std::chrono::milliseconds(2);
constexpr std::uint8_t kTtl = 64;
constexpr std::uint8_t kHistoryCap = 255;

std::atomic<std::uint64_t>& counter_of(EngineCounters& counters, ProbeOutcome outcome) {
  switch (outcome) {
    case ProbeOutcome::Ok:
      return counters.received;
    case ProbeOutcome::TimeExceeded:
    case ProbeOutcome::Unreachable:
      return counters.icmp_errors;
    case ProbeOutcome::NoReply:
      return counters.timeouts;
    case ProbeOutcome::SendFailed:
      return counters.send_errors;
  }
  return counters.timeouts;
}

bool pingable(const DeviceEntry& entry) { return entry.device.ping.enabled && !entry.device.paused; }

}  // namespace

void Engine::arm_first_ping(std::uint32_t device_id, const DeviceEntry& entry, Instant now) {
  if (!pingable(entry)) return;
  Duration interval = ping_interval(entry.device.ping);
  Instant due = entry.phase ? next_on_grid(started_, now, interval, *entry.phase)
                            : spread_ping(now, device_id, interval);
  timers_.push(TimerEntry{.deadline = due, .kind = TimerKind::PingDue, .key = device_id,
                          .generation = entry.generation});
}

void Engine::on_ping_due(const TimerEntry& timer, Instant now) {
  auto it = devices_.find(timer.key);
  if (it == devices_.end() || it->second.generation != timer.generation || !pingable(it->second)) return;
  Duration interval = ping_interval(it->second.device.ping);
  timers_.push_after(TimerEntry{.deadline = rearm(timer.deadline, now, interval), .kind = TimerKind::PingDue,
                                .key = timer.key, .generation = timer.generation},
                     interval);
  if (now - timer.deadline > kLateLimit) {
    bump(counters_->skipped_late);
    return;
  }
  send_ping(timer.key, it->second, 0);
}

void Engine::retry_ping(std::uint32_t device_id, std::uint32_t generation, std::uint8_t attempt) {
  auto it = devices_.find(device_id);
  if (it == devices_.end() || it->second.generation != generation || !it->second.device.ping.enabled) {
    return;
  }
  send_ping(device_id, it->second, attempt);
}

void Engine::send_ping(std::uint32_t device_id, DeviceEntry& entry, std::uint8_t attempt) {
  std::uint16_t seq = ++echo_seq_;
  Duration timeout = ping_timeout(entry.device.ping);
  InFlightSlot& slot = slots_[seq];
  if (slot.in_flight) {
    // 65536 echoes later the slot's echo has had neither reply nor time-out.
    end_unanswered(slot, clock_->wall());
  }
  auto& probe = probes_[static_cast<std::size_t>(icmp::family_of(entry.device.address))];
  if (!probe) {
    bump(counters_->send_errors);
    apply_ping_result(device_id, entry, ProbeOutcome::SendFailed, std::nullopt, clock_->wall());
    return;
  }
  Instant now = clock_->now();
  auto timeout_ms = static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
  auto sent = probe->send_echo(entry.device.address, seq, kTtl, timeout_ms);
  if (!sent) {
    if (sent.error() == icmp::SendError::WouldBlock && attempt < kMaxSendRetries) {
      bump(counters_->send_deferred);
      timers_.push(TimerEntry{.deadline = now + kSendRetryDelay, .kind = TimerKind::SendRetry,
                              .attempt = static_cast<std::uint8_t>(attempt + 1), .key = device_id,
                              .generation = entry.generation});
      return;
    }
    logger().debug("send to {}: {}", net::to_string(entry.device.address), icmp::to_string(sent.error()));
    bump(counters_->send_errors);
    apply_ping_result(device_id, entry, ProbeOutcome::SendFailed, std::nullopt, clock_->wall());
    return;
  }
  slot = InFlightSlot{now, device_id, slot.uses + 1, entry.born, true};
  bump(counters_->sent);
  entry.sent += 1;
  timers_.push_after(TimerEntry{.deadline = now + timeout, .kind = TimerKind::PingTimeout, .slot = seq,
                                .key = slot.uses},
                     timeout);
  if (config_.emit_probes) emit(event::ProbeSent{device_id, clock_->wall()});
}

void Engine::on_ping_timeout(const TimerEntry& timer, WallTime wall) {
  InFlightSlot& slot = slots_[timer.slot];
  if (slot.uses != timer.key || !slot.in_flight) return;
  end_unanswered(slot, wall);
}

DeviceEntry* Engine::owner(const InFlightSlot& slot) {
  auto it = devices_.find(slot.device_id);
  if (it == devices_.end() || it->second.born != slot.born) return nullptr;
  return &it->second;
}

void Engine::end_unanswered(InFlightSlot& slot, WallTime wall) {
  slot.in_flight = false;
  bump(counters_->timeouts);
  // An echo of a device since removed, or of an earlier device under the same id, counts for no one.
  if (DeviceEntry* entry = owner(slot)) apply_ping_result(slot.device_id, *entry, ProbeOutcome::NoReply, std::nullopt, wall);
}

void Engine::drain_icmp_replies(WallTime wall) {
  for (auto& probe : probes_) {
    if (probe) probe->drain_replies(replies_);
  }
  for (const icmp::IcmpReply& reply : replies_) {
    InFlightSlot& slot = slots_[reply.seq];
    if (!slot.in_flight) continue;
    DeviceEntry* entry = owner(slot);
    if (entry == nullptr) {
      slot.in_flight = false;
      continue;
    }
    // Only an echo reply must come from the device itself; reports come from routers.
    if (reply.outcome == ProbeOutcome::Ok && reply.from != entry->device.address) continue;
    Duration rtt = reply.rtt ? *reply.rtt : std::max<Duration>(reply.received_at - slot.sent_at, Duration::zero());
    // Slower than the time-out: the echo's PingTimeout ends it.
    if (rtt > ping_timeout(entry->device.ping)) continue;
    slot.in_flight = false;
    bump(counter_of(*counters_, reply.outcome));
    apply_ping_result(slot.device_id, *entry, reply.outcome, rtt, wall);
  }
  replies_.clear();
}

void Engine::apply_ping_result(std::uint32_t device_id, DeviceEntry& entry, icmp::ProbeOutcome outcome,
                               std::optional<Duration> rtt, WallTime wall) {
  if (entry.device.paused) return;
  bool failure = outcome != ProbeOutcome::Ok;
  entry.history = entry.history << 1 | (failure ? 1U : 0U);
  entry.history_len = static_cast<std::uint8_t>(std::min<unsigned>(entry.history_len + 1U, kHistoryCap));
  if (!failure) {
    entry.received += 1;
    entry.last_rtt = rtt;
  }
  if (entry.series) entry.series->record(unix_seconds(wall), series_value(failure, rtt));
  if (failure) {
    entry.fails += 1;
    entry.oks = 0;
  } else {
    entry.oks += 1;
    entry.fails = 0;
  }
  PingState before = entry.state;
  PingState after = next_state(before, failure, entry.fails, entry.oks, entry.device.ping.down_after,
                               entry.device.ping.up_after);
  if (after != before) {
    entry.state = after;
    entry.since = wall;
    emit(event::StateChanged{device_id, before, after, wall});
  }
  if (config_.emit_probes) emit(event::ProbeResult{device_id, outcome, rtt, wall});
  if (after == PingState::Up && before != PingState::Up && entry.snmp.held && entry.device.snmp.enabled &&
      !entry.device.paused) {
    // The poll that came due while the device was unknown or down.
    entry.snmp.held = false;
    start_snmp_poll(device_id, clock_->now());
  }
}

}  // namespace pelmo_core::engine
