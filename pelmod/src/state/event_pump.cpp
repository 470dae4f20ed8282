// Outages across runs. A device's outage row stays open while it is down; a
// run that stops meanwhile, cleanly or killed, leaves the row open, and the
// next run starts knowing nothing of the device's state. Until the device's
// first settled state in this run, an open row is one an earlier run left:
// - down: the row is still the device's outage (open_outage finds it), with
//   its acknowledgement and note; no second row;
// - up: the outage ended while nobody watched; the row ends now;
// - unknown (a pause reset the device): the row ends, as any outage ends on a pause;
// - suspect settles nothing: a later change decides.
// A device paused before it reported a state (at the start, every paused one)
// gets no change from the engine, so the change applier ends its row
// (end_outages_left_open). Once settled, the plain rule holds: down opens the
// device's outage (or finds the open one), leaving down ends it.
#include "state/event_pump.h"

#include <cmath>
#include <type_traits>

#include "engine/ping_state.h"
#include "base/log.h"
#include "base/unix_time.h"
#include "state/server_log.h"
#include "store/devices_maps.h"
#include "store/events_settings.h"

namespace pelmod::server {
namespace {

namespace engine = pelmo_core::engine;
namespace store = pelmo_core::store;
using engine::PingState;
using engine::WallTime;
using Steady = std::chrono::steady_clock;

bool before_1970(WallTime at) { return at.time_since_epoch().count() < 0; }

// The device's open outage, opened now when it has none; none for a device the
// store no longer holds (deleted while the engine still reported it).
store::StoreResult<std::optional<std::int64_t>> open_stored_outage(store::Connection& db, store::Id32 device,
                                                                   store::Time at) {
  auto stored = store::has_device(db, device);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return std::nullopt;
  auto opened = store::open_outage(db, device, at);
  if (!opened) return std::unexpected(opened.error());
  return *opened;
}

void log_left_open_end(std::int64_t event_id, store::Id32 device) {
  logger().info("ended outage {} of device {}, left open by an earlier run", event_id, device);
}

}  // namespace

void end_outages_left_open(Store& store, std::span<const store::Id32> paused, store::Time at) {
  if (paused.empty()) return;
  auto db = store.lock();
  // A poisoned lock was reported by its holder; the rows stay open.
  if (!db) return;
  for (store::Id32 device : paused) {
    auto closed = store::close_outage(**db, device, at);
    if (!closed) {
      logger().error("close outage for device {}: {}", device, closed.error().message());
    } else if (*closed) {
      log_left_open_end(**closed, device);
    }
  }
}

std::int64_t unix_ms(WallTime at) {
  if (before_1970(at)) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

double rtt_ms(engine::Duration rtt) {
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(rtt);
  double seconds = static_cast<double>(whole.count()) + static_cast<double>((rtt - whole).count()) / 1e9;
  return std::round(seconds * 1000.0 * 100.0) / 100.0;
}

EventPump::EventPump(StoreHandle store, BroadcastSender events, Steady::time_point now)
    : store_(std::move(store)), events_(std::move(events)), last_flush_(now) {}

void EventPump::handle(const engine::EngineEvent& event, WallTime wall_now) {
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, engine::event::ProbeSent>) {
          sent_.push_back({e.device_id, unix_ms(e.at)});
        } else if constexpr (std::is_same_v<T, engine::event::ProbeResult>) {
          std::optional<double> rtt;
          if (e.rtt) rtt = rtt_ms(*e.rtt);
          results_.push_back({e.device_id, e.outcome == pelmo_core::icmp::ProbeOutcome::Ok, rtt, unix_ms(e.at)});
        } else if constexpr (std::is_same_v<T, engine::event::StateChanged>) {
          state_changed(e, wall_now);
        } else {
          static_assert(std::is_same_v<T, engine::event::SnmpPolled>);
          snmp_polled(e);
        }
      },
      event);
}

void EventPump::maybe_flush(Steady::time_point now, WallTime wall_now) {
  auto since = now < last_flush_ ? Steady::duration::zero() : now - last_flush_;
  if (since < kProbeWindow || (sent_.empty() && results_.empty())) return;
  if (events_.receiver_count() > 0) events_.send(probes_message(unix_ms(wall_now), results_, sent_));
  sent_.clear();
  results_.clear();
  last_flush_ = now;
}

void EventPump::state_changed(const engine::event::StateChanged& change, WallTime wall_now) {
  store::Time at = before_1970(change.at) ? pelmo_core::unix_seconds(wall_now) : pelmo_core::unix_seconds(change.at);
  // Suspect settles nothing (see the top of this file).
  const bool first_settled = change.to != PingState::Suspect && settled_.insert(change.device_id).second;
  std::optional<std::int64_t> event_id;
  // A poisoned lock skips the row silently; the message still goes out.
  if (auto db = store_->lock()) {
    if (change.to == PingState::Down) {
      auto opened = open_stored_outage(**db, change.device_id, at);
      if (opened) {
        event_id = *opened;
      } else {
        logger().error("record outage for device {}: {}", change.device_id, opened.error().message());
      }
    } else if (change.from == PingState::Down || first_settled) {
      auto closed = store::close_outage(**db, change.device_id, at);
      if (!closed) {
        logger().error("close outage for device {}: {}", change.device_id, closed.error().message());
      } else {
        event_id = *closed;
        if (event_id && change.from != PingState::Down) log_left_open_end(*event_id, change.device_id);
      }
    }
  }
  switch (change.to) {
    case PingState::Down:
      logger().warn("fault: device {} is down", change.device_id);
      break;
    case PingState::Suspect:
      logger().debug("device {} is suspect", change.device_id);
      break;
    case PingState::Up:
      if (change.from == PingState::Down) logger().info("cleared: device {} is up again", change.device_id);
      break;
    case PingState::Unknown:
      break;
  }
  events_.send(status_changed_message(at, event_id, engine::state_name(change.from), change.device_id,
                                      engine::state_name(change.to)));
}

void EventPump::snmp_polled(const engine::event::SnmpPolled& polled) {
  const pelmo_core::snmp::SnmpReport& report = *polled.report;
  if (report.error) {
    logger().info("snmp: device {} poll failed: {}", polled.device_id, *report.error);
  } else {
    logger().debug("snmp: device {} {} interfaces in {} ms", polled.device_id, report.interfaces.size(),
                   report.duration_ms);
  }
  events_.send(snmp_polled_message(pelmo_core::unix_seconds(polled.at), report.duration_ms, report.error,
                                   polled.device_id, report.interfaces.size(), report.sys_name));
}

void event_pump(EventReceiver events, StoreHandle store, BroadcastSender sender) {
  const BroadcastSender wakes = sender;
  EventPump pump(std::move(store), std::move(sender), Steady::now());
  for (;;) {
    auto next = events->recv_for(kPumpWait);
    // The messages of one batch wake each stream session once, and go to its
    // client in one write rather than one each.
    const WakeHold held = wakes.hold_wakes();
    if (next) {
      // The engine sends its events in batches: take the rest of the batch
      // with one lock and one clock reading.
      auto wall_now = std::chrono::system_clock::now();
      pump.handle(*next, wall_now);
      for (const engine::EngineEvent& queued : events->drain()) pump.handle(queued, wall_now);
    } else if (events->closed()) {
      // The engine may have sent its last events between the wait and the close.
      for (const engine::EngineEvent& last : events->drain()) pump.handle(last, std::chrono::system_clock::now());
      return;
    }
    pump.maybe_flush(Steady::now(), std::chrono::system_clock::now());
  }
}

}  // namespace pelmod::server
