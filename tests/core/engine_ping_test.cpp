// Ping scheduling and the state machine, against a fake echo layer on a clock
// the test moves: floors, the state table, what replies are accepted, late
// timers, send retries, slot reuse, phases, the series and the snapshot.
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "engine_fakes.h"
#include "log_capture.h"
#include "base/splitmix.h"

using namespace pelmo_core;
using namespace pelmo_core::engine;
using namespace pelmo_core::settings;
using namespace std::chrono_literals;
using icmp::IcmpReply;
using icmp::ProbeOutcome;
using pelmo_test::EngineRig;
using pelmo_test::SentEcho;

namespace {

// For address literals that are known to parse: the result is dereferenced without a check.
net::IpAddr ip(const char* text) { return *net::parse_ip(text); }

store::Device device(std::uint32_t id, const char* address, PingSettings ping) {
  store::Device d = pelmo_test::device(id, address);
  d.ping = ping;
  return d;
}

// Upserts the device and puts it at phase 0, so that it pings at start + k × interval.
void ping_add_on_grid(EngineRig& rig, store::Device d, float phase = 0.0F) {
  // The id has to be read first, because the next line moves the device away.
  std::uint32_t id = d.id;
  rig.command(command::Upsert{std::move(d)});
  // The phase is a fraction of the interval. With 1000 ms, phase 0 puts the sends at 1 s, 2 s and
  // so on, and 0.25 puts them a quarter of a second after each full one.
  rig.command(command::SetPhases{{{id, phase}}});
}

std::vector<Duration> ping_send_times(const EngineRig& rig, const pelmo_test::FakeEcho& echo) {
  std::vector<Duration> times;
  for (const SentEcho& e : echo.sent) times.push_back(e.at - rig.start());
  return times;
}

// Answers the k-th echo when answers[k] is set, else stays silent.
void answer_pattern(pelmo_test::FakeEcho& echo, std::vector<bool> answers) {
  // The count is shared through a pointer because the lambda cannot change what it captured by
  // value, and because copies of the stored function then go on from the same number.
  auto count = std::make_shared<std::size_t>(0);
  echo.respond = [answers, count](const SentEcho& e) -> std::optional<IcmpReply> {
    std::size_t k = (*count)++;
    // Echoes past the end of the list stay silent as well. The count runs over all echoes of this
    // fake layer, not over those of one device, so a pattern suits a family with a single device.
    if (k >= answers.size() || !answers[k]) return std::nullopt;
    return IcmpReply{2ms, e.at + 2ms, e.seq, e.target, ProbeOutcome::Ok};
  };
}

using Change = std::pair<PingState, PingState>;

std::vector<Change> changes(EngineRig& rig) {
  std::vector<Change> out;
  for (const auto& c : rig.take_state_changes()) out.emplace_back(c.from, c.to);
  return out;
}

}  // namespace

TEST(EnginePing, FloorsOfIntervalAndTimeout) {
  EngineRig rig;
  // An interval of 50 ms and a time-out of 20 ms are both below the floor, and both are raised to
  // 100 ms.
  ping_add_on_grid(rig, device(1, "10.0.0.1", PingSettings{true, 50, 20, 3, 2}));
  // One millisecond past the tenth send at 1000 ms, and well before that echo's time-out at 1100
  // ms.
  rig.run_until(rig.start() + 1001ms);
  auto times = ping_send_times(rig, *rig.v4);
  ASSERT_EQ(times.size(), 10U);
  for (std::size_t k = 0; k < times.size(); ++k) EXPECT_EQ(times[k], (k + 1) * 100ms) << k;
  EXPECT_EQ(rig.v4->sent[0].timeout_ms, 100U);
  EXPECT_EQ(rig.v4->sent[0].ttl, 64);
  // Each silent echo ends 100 ms after it was sent.
  EXPECT_EQ(rig.counters().sent.load(), 10U);
  // The echo of 100 ms ends at 200 ms and the ninth, of 900 ms, ends at 1000 ms. The tenth is
  // still open, so there is one time-out fewer than there are sends.
  EXPECT_EQ(rig.counters().timeouts.load(), 9U);
  // The run of failures keeps counting after the device went down at the third.
  EXPECT_EQ(rig.entry(1).fails, 9U);
}

TEST(EnginePing, MissesAndRepliesMoveTheState) {
  EngineRig rig;
  // ok | fail fail | ok | fail fail fail | ok fail | ok ok
  answer_pattern(*rig.v4, {true, false, false, true, false, false, false, true, false, true, true});
  ping_add_on_grid(rig, device(1, "10.0.0.1", PingSettings{true, 1000, 500, 3, 2}));
  // The eleventh echo leaves at 11 s, and 11.6 s is past the point where its 500 ms would have run
  // out.
  rig.run_until(rig.start() + 11600ms);
  using S = PingState;
  // Result 1 brings Up. Result 2 gives Suspect and 3 changes nothing, then 4 brings Up again.
  // Results 5 to 7 are three misses: Suspect at 5, Down at 7. Reply 8 is not enough and miss 9
  // breaks its run, so Up comes with replies 10 and 11.
  EXPECT_EQ(changes(rig), (std::vector<Change>{{S::Unknown, S::Up},
                                               {S::Up, S::Suspect},
                                               {S::Suspect, S::Up},
                                               {S::Up, S::Suspect},
                                               {S::Suspect, S::Down},
                                               {S::Down, S::Up}}));
  const DeviceEntry& e = rig.entry(1);
  EXPECT_EQ(e.state, S::Up);
  // Counts replies 10 and 11; the miss in between has wiped out reply 8.
  EXPECT_EQ(e.oks, 2U);
  EXPECT_EQ(e.sent, 11U);
  EXPECT_EQ(e.received, 5U);
  EXPECT_EQ(e.history_len, 11);
  // Results 2, 3, 5, 6, 7 and 9 failed. Result 11 is bit 0, so result 9 is bit 2, results 7 to 5
  // are bits 4 to 6, and results 3 and 2 are bits 8 and 9.
  EXPECT_EQ(e.history, 0b01101110100U) << "newest result in bit 0, failures set";
  // The clock stands at 11.6 s: 600 ms back is the send at 11 s, and the reply came 2 ms after it.
  EXPECT_EQ(e.since, rig.clock->wall() - 600ms + 2ms) << "the wall time of the reply that changed it";
}

TEST(EnginePing, OneFailureIsEnoughWithDownAfterZeroOrOne) {
  for (std::uint8_t down_after : {0, 1}) {
    EngineRig rig;
    answer_pattern(*rig.v4, {false});
    // The second device uses the other family so that it has a pattern of its own: its first echo
    // is answered, which makes the later miss a fall from Up.
    answer_pattern(*rig.v6, {true, false});
    ping_add_on_grid(rig, device(1, "10.0.0.1", PingSettings{true, 1000, 500, down_after, 2}));
    ping_add_on_grid(rig, device(2, "fd00::1", PingSettings{true, 1000, 500, down_after, 2}));
    // Past 2.5 s, when the unanswered second echo of the IPv6 device runs out.
    rig.run_until(rig.start() + 2600ms);
    EXPECT_EQ(rig.entry(1).state, PingState::Down) << "from unknown, down_after " << int(down_after);
    EXPECT_EQ(rig.entry(2).state, PingState::Down) << "from up, down_after " << int(down_after);
  }
}

TEST(EnginePing, DownNeedsUpAfterRepliesInARow) {
  EngineRig rig;
  // Down after one failure; then ok ok fail ok ok ok.
  answer_pattern(*rig.v4, {false, true, true, false, true, true, true});
  ping_add_on_grid(rig, device(1, "10.0.0.1", PingSettings{true, 1000, 500, 1, 3}));
  rig.run_until(rig.start() + 7600ms);
  using S = PingState;
  // The miss in fourth place comes while the device is down. It reports no change, but it ends a
  // run of two replies, so three more are needed.
  EXPECT_EQ(changes(rig), (std::vector<Change>{{S::Unknown, S::Down}, {S::Down, S::Up}}));
  // The change came with the third reply in a row, the seventh result.
  EXPECT_EQ(rig.entry(1).since, rig.clock->wall() - 600ms + 2ms);
}

TEST(EnginePing, OnlyAnEchoReplyFromTheDeviceCounts) {
  EngineRig rig;
  rig.v4->respond = [](const SentEcho& e) {
    // Number and outcome are right and only the sender is wrong, so the sender alone decides that
    // the reply does not count.
    return IcmpReply{1ms, e.at + 1ms, e.seq, ip("10.0.0.99"), ProbeOutcome::Ok};
  };
  ping_add_on_grid(rig, device(1, "10.0.0.1", PingSettings{true, 1000, 500, 3, 2}));
  // After the stray reply at 1001 ms and before the time-out at 1500 ms, so an echo that had been
  // ended by the reply would show.
  rig.run_until(rig.start() + 1100ms);
  EXPECT_EQ(rig.counters().received.load(), 0U);
  EXPECT_TRUE(rig.engine->slot(rig.engine->last_seq()).in_flight) << "the echo waits for its time-out";
  rig.run_until(rig.start() + 1600ms);
  EXPECT_EQ(rig.counters().timeouts.load(), 1U);
  EXPECT_EQ(rig.entry(1).fails, 1U);

  // A report from a router is taken from wherever it comes.
  rig.v4->respond = [](const SentEcho& e) {
    return IcmpReply{3ms, e.at + 3ms, e.seq, ip("192.0.2.1"), ProbeOutcome::TimeExceeded};
  };
  rig.run_until(rig.start() + 2100ms);
  // The report ends the second echo at 2003 ms, long before its time-out at 2500 ms, and counts as
  // a failure.
  EXPECT_EQ(rig.counters().icmp_errors.load(), 1U);
  EXPECT_EQ(rig.entry(1).fails, 2U);
}

TEST(EnginePing, AnEchoIsWaitedForAtMostAMinute) {
  EngineRig rig;
  ping_add_on_grid(rig, device(1, "10.0.0.1", PingSettings{true, 1000, 4000000000U, 3, 2}));
  rig.run_until(rig.start() + 1001ms);
  ASSERT_EQ(rig.v4->sent.size(), 1U);
  // The limit is applied when the echo is sent, while the device keeps the value it was given.
  EXPECT_EQ(rig.v4->sent[0].timeout_ms, 60000U);
  EXPECT_EQ(rig.entry(1).device.ping.timeout_ms, 4000000000U) << "the stored setting is kept";
  std::uint16_t first = rig.v4->sent[0].seq;
  // The first echo left at 1 s, so it ends at 61 s and is still open one millisecond earlier.
  rig.run_until(rig.start() + 1s + 60s - 1ms);
  EXPECT_TRUE(rig.engine->slot(first).in_flight);
  rig.run_until(rig.start() + 1s + 60s);
  EXPECT_FALSE(rig.engine->slot(first).in_flight);
  // One echo a second, each ended a minute after it left: 60 in flight at most.
  std::size_t in_flight = 0;
  // By 61 s there were 61 sends, at 1 s to 61 s, and the first has just ended.
  for (const SentEcho& e : rig.v4->sent) in_flight += rig.engine->slot(e.seq).in_flight ? 1 : 0;
  EXPECT_EQ(in_flight, 60U);
  EXPECT_EQ(rig.counters().timeouts.load(), 1U);
}

TEST(EnginePing, ARoundTripLongerThanTheTimeoutIsIgnored) {
  EngineRig rig;
  // The reply comes at once but says it took 1.5 s.
  rig.v4->respond = [](const SentEcho& e) {
    // Arrival and reported round trip differ on purpose: the packet is there after 10 ms, but 1500
    // ms is more than the 1000 ms allowed, and the reported value decides.
    return IcmpReply{1500ms, e.at + 10ms, e.seq, e.target, ProbeOutcome::Ok};
  };
  ping_add_on_grid(rig, device(1, "10.0.0.1", PingSettings{true, 5000, 1000, 3, 2}));
  // The first echo leaves at 5 s and its reply comes at 5010 ms. The echo has to stay open until
  // its time-out at 6 s.
  rig.run_until(rig.start() + 5500ms);
  EXPECT_EQ(rig.counters().received.load(), 0U);
  EXPECT_TRUE(rig.engine->slot(rig.engine->last_seq()).in_flight);
  rig.run_until(rig.start() + 6000ms);
  EXPECT_EQ(rig.counters().timeouts.load(), 1U);
  EXPECT_FALSE(rig.engine->slot(rig.engine->last_seq()).in_flight);

  // Without a reported round trip the engine measures it from the send.
  rig.v4->respond = [](const SentEcho& e) {
    return IcmpReply{std::nullopt, e.at + 40ms, e.seq, e.target, ProbeOutcome::Ok};
  };
  // The second echo leaves at 10 s and is answered at 10040 ms, so the measured round trip is 40
  // ms.
  rig.run_until(rig.start() + 10100ms);
  EXPECT_EQ(rig.counters().received.load(), 1U);
  EXPECT_EQ(rig.entry(1).last_rtt, 40ms);
}

TEST(EnginePing, LatePingTimersSkipTheirEcho) {
  struct Case {
    Duration late;
    bool sends;
  };
  // The two cases lie on either side of the limit: 250 ms late still sends, 300 ms late does not.
  for (Case c : {Case{300ms, false}, Case{250ms, true}}) {
    EngineRig rig;
    ping_add_on_grid(rig, device(1, "10.0.0.1", PingSettings{true, 1000, 500, 3, 2}));
    rig.run_until(rig.start() + 1500ms);
    ASSERT_EQ(rig.v4->sent.size(), 1U);
    // The engine thread sleeps past the next deadline.
    rig.command(command::Sleep{2s - 1500ms + c.late});
    // The sleep began at 1.5 s. With 300 ms it lasts 800 ms and the clock reads 2.3 s, so this
    // turn finds the ping of 2 s overdue by exactly the case's amount.
    rig.engine->turn();
    EXPECT_EQ(rig.v4->sent.size(), c.sends ? 2U : 1U) << c.late.count();
    EXPECT_EQ(rig.counters().skipped_late.load(), c.sends ? 0U : 1U) << c.late.count();
    rig.run_until(rig.start() + 3001ms);
    // The next send is at 3 s, not one interval after the late timer: lateness does not shift the
    // later pings.
    EXPECT_EQ(ping_send_times(rig, *rig.v4).back(), 3s) << "the grid goes on";
  }
}

TEST(EnginePing, MissedPeriodsAreSkippedOnTheGrid) {
  EngineRig rig;
  ping_add_on_grid(rig, device(1, "10.0.0.1", PingSettings{true, 1000, 500, 3, 2}));
  rig.run_until(rig.start() + 1500ms);
  // The PingDue of 2 s fires 2.5 intervals late.
  rig.clock->advance_to(rig.start() + 4500ms);
  rig.engine->turn();
  rig.run_until(rig.start() + 5001ms);
  // The pings of 2 s, 3 s and 4 s are gone and no burst makes up for them; the next send is the
  // grid point after 4.5 s.
  EXPECT_EQ(ping_send_times(rig, *rig.v4), (std::vector<Duration>{1s, 5s}));
  // One timer fired late, so one skip is counted, not one for each of the three missed periods.
  EXPECT_EQ(rig.counters().skipped_late.load(), 1U);
}

TEST(EnginePing, ResultsLandInTheSeries) {
  auto config = EngineRig::config();
  config.tiers = {{1, 60}, {10, 6}};
  EngineRig rig(config);
  // 12.34 ms, lost, 7 s.
  rig.v4->respond = [](const SentEcho& e) {
    IcmpReply reply{12340us, e.at + 5ms, e.seq, e.target, ProbeOutcome::Ok};
    // Sequence numbers start at 1 here, so 2 is the second echo.
    if (e.seq == 2) reply = IcmpReply{5ms, e.at + 5ms, e.seq, icmp::unspecified(icmp::Family::V4), ProbeOutcome::NoReply};
    // Stays below the 8000 ms time-out given to the device. A longer round trip than the time-out
    // would be ignored and no point would be stored for it.
    if (e.seq == 3) reply.rtt = 7s;
    return reply;
  };
  ping_add_on_grid(rig, device(1, "10.0.0.1", PingSettings{true, 1000, 8000, 3, 2}));
  rig.run_until(rig.start() + 3100ms);
  ASSERT_TRUE(rig.entry(1).series);
  auto read = rig.entry(1).series->read_tier(0, 3);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->points.size(), 3U);
  EXPECT_FLOAT_EQ(*read->points[0].rtt_ms, 12.3F) << "12.34 ms is stored as 123 units";
  EXPECT_FALSE(read->points[1].rtt_ms) << "a lost echo";
  // The point is there although it has no round trip: a lost echo is kept as 100 % loss, not left
  // out.
  EXPECT_FLOAT_EQ(*read->points[1].loss_pct, 100.0F);
  // In tenths of a millisecond 7 s is 70000, above the largest round trip kept, so it reads back
  // as 6553.3 ms and not as a loss.
  EXPECT_FLOAT_EQ(*read->points[2].rtt_ms, 6553.3F) << "7 s is clamped to 65533 units";
}

TEST(EnginePing, SnapshotCountsLossOverTheNewestSixty) {
  EngineRig rig;
  std::vector<bool> answers(100, true);
  for (int k : {1, 4, 8}) answers[k] = false;  // 3 of the first 10
  answer_pattern(*rig.v4, answers);
  // Phase 0.5 puts the sends at 50 ms, 150 ms and so on up to 950 ms. The ninth, unanswered, ends
  // at 950 ms after the raised time-out of 100 ms, and the tenth is answered at 952 ms, so ten
  // whole results exist before the first second is over.
  ping_add_on_grid(rig, device(1, "10.0.0.1", PingSettings{true, 100, 50, 3, 2}), 0.5F);
  rig.run_until(rig.start() + 1050ms);
  auto snapshot = rig.engine->handle().status_snapshot();
  ASSERT_EQ(snapshot.size(), 1U);
  EXPECT_EQ(snapshot[0].sent, 10U);
  EXPECT_FLOAT_EQ(snapshot[0].loss_pct, 30.0F);
  // After 100 results the three failures have left the window.
  rig.run_until(rig.start() + 10050ms);
  snapshot = rig.engine->handle().status_snapshot();
  EXPECT_EQ(snapshot[0].sent, 100U);
  // The sixty newest are results 41 to 100, and the last failure was the ninth.
  EXPECT_FLOAT_EQ(snapshot[0].loss_pct, 0.0F);
  ASSERT_TRUE(snapshot[0].last_rtt_ms);
  EXPECT_DOUBLE_EQ(*snapshot[0].last_rtt_ms, 2.0);
}

TEST(EnginePing, PhasesPlaceTheNextPingOnTheGrid) {
  struct Case {
    Duration armed;
    Duration first;
  };
  // Phase 0.25 means a quarter past each second. At 2600 ms the point 2250 ms has gone by and 3250
  // ms is next; at 2100 ms the point 2250 ms is still ahead.
  for (Case c : {Case{2600ms, 3250ms}, Case{2100ms, 2250ms}}) {
    EngineRig rig;
    rig.command(command::Upsert{device(1, "10.0.0.1", PingSettings{true, 1000, 500, 3, 2})});
    rig.run_until(rig.start() + c.armed);
    // The pings before the phase arrives follow the spread taken from the device id, so they are
    // counted here instead of being assumed.
    std::size_t before = rig.v4->sent.size();
    rig.command(command::SetPhases{{{1, 0.25F}}});
    // Long enough for two sends on the new grid. A ping still left over from the spread would add
    // a third.
    rig.run_until(rig.start() + c.first + 1001ms);
    auto times = ping_send_times(rig, *rig.v4);
    ASSERT_EQ(times.size(), before + 2) << "the spread ping is stale after the phase change";
    EXPECT_EQ(times[before], c.first);
    EXPECT_EQ(times[before + 1], c.first + 1s);
  }
}

TEST(EnginePing, FirstPingsWithoutPhaseSpreadByDeviceId) {
  EngineRig rig;
  rig.command(command::Upsert{device(7, "10.0.0.7", PingSettings{true, 1000, 500, 3, 2})});
  rig.run_until(rig.start() + 1s);
  ASSERT_EQ(rig.v4->sent.size(), 1U);
  // The interval is one second, so the fraction taken from the id is also the offset in seconds.
  // It depends on the id alone, which makes the expected time repeatable.
  auto offset = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(splitmix_fraction(7)));
  EXPECT_EQ(ping_send_times(rig, *rig.v4)[0], offset);
}

TEST(EnginePing, SendsThatWouldBlockAreRetried) {
  EngineRig rig;
  rig.v4->refuse = 3;
  ping_add_on_grid(rig, device(1, "10.0.0.1", PingSettings{true, 1000, 500, 3, 2}));
  rig.run_until(rig.start() + 1100ms);
  ASSERT_EQ(rig.v4->sent.size(), 1U);
  EXPECT_EQ(rig.counters().send_deferred.load(), 3U);
  // Tries at 1000, 1002 and 1004 ms are refused and the fourth goes out.
  EXPECT_EQ(ping_send_times(rig, *rig.v4)[0], 1006ms) << "three retries 2 ms apart";
  EXPECT_EQ(rig.v4->sent[0].seq, 4) << "every attempt uses up a sequence number";

  // After 100 retries the echo is not sent.
  rig.v4->refuse = 101;
  // The second echo is due at 2000 ms. A first try and 100 retries 2 ms apart end at 2200 ms,
  // before this point and before the ping of 3 s.
  rig.run_until(rig.start() + 2500ms);
  EXPECT_EQ(rig.v4->sent.size(), 1U);
  // The 3 from the first echo and 100 from this one. The last refusal is not put off again and
  // counts as a send error.
  EXPECT_EQ(rig.counters().send_deferred.load(), 103U);
  EXPECT_EQ(rig.counters().send_errors.load(), 1U);
  EXPECT_EQ(rig.entry(1).history & 1, 1U) << "counted as a failure";
  // The 101 refusals were used up exactly, so there was no further try.
  EXPECT_EQ(rig.v4->refuse, 0);
}

TEST(EnginePing, AGoneWorkerFailsTheEchoAtOnce) {
  EngineRig rig;
  rig.v4->refuse = 1;
  rig.v4->refusal = icmp::SendError::WorkerGone;
  ping_add_on_grid(rig, device(1, "10.0.0.1", PingSettings{true, 1000, 500, 3, 2}));
  rig.run_until(rig.start() + 1001ms);
  EXPECT_EQ(rig.counters().send_errors.load(), 1U);
  // This refusal is final, unlike one that would block: there is no retry and the failure is
  // recorded in the same turn.
  EXPECT_EQ(rig.counters().send_deferred.load(), 0U);
  EXPECT_EQ(rig.entry(1).fails, 1U);
  // Counts echoes that were accepted for sending, not attempts.
  EXPECT_EQ(rig.counters().sent.load(), 0U);
}

TEST(EnginePing, AFamilyWithoutWorkerFailsEveryEcho) {
  pelmo_test::LogCapture logs("pelmo_core::engine");
  // One log capture spans both rounds, so the checks after the loop see the message of each family
  // once.
  for (bool v4_missing : {true, false}) {
    auto clock = std::make_shared<pelmo_test::ManualClock>();
    auto echo = std::make_shared<pelmo_test::FakeEcho>(clock);
    // The missing family gets a null echo layer along with the reason that the log line repeats.
    auto parts = v4_missing ? pelmo_test::fake_parts(clock, nullptr, echo, "no socket")
                            : pelmo_test::fake_parts(clock, echo, nullptr, "no socket");
    EngineRig rig(EngineRig::config(), std::move(parts));
    // The parts were built on this clock, so the rig has to move this one.
    rig.clock = clock;
    const char* missing = v4_missing ? "10.0.0.1" : "fd00::1";
    const char* present = v4_missing ? "fd00::2" : "10.0.0.2";
    echo->respond = pelmo_test::answer_after(1ms);
    ping_add_on_grid(rig, device(1, missing, PingSettings{true, 1000, 500, 3, 2}));
    ping_add_on_grid(rig, device(2, present, PingSettings{true, 1000, 500, 3, 2}));
    // Three pings, at 1, 2 and 3 s, fail as they are sent. That is three send errors and, with
    // down after 3, the state Down.
    rig.run_until(rig.start() + 3001ms);
    EXPECT_EQ(rig.entry(1).state, PingState::Down);
    EXPECT_EQ(rig.entry(2).state, PingState::Up);
    EXPECT_EQ(rig.counters().send_errors.load(), 3U);
  }
  EXPECT_EQ(logs.messages(spdlog::level::err), std::vector<std::string>{"ICMPv4 socket: no socket"});
  EXPECT_EQ(logs.messages(spdlog::level::warn),
            std::vector<std::string>{"ICMPv6 socket: no socket; IPv6 targets will not be probed"});
}

TEST(EnginePing, ASlotStillInFlightWhenItsNumberComesRoundEndsItsEcho) {
  EngineRig rig;
  rig.v4->respond = [](const SentEcho& e) -> std::optional<IcmpReply> {
    if (e.target == ip("10.9.9.9")) return std::nullopt;
    return IcmpReply{1ms, e.at + 1ms, e.seq, e.target, ProbeOutcome::Ok};
  };
  // A silent device with a long time-out, then 500 devices that answer ten echoes a second each.
  ping_add_on_grid(rig, device(1, "10.9.9.9", PingSettings{true, 60000, 20000, 3, 2}), 0.0001F);
  // The silent echo has phase 0.0001 of a 60 s interval, so it leaves at 6 ms and would time out
  // at about 20 s, well after the numbers have come round.
  std::vector<std::pair<std::uint32_t, float>> phases;
  for (std::uint32_t id = 100; id < 600; ++id) {
    // Splitting the id by 250 keeps the last byte below 250 and gives the 500 devices different
    // addresses.
    auto address = "10.1." + std::to_string(id / 250) + "." + std::to_string(id % 250);
    rig.command(command::Upsert{device(id, address.c_str(), PingSettings{true, 100, 100, 3, 2})});
    // Spreads the devices evenly over their 100 ms interval, 0.2 ms apart.
    phases.emplace_back(id, static_cast<float>(id - 100) / 500.0F);
  }
  rig.command(command::SetPhases{phases});
  rig.run_until(rig.start() + 100ms);
  // The number given to the silent echo depends on what was sent before it, so it is looked up by
  // target.
  auto silent = std::find_if(rig.v4->sent.begin(), rig.v4->sent.end(),
                             [](const SentEcho& e) { return e.target == ip("10.9.9.9"); });
  ASSERT_NE(silent, rig.v4->sent.end());
  std::uint16_t silent_seq = silent->seq;
  // 65536 echoes later: 5000 a second, so after about 13.2 s.
  rig.run_until(rig.start() + 14s);
  // At 14 s the echo's own 20 s have not passed, so this failure can only come from the slot being
  // taken over. It is counted as a time-out too.
  EXPECT_EQ(rig.entry(1).fails, 1U) << "the reused slot ended the silent echo";
  EXPECT_EQ(rig.counters().timeouts.load(), 1U);
  EXPECT_NE(rig.engine->slot(silent_seq).device_id, 1U);
  // Its own time-out finds the slot reused and does nothing.
  rig.run_until(rig.start() + 20100ms);
  // The time-out due at about 20006 ms has fired by now. Without a check that the slot still holds
  // the same echo, it would count a second failure.
  EXPECT_EQ(rig.entry(1).fails, 1U);
  EXPECT_EQ(rig.counters().timeouts.load(), 1U);
}

TEST(EnginePing, ProbesAreRegisteredUnlessRepliesAreDrainedBeforeEachWait) {
  for (bool drain_before_wait : {false, true}) {
    auto config = EngineRig::config();
    config.drain_before_wait = drain_before_wait;
    EngineRig rig(config);
    if (drain_before_wait) {
      EXPECT_TRUE(rig.v4->registered_tokens.empty());
      EXPECT_TRUE(rig.v6->registered_tokens.empty());
    } else {
      // The tokens tell the families apart: 0 for IPv4 and 1 for IPv6.
      EXPECT_EQ(rig.v4->registered_tokens, std::vector<std::uint64_t>{0});
      EXPECT_EQ(rig.v6->registered_tokens, std::vector<std::uint64_t>{1});
    }
    rig.v4->respond = pelmo_test::answer_after(3ms);
    ping_add_on_grid(rig, device(1, "10.0.0.1", PingSettings{true, 1000, 500, 3, 2}));
    // The echo leaves at 1 s and its reply is there at 1003 ms.
    rig.run_until(rig.start() + 1010ms);
    EXPECT_EQ(rig.entry(1).state, PingState::Up) << "replies are collected either way";
  }
}

TEST(EnginePing, ProbeEventsFollowTheirStateChange) {
  EngineRig rig;
  rig.v4->respond = pelmo_test::answer_after(3ms);
  ping_add_on_grid(rig, device(1, "10.0.0.1", PingSettings{true, 1000, 500, 3, 2}));
  // Clears what adding the device may have queued, so that the three events below come from the
  // ping.
  rig.take_events();
  rig.run_until(rig.start() + 1010ms);
  auto events = rig.take_events();
  ASSERT_EQ(events.size(), 3U);
  auto* sent = std::get_if<event::ProbeSent>(&events[0]);
  auto* change = std::get_if<event::StateChanged>(&events[1]);
  auto* result = std::get_if<event::ProbeResult>(&events[2]);
  ASSERT_TRUE(sent && change && result);
  // The clock stands at 1010 ms and the echo left at 1000 ms.
  EXPECT_EQ(sent->at, rig.clock->wall() - 10ms);
  EXPECT_EQ(change->to, PingState::Up);
  EXPECT_EQ(result->outcome, ProbeOutcome::Ok);
  EXPECT_EQ(result->rtt, Duration(3ms));
  // Result and state change carry the same time, so a reader can match the two.
  EXPECT_EQ(result->at, change->at);
}

TEST(EnginePing, ProbeEventsWaitToLeaveTogetherStateChangesDoNot) {
  auto config = EngineRig::config();
  config.probe_event_delay = 25ms;
  EngineRig rig(config);
  rig.v4->respond = pelmo_test::answer_after(3ms);
  ping_add_on_grid(rig, device(1, "10.0.0.1", PingSettings{true, 1000, 500, 3, 2}));
  rig.take_events();
  // The first reply brings the device up: that turn sends everything held.
  rig.run_until(rig.start() + 1003ms);
  // The send event has been held since 1000 ms. The change at 1003 ms takes it and the result
  // along without waiting for the 25 ms, and the order of events is kept.
  EXPECT_EQ(rig.take_events().size(), 3U);
  // The next echo and its reply change no state: they wait.
  rig.run_until(rig.start() + 2010ms);
  // The second echo left at 2000 ms and was answered at 2003 ms. The device was already up, so
  // nothing forces the two events out.
  EXPECT_TRUE(rig.take_events().empty());
  rig.run_until(rig.start() + 2024ms);
  EXPECT_TRUE(rig.take_events().empty());
  // The 25 ms count from the oldest event held, the send at 2000 ms. Counted from the result they
  // would end at 2028 ms, and this check would find nothing.
  rig.run_until(rig.start() + 2025ms);
  auto events = rig.take_events();
  ASSERT_EQ(events.size(), 2U);
  EXPECT_TRUE(std::holds_alternative<event::ProbeSent>(events[0]));
  EXPECT_TRUE(std::holds_alternative<event::ProbeResult>(events[1]));
}
