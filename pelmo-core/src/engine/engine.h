#pragma once

// The engine itself: one loop on one thread that alone owns the device table,
// the timers, the sockets, the in-flight echoes and the series. Other threads
// reach it only through its handle. engine::start runs it on its own thread;
// tests build one with fake parts and drive it turn by turn.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "engine/clock.h"
#include "engine/config.h"
#include "engine/counters.h"
#include "engine/device_entry.h"
#include "engine/handle.h"
#include "engine/messages.h"
#include "engine/snmp_side.h"
#include "engine/status.h"
#include "engine/timers.h"
#include "base/error.h"
#include "icmp/probe.h"
#include "io/poller.h"
#include "io/udp.h"
#include "io/waker.h"
#include "series/series_store.h"
#include "snmp/poll.h"

namespace pelmo_core::engine {

// Opens the echo probe of one family. A probe with a thread of its own wakes
// the engine through the waker when it has replies; one that the engine's own
// thread drives has no use for it.
using ProbeSpawner = std::function<Result<std::unique_ptr<icmp::IcmpProbe>>(
    icmp::Family, std::shared_ptr<const io::Waker>)>;

// What the platform supplies an engine with; tests substitute fakes.
struct EngineParts {
  std::shared_ptr<Clock> clock;
  ProbeSpawner spawn_probe;
};

// The system's clocks and, for each family, the inline probe
// (icmp/inline_probe.h): the engine's own thread sends every echo and reads
// every reply. The per-family worker thread (icmp::spawn_worker) is not used
// here; tests run it.
EngineParts system_parts();

class Engine {
 public:
  // Sets the engine up: poller and wake-up, ICMP probes (a family whose
  // probe cannot open is logged and left out; without drain_before_wait each
  // one is watched on the poller), SNMP sockets, series store, and the first
  // Tick one second after now. Fails with the set-up error.
  static Result<std::unique_ptr<Engine>> create(EngineConfig config, EventSender events,
                                                EngineParts parts);

  // Only create() makes engines; the key keeps the constructor to it.
  class Key {
    friend class Engine;
    Key() = default;
  };
  Engine(Key, EngineConfig config, EventSender events, EngineParts parts, io::Poller poller,
         std::shared_ptr<const io::Waker> waker, snmp::poll::Poller snmp_poller);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  // Closes the command channel, dropping what is still queued (their reply
  // channels answer none at once), and closes the ICMP probes.
  ~Engine();

  const EngineHandle& handle() const { return handle_; }

  // Runs turns until a Stop command, then logs "engine stopped".
  void run();

  // One turn of the loop: collect replies and datagrams, fire due timers,
  // wait on the poller for at most max_wait, then handle what woke it.
  // False once a Stop command was handled.
  bool turn();

  // Datagrams read from each SNMP socket in one turn, at most.
  static constexpr std::size_t kSnmpReadsPerTurn = 64;

  // What tests look at.
  const DeviceEntry* find(std::uint32_t device_id) const;
  const InFlightSlot& slot(std::uint16_t seq) const { return slots_[seq]; }
  std::uint16_t last_seq() const { return echo_seq_; }
  std::size_t timer_count() const { return timers_.size(); }
  std::optional<Instant> next_deadline() const {
    return timers_.empty() ? std::nullopt : std::optional<Instant>(timers_.top().deadline);
  }

 private:
  void emit(EngineEvent event);
  // Sends the events of this turn and earlier ones unless they may wait.
  void send_due_events();
  void send_events();
  void fire_due_timers(Instant now, WallTime wall);
  void publish_status(const TimerEntry& tick, Instant now, WallTime wall);

  // Ping scheduling and the state machine (ping.cpp).
  // Pushes the device's first PingDue under its current generation: on its
  // phase grid when it has a phase, else at its id's offset into the interval.
  // Nothing for a device whose ping is off or that is paused.
  void arm_first_ping(std::uint32_t device_id, const DeviceEntry& entry, Instant now);
  void on_ping_due(const TimerEntry& timer, Instant now);
  // A SendRetry: sends when the device still has that generation and pings.
  void retry_ping(std::uint32_t device_id, std::uint32_t generation, std::uint8_t attempt);
  void send_ping(std::uint32_t device_id, DeviceEntry& entry, std::uint8_t attempt);
  void on_ping_timeout(const TimerEntry& timer, WallTime wall);
  // The device an in-flight echo belongs to: none when it was removed, also
  // when another device has since been added under the same id.
  DeviceEntry* owner(const InFlightSlot& slot);
  // Ends an echo that had neither reply nor time-out as NoReply.
  void end_unanswered(InFlightSlot& slot, WallTime wall);
  void drain_icmp_replies(WallTime wall);
  // `entry` is the device's, found by the caller.
  void apply_ping_result(std::uint32_t device_id, DeviceEntry& entry, icmp::ProbeOutcome outcome,
                         std::optional<Duration> rtt, WallTime wall);

  // Commands (commands.cpp).
  bool handle_command();
  void upsert(store::Device device);
  void remove(std::uint32_t device_id);
  void read_series(command::ReadSeries& request);
  void snmp_detail(command::SnmpDetail& request);
  void poll_now(std::uint32_t device_id);
  void set_phases(const std::vector<std::pair<std::uint32_t, float>>& phases);
  void stop();

  // SNMP (snmp_side.cpp).
  Result<void> open_snmp_sockets();
  void schedule_snmp_poll(std::uint32_t device_id, Instant now);
  void start_snmp_poll(std::uint32_t device_id, Instant now);
  void cancel_snmp_poll(std::uint32_t device_id, DeviceEntry& entry);
  void send_snmp_request(const snmp::poll::SnmpRequest& request, Instant now);
  void drain_snmp_socket(std::size_t family);
  void on_snmp_due(const TimerEntry& timer, Instant now);
  void on_snmp_request_timeout(const TimerEntry& timer, Instant now, WallTime wall);
  void apply_snmp_outcome(snmp::poll::PollOutcome outcome, Instant now, WallTime wall);

  EngineConfig config_;
  EventSender events_;
  std::shared_ptr<Clock> clock_;
  io::Poller poller_;
  std::shared_ptr<const io::Waker> waker_;
  std::shared_ptr<CommandChannel> commands_;
  std::shared_ptr<EngineCounters> counters_;
  std::shared_ptr<StatusBoard> status_;
  Instant started_;
  EngineHandle handle_;

  TimerHeap timers_;
  std::vector<InFlightSlot> slots_;  // 65536, indexed by sequence number
  std::uint16_t echo_seq_ = 0;       // the last sequence number used
  std::unordered_map<std::uint32_t, DeviceEntry> devices_;
  // The generation a removed id starts from when it is added again.
  std::unordered_map<std::uint32_t, std::uint32_t> retired_generations_;
  std::vector<icmp::IcmpReply> replies_;  // reused by every drain
  // Events of the current turn: they leave together at its end, so that the
  // event pump wakes once a turn rather than once an event.
  std::vector<EngineEvent> events_out_;
  Instant events_held_since_;  // when the oldest of events_out_ was emitted
  bool urgent_event_ = false;  // events_out_ holds one that may not wait

  std::array<std::unique_ptr<icmp::IcmpProbe>, 2> probes_;   // by icmp::Family; none when it could not open
  std::array<std::optional<io::UdpSocket>, 2> snmp_sockets_;  // IPv4, IPv6; none when it could not bind
  std::vector<std::uint8_t> snmp_buffer_;                     // 65536 bytes, for both sockets
  std::array<std::size_t, 2> snmp_reads_left_{};              // datagrams each socket may still give this turn
  snmp::poll::Poller snmp_poller_;
  std::optional<series::SeriesStore> series_;  // always set once create() succeeded
};

}  // namespace pelmo_core::engine
