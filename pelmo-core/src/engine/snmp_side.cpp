// The engine's SNMP operations: the schedule and hold of each device's polls,
// the two UDP sockets, and the hand-over of datagrams, time-outs and finished
// polls between the loop and the poller.
#include "engine/engine.h"
#include "engine/engine_log.h"
#include "engine/schedule.h"
#include "engine/tokens.h"
#include "base/log.h"

namespace pelmo_core::engine {
namespace {

std::size_t family_index(const net::IpAddr& address) { return address.is_v4() ? kSnmpV4 : kSnmpV6; }

}  // namespace

Result<void> Engine::open_snmp_sockets() {
  const net::SocketAddr locals[2] = {{net::IpAddr::v4(0, 0, 0, 0), 0}, {net::IpAddr::v6({}), 0}};
  for (std::size_t family = 0; family < 2; ++family) {
    // A family without a socket is left out silently; its requests then fail.
    auto socket = io::UdpSocket::bind(locals[family]);
    if (!socket) continue;
    if (auto watched = poller_.watch_readable(socket->fd(), family == kSnmpV4 ? kTokenSnmpV4 : kTokenSnmpV6);
        !watched) {
      return fail(watched.error());
    }
    snmp_sockets_[family].emplace(std::move(*socket));
  }
  return {};
}

void Engine::schedule_snmp_poll(std::uint32_t device_id, Instant now) {
  auto it = devices_.find(device_id);
  if (it == devices_.end()) return;
  DeviceEntry& entry = it->second;
  if (!entry.device.snmp.enabled || entry.device.paused) {
    entry.snmp.next_due.reset();
    return;
  }
  Duration period = snmp_period(entry.device.snmp);
  // Re-arming never postpones a poll that is already scheduled.
  Instant due = entry.snmp.next_due ? std::min(*entry.snmp.next_due, now + period)
                                    : spread_snmp(now, device_id, period);
  entry.snmp.next_due = due;
  timers_.push(TimerEntry{.deadline = due, .kind = TimerKind::SnmpDue, .key = device_id,
                          .generation = entry.generation});
}

void Engine::on_snmp_due(const TimerEntry& timer, Instant now) {
  auto it = devices_.find(timer.key);
  if (it == devices_.end()) return;
  DeviceEntry& entry = it->second;
  if (entry.generation != timer.generation || !entry.device.snmp.enabled || entry.device.paused) return;
  Instant next = rearm(timer.deadline, now, snmp_period(entry.device.snmp));
  entry.snmp.next_due = next;
  timers_.push(TimerEntry{.deadline = next, .kind = TimerKind::SnmpDue, .key = timer.key,
                          .generation = timer.generation});
  if (entry.device.ping.enabled && (entry.state == PingState::Unknown || entry.state == PingState::Down)) {
    // The poll waits until the device comes up (apply_ping_result starts it).
    entry.snmp.held = true;
    bump(counters_->snmp_skipped);
    return;
  }
  entry.snmp.held = false;
  start_snmp_poll(timer.key, now);
}

void Engine::start_snmp_poll(std::uint32_t device_id, Instant now) {
  const DeviceEntry* entry = find(device_id);
  if (entry == nullptr || !entry->device.snmp.enabled) return;
  net::SocketAddr target{entry->device.address, entry->device.snmp.port};
  if (auto request = snmp_poller_.start_job(device_id, target, entry->device.snmp, now)) {
    send_snmp_request(*request, now);
  }
}

void Engine::cancel_snmp_poll(std::uint32_t device_id, DeviceEntry& entry) {
  snmp_poller_.cancel_job(device_id);
  entry.snmp.next_due.reset();
  entry.snmp.held = false;
}

void Engine::send_snmp_request(const snmp::poll::SnmpRequest& request, Instant now) {
  const auto& socket = snmp_sockets_[family_index(request.target.ip)];
  if (!socket) {
    logger().debug("snmp: no socket for {}", net::to_string(request.target));
  } else {
    if (auto sent = socket->send_to(request.datagram, request.target); !sent) {
      logger().debug("snmp send to {}: {}", net::to_string(request.target), sent.error().to_string());
    }
    bump(counters_->snmp_sent);
  }
  timers_.push(TimerEntry{.deadline = now + request.timeout, .kind = TimerKind::SnmpRequestTimeout,
                          .key = request.request_id});
}

void Engine::drain_snmp_socket(std::size_t family) {
  const auto& socket = snmp_sockets_[family];
  if (!socket) return;
  // What is left waits for the next turn: a flood on the socket cannot hold
  // the pings up for longer than this many datagrams take.
  for (; snmp_reads_left_[family] > 0; --snmp_reads_left_[family]) {
    auto received = socket->receive(snmp_buffer_);
    if (!received || !*received) return;  // nothing more, or a failure: both end this read
    bump(counters_->snmp_received);
    Instant now = clock_->now();
    auto datagram = std::span<const std::uint8_t>(snmp_buffer_.data(), (*received)->length);
    apply_snmp_outcome(snmp_poller_.on_datagram(datagram, (*received)->from, now), now, clock_->wall());
  }
}

void Engine::on_snmp_request_timeout(const TimerEntry& timer, Instant now, WallTime wall) {
  bump(counters_->snmp_timeouts);
  apply_snmp_outcome(snmp_poller_.on_timeout(timer.key, now), now, wall);
}

void Engine::apply_snmp_outcome(snmp::poll::PollOutcome outcome, Instant now, WallTime wall) {
  if (auto* request = std::get_if<snmp::poll::SnmpRequest>(&outcome)) {
    send_snmp_request(*request, now);
    return;
  }
  auto* report = std::get_if<snmp::SnmpReport>(&outcome);
  if (report == nullptr) return;
  bump(counters_->snmp_cycles);
  if (report->error) bump(counters_->snmp_failures);
  auto it = devices_.find(report->device_id);
  if (it == devices_.end()) return;  // removed while it was polled
  std::uint32_t device_id = report->device_id;
  auto shared = snmp::apply_report(it->second.snmp.history, std::move(*report), now, wall);
  emit(event::SnmpPolled{device_id, std::move(shared), wall});
}

}  // namespace pelmo_core::engine
