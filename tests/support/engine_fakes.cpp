/*
 * Drives the engine by hand, without a network or real waiting. The probes made by fake_parts pass
 * each send to a FakeEcho, which records it and queues the reply its `respond` function makes, due
 * at a time on the shared ManualClock. EngineRig moves that clock from one due time to the next
 * and turns the engine at each, so results depend on no real delay.
 */
#include "engine_fakes.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace pelmo_test {

using namespace pelmo_core;

namespace {

class FakeProbe final : public icmp::IcmpProbe {
 public:
  explicit FakeProbe(std::shared_ptr<FakeEcho> echo) : echo_(std::move(echo)) {}

  Result<void> register_with(io::Poller&, std::uint64_t token) override {
    echo_->registered_tokens.push_back(token);
    return {};
  }
  std::expected<void, icmp::SendError> send_echo(const net::IpAddr& target, std::uint16_t seq, std::uint8_t ttl,
                                                 std::uint32_t timeout_ms) override {
    // The send time is left empty here; FakeEcho stamps it from the clock.
    return echo_->send(SentEcho{target, seq, ttl, timeout_ms, {}});
  }
  void drain_replies(std::vector<icmp::IcmpReply>& out) override { echo_->drain(out); }
  std::uint16_t identifier() const override { return 1; }

 private:
  std::shared_ptr<FakeEcho> echo_;
};

}  // namespace

ManualClock::ManualClock()
    : now_(engine::Instant{} + std::chrono::hours(1000)),
      // 2024-01-01 00:00:00 UTC
      wall_(engine::WallTime{} + std::chrono::seconds(1704067200)) {}

std::expected<void, icmp::SendError> FakeEcho::send(const SentEcho& echo) {
  // Refusals count down: with `refuse` at 2, the next two sends fail and are not recorded, and the
  // third goes through.
  if (refuse > 0) {
    --refuse;
    return std::unexpected(refusal);
  }
  SentEcho stamped = echo;
  // The stamp must come before `respond` runs, since answer_after reckons the arrival from it.
  stamped.at = clock_->now();
  sent.push_back(stamped);
  // Without a `respond` function, or when it gives none, the echo counts as sent but stays
  // unanswered.
  if (respond) {
    if (auto reply = respond(stamped)) replies_.push_back(*reply);
  }
  return {};
}

std::optional<engine::Instant> FakeEcho::next_reply_at() const {
  if (replies_.empty()) return std::nullopt;
  // The queue is sorted only when drained, so the earliest reply has to be searched for.
  return std::min_element(replies_.begin(), replies_.end(),
                          [](const auto& a, const auto& b) { return a.received_at < b.received_at; })
      ->received_at;
}

void FakeEcho::drain(std::vector<icmp::IcmpReply>& out) {
  // Replies come out in arrival order once their time has come.
  std::stable_sort(replies_.begin(), replies_.end(),
                   [](const auto& a, const auto& b) { return a.received_at < b.received_at; });
  // A reply due exactly now is taken. With replies at 5, 3 and 9 and the clock at 5, those at 3
  // and 5 come out in that order and 9 stays.
  while (!replies_.empty() && replies_.front().received_at <= clock_->now()) {
    out.push_back(replies_.front());
    replies_.pop_front();
  }
}

std::function<std::optional<icmp::IcmpReply>(const SentEcho&)> answer_after(engine::Duration rtt) {
  return [rtt](const SentEcho& echo) {
    return icmp::IcmpReply{rtt, echo.at + rtt, echo.seq, echo.target, icmp::ProbeOutcome::Ok};
  };
}

engine::EngineParts fake_parts(std::shared_ptr<ManualClock> clock, std::shared_ptr<FakeEcho> v4,
                               std::shared_ptr<FakeEcho> v6, std::string failure) {
  // The lambda holds the fakes by value, so they live as long as the parts that carry it.
  auto spawn = [v4, v6, failure](icmp::Family family,
                                 std::shared_ptr<const io::Waker>) -> Result<std::unique_ptr<icmp::IcmpProbe>> {
    auto& echo = family == icmp::Family::V4 ? v4 : v6;
    // A null echo makes just that family fail to open, with `failure` as the error.
    if (!echo) return fail(failure);
    return std::unique_ptr<icmp::IcmpProbe>(std::make_unique<FakeProbe>(echo));
  };
  return engine::EngineParts{std::move(clock), spawn};
}

store::Device device(std::uint32_t id, const char* address) {
  store::Device d;
  d.id = id;
  d.name = "device " + std::to_string(id);
  // The address must be a valid IP literal, as the parse result is used unchecked.
  d.address = *net::parse_ip(address);
  d.ping = settings::PingSettings{true, 1000, 1000, 3, 2};
  d.snmp = settings::SnmpSettings::defaults();
  return d;
}

engine::EngineConfig EngineRig::config() {
  engine::EngineConfig config;
  config.max_wait = engine::Duration::zero();
  config.emit_probes = true;
  config.probe_event_delay = engine::Duration::zero();
  return config;
}

EngineRig::EngineRig(engine::EngineConfig config) { build(std::move(config), fake_parts(clock, v4, v6)); }

EngineRig::EngineRig(engine::EngineConfig config, engine::EngineParts parts) {
  build(std::move(config), std::move(parts));
}

void EngineRig::build(engine::EngineConfig config, engine::EngineParts parts) {
  auto made = engine::Engine::create(std::move(config), events, std::move(parts));
  if (!made) throw std::runtime_error(made.error().to_string());
  engine = std::move(*made);
}

const engine::DeviceEntry& EngineRig::entry(std::uint32_t id) const {
  const engine::DeviceEntry* found = engine->find(id);
  if (found == nullptr) throw std::runtime_error("no device " + std::to_string(id));
  return *found;
}

bool EngineRig::command(engine::Command command) {
  engine->handle().send_command(std::move(command));
  return engine->turn();
}

void EngineRig::run_until(engine::Instant until) {
  while (true) {
    std::optional<engine::Instant> next = engine->next_deadline();
    // Replies are looked up in the rig's own v4 and v6, also when it was built from other parts.
    // An engine deadline at 1000 ms and a reply due at 20 ms make the first stop 20 ms.
    for (const auto& echo : {v4, v6}) {
      auto reply = echo->next_reply_at();
      if (reply && (!next || *reply < *next)) next = reply;
    }
    // A time equal to `until` still gets its turn. The loop ends only if turns use up or move on
    // what was due.
    if (!next || *next > until) break;
    clock->advance_to(*next);
    engine->turn();
  }
  // The clock ends exactly at `until`, with a last turn there even when nothing was due.
  clock->advance_to(until);
  engine->turn();
}

std::vector<engine::EngineEvent> EngineRig::take_events() {
  auto queued = events->drain();
  return {std::make_move_iterator(queued.begin()), std::make_move_iterator(queued.end())};
}

std::vector<engine::event::StateChanged> EngineRig::take_state_changes() {
  std::vector<engine::event::StateChanged> changes;
  // This empties the whole queue, so events of other kinds are dropped; a test that needs both
  // must use take_events.
  for (auto& e : take_events()) {
    if (auto* change = std::get_if<engine::event::StateChanged>(&e)) changes.push_back(*change);
  }
  return changes;
}

}  // namespace pelmo_test
