#pragma once

// Fakes for driving an engine by hand: a clock moved by the test and an echo
// layer whose replies the test decides.

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "engine/clock.h"
#include "engine/engine.h"
#include "icmp/probe.h"

namespace pelmo_test {

// A clock that moves only when told; Sleep moves it too.
class ManualClock final : public pelmo_core::engine::Clock {
 public:
  ManualClock();
  pelmo_core::engine::Instant now() const override { return now_; }
  pelmo_core::engine::WallTime wall() const override { return wall_; }
  void sleep_for(pelmo_core::engine::Duration duration) override { advance(duration); }

  void advance(pelmo_core::engine::Duration duration) {
    now_ += duration;
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(duration);
  }
  // Moves the monotonic clock to `at` (never back), the wall clock alongside.
  void advance_to(pelmo_core::engine::Instant at) {
    if (at > now_) advance(at - now_);
  }
  // Sets the wall clock alone, as an operator setting the time would.
  void set_wall(pelmo_core::engine::WallTime wall) { wall_ = wall; }

 private:
  pelmo_core::engine::Instant now_;
  pelmo_core::engine::WallTime wall_;
};

// One echo handed to a fake worker.
struct SentEcho {
  pelmo_core::net::IpAddr target;
  std::uint16_t seq = 0;
  std::uint8_t ttl = 0;
  std::uint32_t timeout_ms = 0;
  pelmo_core::engine::Instant at;
};

// The echo layer of one family as the test sees it. `respond` decides each
// echo's reply (none: silence); replies are handed out once the clock has
// reached their received_at.
class FakeEcho {
 public:
  explicit FakeEcho(std::shared_ptr<ManualClock> clock) : clock_(std::move(clock)) {}

  std::function<std::optional<pelmo_core::icmp::IcmpReply>(const SentEcho&)> respond;
  // Sends refused before the next one is taken, and how.
  int refuse = 0;
  pelmo_core::icmp::SendError refusal = pelmo_core::icmp::SendError::WouldBlock;

  std::vector<SentEcho> sent;
  std::vector<std::uint64_t> registered_tokens;

  // A reply handed out once the clock has reached its received_at.
  void queue(pelmo_core::icmp::IcmpReply reply) { replies_.push_back(reply); }
  // When the earliest queued reply becomes available.
  std::optional<pelmo_core::engine::Instant> next_reply_at() const;

  std::expected<void, pelmo_core::icmp::SendError> send(const SentEcho& echo);
  void drain(std::vector<pelmo_core::icmp::IcmpReply>& out);

 private:
  std::shared_ptr<ManualClock> clock_;
  std::deque<pelmo_core::icmp::IcmpReply> replies_;
};

// Replies Ok from the target after `rtt`.
std::function<std::optional<pelmo_core::icmp::IcmpReply>(const SentEcho&)> answer_after(
    pelmo_core::engine::Duration rtt);

// Engine parts over a manual clock and two fake echo layers; a null layer
// makes its family's worker fail to start with `failure`.
pelmo_core::engine::EngineParts fake_parts(std::shared_ptr<ManualClock> clock, std::shared_ptr<FakeEcho> v4,
                                           std::shared_ptr<FakeEcho> v6,
                                           std::string failure = "no ICMP socket");

// A device to upsert: pinged every second with a one-second time-out, down
// after 3 failures, up after 2 replies; SNMP off.
pelmo_core::store::Device device(std::uint32_t id, const char* address);

// An engine driven by hand: fake echo layers for both families, a manual
// clock, max_wait 0 so that a turn never sleeps, events kept for the test.
struct EngineRig {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<FakeEcho> v4 = std::make_shared<FakeEcho>(clock);
  std::shared_ptr<FakeEcho> v6 = std::make_shared<FakeEcho>(clock);
  pelmo_core::engine::EventSender events = std::make_shared<pelmo_core::Channel<pelmo_core::engine::EngineEvent>>();
  std::unique_ptr<pelmo_core::engine::Engine> engine;

  // The config every rig starts from: max_wait 0, probe events on and sent at
  // the end of every turn, no tiers.
  static pelmo_core::engine::EngineConfig config();

  explicit EngineRig(pelmo_core::engine::EngineConfig config = EngineRig::config());
  EngineRig(pelmo_core::engine::EngineConfig config, pelmo_core::engine::EngineParts parts);

  pelmo_core::engine::Instant start() const { return engine->handle().started; }
  const pelmo_core::engine::EngineCounters& counters() const { return *engine->handle().counters; }
  const pelmo_core::engine::DeviceEntry& entry(std::uint32_t id) const;

  // Sends the command and runs one turn, which handles it. False once stopped.
  bool command(pelmo_core::engine::Command command);
  // Turns at every timer deadline and every fake reply's arrival until
  // `until`, each at its own time, then moves the clock to `until` and turns
  // once more.
  void run_until(pelmo_core::engine::Instant until);
  void run_for(pelmo_core::engine::Duration duration) { run_until(clock->now() + duration); }

  void build(pelmo_core::engine::EngineConfig config, pelmo_core::engine::EngineParts parts);

  // Every event sent since the last call, oldest first.
  std::vector<pelmo_core::engine::EngineEvent> take_events();
  // The state changes among take_events(), as (device, from, to).
  std::vector<pelmo_core::engine::event::StateChanged> take_state_changes();
};

}  // namespace pelmo_test
