/*
 * Builds the engine and runs its loop on one thread. Engine::create opens the poller, waker,
 * sockets and series store, and run then repeats turn until a command ends it. A turn takes
 * waiting replies, fires the due timers, waits on the poller, takes what has arrived and handles
 * commands. Results travel outwards in two ways: emit collects events that leave for the pump in
 * batches, and a tick each second replaces the shared status snapshot.
 */
#include <algorithm>
#include <utility>

#include "engine/engine.h"
#include "engine/engine_log.h"
#include "engine/schedule.h"
#include "engine/tokens.h"
#include "icmp/inline_probe.h"
#include "base/log.h"
#include "base/unix_time.h"

namespace pelmo_core::engine {
namespace {

// One slot for each value of the 16-bit sequence number that send_ping draws; with fewer, that
// number would index past the end of slots_.
constexpr std::size_t kSlots = 65536;
constexpr std::size_t kReplyRoom = 256;
constexpr std::size_t kSnmpBufferBytes = 65536;
constexpr Duration kTickPeriod = std::chrono::seconds(1);
// Probe events held back at most, whatever their age.
constexpr std::size_t kMostHeldEvents = 16384;
// How much later than its deadline a wait may end: the timers due within it
// fire in one turn, and their echoes leave together.
constexpr Duration kWaitSlack = std::chrono::milliseconds(2);

// Keeps the fraction: 1250 microseconds give 1.25, not 1.
double milliseconds(Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

EngineParts system_parts() {
  // The engine's own thread sends every echo and watches the sockets: a worker
  // thread would add two hand-offs to each batch of echoes and gain nothing.
  auto inline_probe = [](icmp::Family family, std::shared_ptr<const io::Waker>) { return icmp::open_inline_probe(family); };
  return EngineParts{system_clock(), inline_probe};
}

// Any failure here ends the set-up, except that of opening a probe: its family's entry then stays
// empty, and send_ping records SendFailed for the devices of that family.
Result<std::unique_ptr<Engine>> Engine::create(EngineConfig config, EventSender events,
                                                EngineParts parts) {
  // Taken out first, because parts is moved into the engine before the probes are opened.
  ProbeSpawner spawn_probe = std::move(parts.spawn_probe);
  auto poller = io::Poller::create();
  if (!poller) return fail(poller.error());
  auto waker = io::Waker::create();
  if (!waker) return fail(waker.error());
  auto shared_waker = std::make_shared<const io::Waker>(std::move(*waker));
  // turn handles commands only after it has seen this token, so an engine that cannot watch its
  // waker would never take one.
  if (auto watched = poller->watch_readable(shared_waker->fd(), kTokenWake); !watched) {
    return fail(watched.error());
  }
  auto snmp_poller = snmp::poll::Poller::create();
  if (!snmp_poller) return fail(snmp_poller.error());
  auto engine = std::make_unique<Engine>(Key{}, std::move(config), std::move(events), std::move(parts),
                                         std::move(*poller), shared_waker, std::move(*snmp_poller));

  for (icmp::Family family : {icmp::Family::V4, icmp::Family::V6}) {
    auto probe = spawn_probe(family, shared_waker);
    if (probe) {
      engine->probes_[static_cast<std::size_t>(family)] = std::move(*probe);
    } else if (family == icmp::Family::V4) {
      logger().error("ICMPv4 socket: {}", probe.error().to_string());
    } else {
      logger().warn("ICMPv6 socket: {}; IPv6 targets will not be probed", probe.error().to_string());
    }
  }
  // With drain_before_wait the poller does not watch the probes. turn then drains them just before
  // each wait, and max_wait bounds how long a reply that arrives during the wait goes unnoticed.
  if (!engine->config_.drain_before_wait) {
    for (std::size_t family = 0; family < 2; ++family) {
      if (!engine->probes_[family]) continue;
      // The index is the numeric value of icmp::Family, as in the loop above, so the tokens must
      // follow the same order.
      auto token = family == 0 ? kTokenProbeV4 : kTokenProbeV6;
      if (auto done = engine->probes_[family]->register_with(engine->poller_, token); !done) {
        return fail(done.error());
      }
    }
  }
  if (auto opened = engine->open_snmp_sockets(); !opened) return fail(opened.error());
  auto store = series::SeriesStore::open(engine->config_.data_dir, engine->config_.tiers);
  if (!store) return fail(store.error());
  engine->series_.emplace(std::move(*store));
  return engine;
}

// started_ reads clock_, and slots_ reads started_, so the class has to declare these three in
// that order.
Engine::Engine(Key, EngineConfig config, EventSender events, EngineParts parts, io::Poller poller,
               std::shared_ptr<const io::Waker> waker, snmp::poll::Poller snmp_poller)
    : config_(std::move(config)),
      events_(std::move(events)),
      clock_(std::move(parts.clock)),
      poller_(std::move(poller)),
      waker_(std::move(waker)),
      commands_(std::make_shared<CommandChannel>()),
      counters_(std::make_shared<EngineCounters>()),
      status_(std::make_shared<StatusBoard>()),
      started_(clock_->now()),
      slots_(kSlots, InFlightSlot{started_, 0, 0, 0, false}),
      snmp_buffer_(kSnmpBufferBytes),
      snmp_poller_(std::move(snmp_poller)) {
  handle_ = EngineHandle{commands_, config_.data_dir, started_, waker_, counters_, status_};
  replies_.reserve(kReplyRoom);
  // Starts the chain of ticks; publish_status pushes each following one.
  timers_.push(TimerEntry{.deadline = started_ + kTickPeriod, .kind = TimerKind::Tick});
}

Engine::~Engine() {
  // Closed before the drain: handles keep the channel alive, so a command queued after the drain
  // would stay there and leave its caller waiting for the full time-out.
  commands_->close();
  // Commands still queued are dropped here; their reply channels answer none.
  commands_->drain();
  // The event pump ends once it has taken what is left.
  send_events();
  events_->close();
}

const DeviceEntry* Engine::find(std::uint32_t device_id) const {
  auto it = devices_.find(device_id);
  return it == devices_.end() ? nullptr : &it->second;
}

// Notes the time only for the first event of a batch, so the delay counts from the oldest one. A
// state change or a finished SNMP poll makes the whole batch urgent, and probe events queued
// earlier leave with it in their order.
void Engine::emit(EngineEvent event) {
  if (events_out_.empty()) events_held_since_ = clock_->now();
  urgent_event_ |= std::holds_alternative<event::StateChanged>(event) || std::holds_alternative<event::SnmpPolled>(event);
  events_out_.push_back(std::move(event));
}

void Engine::send_due_events() {
  if (events_out_.empty()) return;
  if (urgent_event_ || events_out_.size() >= kMostHeldEvents ||
      clock_->now() - events_held_since_ >= config_.probe_event_delay) {
    send_events();
  }
}

void Engine::send_events() {
  // A pump that has gone drops them.
  events_->send_all(events_out_);
  events_out_.clear();
  urgent_event_ = false;
}

void Engine::run() {
  io::set_wait_slack(kWaitSlack);
  while (turn()) {
  }
  logger().info("engine stopped");
}

// Replies are drained before the timers fire, so an echo already answered is not counted as lost
// when the loop runs late. With a time-out of 1000 ms, a reply received after 990 ms still counts
// if the turn starts at 1005 ms, because its slot is settled before the PingTimeout looks at it.
bool Engine::turn() {
  snmp_reads_left_.fill(kSnmpReadsPerTurn);
  drain_icmp_replies(clock_->wall());
  drain_snmp_socket(kSnmpV4);
  drain_snmp_socket(kSnmpV6);

  Instant now = clock_->now();
  WallTime wall = clock_->wall();
  fire_due_timers(now, wall);
  // Takes the replies that came in while the timers ran, since without registered probes they
  // would not end the wait.
  if (config_.drain_before_wait) drain_icmp_replies(wall);

  // Reads the clock again because firing the timers took time: if the next one was 10 ms away and
  // the work took 4 ms, the wait must be 6 ms.
  Duration wait = loop_wait(next_deadline(), clock_->now(), config_.max_wait);
  bool snmp_v4 = false;
  bool snmp_v6 = false;
  bool woken = false;
  auto ready = poller_.wait(wait);
  // After a failed wait the flags stay false, so this turn goes on without taking commands.
  if (!ready) {
    logger().error("poll: {}", ready.error().to_string());
  } else {
    // The probe tokens need no flag, as the ICMP replies are drained after every wait.
    for (std::uint64_t token : *ready) {
      snmp_v4 |= token == kTokenSnmpV4;
      snmp_v6 |= token == kTokenSnmpV6;
      woken |= token == kTokenWake;
    }
  }
  bump(counters_->wakeups);
  // Reset before looking at replies and commands, so a wake-up that arrives
  // while they are taken is not lost.
  if (woken) waker_->reset();

  drain_icmp_replies(clock_->wall());
  if (snmp_v4) drain_snmp_socket(kSnmpV4);
  if (snmp_v6) drain_snmp_socket(kSnmpV6);
  bool go_on = !woken || handle_command();
  send_due_events();
  return go_on;
}

// Fires until nothing is due at `now`. PingDue and Tick re-arm to a point after `now`, so a late
// engine does not loop here over the periods it missed.
void Engine::fire_due_timers(Instant now, WallTime wall) {
  while (auto due = timers_.pop_due(now)) {
    const TimerEntry& timer = *due;
    switch (timer.kind) {
      case TimerKind::PingDue:
        on_ping_due(timer, now);
        break;
      case TimerKind::SendRetry:
        retry_ping(timer.key, timer.generation, timer.attempt);
        break;
      case TimerKind::PingTimeout:
        on_ping_timeout(timer, wall);
        break;
      case TimerKind::SnmpDue:
        on_snmp_due(timer, now);
        break;
      case TimerKind::SnmpRequestTimeout:
        on_snmp_request_timeout(timer, now, wall);
        break;
      case TimerKind::Tick:
        publish_status(timer, now, wall);
        break;
    }
  }
  // Done once after the last timer, so the turn's echoes leave as one batch, and before the wait,
  // which would otherwise hold them back.
  for (auto& probe : probes_) {
    if (probe) probe->send_queued();
  }
}

void Engine::publish_status(const TimerEntry& tick, Instant now, WallTime wall) {
  std::vector<DeviceStatus> list;
  list.reserve(devices_.size());
  for (const auto& [id, entry] : devices_) {
    DeviceStatus status;
    status.id = id;
    status.state = entry.state;
    // The wall clock can be set back. If it reads 5 seconds before `since`, the age is 0; casting
    // -5 to unsigned would give a huge number.
    status.state_age_s = wall > entry.since
                             ? static_cast<std::uint64_t>(
                                   std::chrono::duration_cast<std::chrono::seconds>(wall - entry.since).count())
                             : 0;
    status.since = unix_seconds(entry.since);
    // Failures leave last_rtt alone, so a device that is down still shows the round trip of its
    // last success.
    if (entry.last_rtt) status.last_rtt_ms = milliseconds(*entry.last_rtt);
    status.loss_pct = loss_pct(entry.history, entry.history_len);
    status.sent = entry.sent;
    status.received = entry.received;
    status.consecutive_misses = entry.fails;
    status.paused = entry.device.paused;
    status.snmp = entry.snmp.history.summary;
    list.push_back(std::move(status));
  }
  std::sort(list.begin(), list.end(), [](const DeviceStatus& a, const DeviceStatus& b) { return a.id < b.id; });
  status_->replace(std::move(list));
  // Counted from the tick's own deadline, so lateness does not add up.
  timers_.push(TimerEntry{.deadline = rearm(tick.deadline, now, kTickPeriod), .kind = TimerKind::Tick});
}

}  // namespace pelmo_core::engine
