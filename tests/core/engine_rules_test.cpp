// The engine's pure rules: the state table, loss, series values, the grids
// its timers keep, and the order of its timer heap.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/ping_state.h"
#include "engine/schedule.h"
#include "engine/timers.h"
#include "base/splitmix.h"

using namespace pelmo_core;
using namespace pelmo_core::engine;
using namespace pelmo_core::settings;
using namespace std::chrono_literals;

TEST(PingStateTable, Transitions) {
  using S = PingState;
  struct Case {
    S from;
    bool failure;
    std::uint32_t fails;
    std::uint32_t oks;
    std::uint8_t down_after;
    std::uint8_t up_after;
    S to;
  };
  const Case cases[] = {
      {S::Unknown, false, 0, 1, 3, 2, S::Up},
      {S::Unknown, true, 1, 0, 3, 2, S::Suspect},
      {S::Unknown, true, 1, 0, 1, 2, S::Down},
      {S::Unknown, true, 1, 0, 0, 2, S::Down},  // 0 counts as 1
      {S::Up, false, 0, 5, 3, 2, S::Up},
      {S::Up, true, 1, 0, 3, 2, S::Suspect},
      {S::Up, true, 1, 0, 1, 2, S::Down},
      {S::Suspect, true, 2, 0, 3, 2, S::Suspect},
      {S::Suspect, true, 3, 0, 3, 2, S::Down},
      {S::Suspect, false, 0, 1, 3, 2, S::Up},
      {S::Down, true, 9, 0, 3, 2, S::Down},
      {S::Down, false, 0, 1, 3, 2, S::Down},
      {S::Down, false, 0, 2, 3, 2, S::Up},
      {S::Down, false, 0, 1, 3, 0, S::Up},  // 0 counts as 1
      {S::Down, false, 0, 1, 3, 1, S::Up},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(next_state(c.from, c.failure, c.fails, c.oks, c.down_after, c.up_after), c.to)
        << state_name(c.from) << (c.failure ? " fail " : " ok ") << c.fails << "/" << c.oks;
  }
  EXPECT_EQ(state_name(S::Suspect), "suspect");
}

TEST(PingStateTable, LossOverTheNewestSixty) {
  EXPECT_EQ(loss_pct(0, 0), 0.0F);
  // 10 results, 3 failed.
  EXPECT_FLOAT_EQ(loss_pct(0b1000100001, 10), 30.0F);
  // 100 results: only the newest 60 bits count, however many older failures.
  std::uint64_t old_failures = ~0ULL << 60;
  EXPECT_FLOAT_EQ(loss_pct(old_failures | 0b11, 100), 2 * 100.0F / 60);
  EXPECT_FLOAT_EQ(loss_pct(~0ULL, 255), 100.0F);
}

TEST(PingStateTable, SeriesValues) {
  EXPECT_EQ(series_value(false, 12340us), 123);
  EXPECT_EQ(series_value(false, 12350us), 124) << "half a unit rounds away from zero";
  EXPECT_EQ(series_value(false, 0us), 0);
  EXPECT_EQ(series_value(false, 6553300us), 65533);
  EXPECT_EQ(series_value(false, 7s), 65533) << "clamped below the lost mark";
  EXPECT_EQ(series_value(false, std::nullopt), kLostValue);
  EXPECT_EQ(series_value(true, 5ms), kLostValue);
}

TEST(Schedule, FloorsOfTheSettings) {
  EXPECT_EQ(ping_interval(PingSettings{true, 50, 20, 3, 2}), 100ms);
  EXPECT_EQ(ping_timeout(PingSettings{true, 50, 20, 3, 2}), 100ms);
  EXPECT_EQ(ping_interval(PingSettings{true, 1500, 800, 3, 2}), 1500ms);
  // However long the stored time-out, an echo is waited for at most a minute.
  for (auto [stored, waited] : {std::pair{800U, Duration(800ms)}, std::pair{60000U, Duration(60s)},
                                std::pair{60001U, Duration(60s)}, std::pair{4294967295U, Duration(60s)}}) {
    EXPECT_EQ(ping_timeout(PingSettings{true, 1000, stored, 3, 2}), waited) << stored;
  }
  SnmpSettings snmp;
  for (std::uint32_t s : {0U, 3U, 5U}) {
    snmp.interval_s = s;
    EXPECT_EQ(snmp_period(snmp), 5s) << s;
  }
  snmp.interval_s = 900;
  EXPECT_EQ(snmp_period(snmp), 900s);
}

TEST(Schedule, RearmSkipsMissedPeriodsAndKeepsThePhase) {
  Instant d = Instant{} + 100s;
  struct Case {
    Duration late;
    Duration period;
    Duration next;  // from d
  };
  const Case cases[] = {
      {0ms, 1s, 1s},
      {300ms, 1s, 1s},
      {1s, 1s, 2s},         // exactly one period late: the next point after now
      {3400ms, 1s, 4s},     // a Tick 3.4 s late
      {2500ms, 1000ms, 3s},  // 2.5 intervals late
      {12s, 5s, 15s},
  };
  for (const Case& c : cases) EXPECT_EQ(rearm(d, d + c.late, c.period), d + c.next) << c.late.count();
}

TEST(Schedule, PhaseGrid) {
  Instant s = Instant{} + 50s;
  EXPECT_EQ(next_on_grid(s, s + 2600ms, 1s, 0.25F), s + 3250ms);
  EXPECT_EQ(next_on_grid(s, s + 2100ms, 1s, 0.25F), s + 2250ms);
  EXPECT_EQ(next_on_grid(s, s + 2250ms, 1s, 0.25F), s + 3250ms) << "the point must lie after now";
  EXPECT_EQ(next_on_grid(s, s, 1s, 0.0F), s + 1s);
  EXPECT_EQ(next_on_grid(s, s - 5s, 1s, 0.5F), s + 500ms) << "before the start counts as the start";
}

TEST(Schedule, SpreadsOfFirstPingsAndPolls) {
  Instant now = Instant{} + 10s;
  auto ping = spread_ping(now, 42, 2s);
  EXPECT_EQ(ping, now + std::chrono::duration_cast<Duration>(
                            std::chrono::duration<double>(splitmix_fraction(42) * 2.0)));
  // Device 1: min(period, 60 s) times the fraction of 7919.
  EXPECT_EQ(spread_snmp(now, 1, 900s),
            now + std::chrono::duration_cast<Duration>(std::chrono::duration<double>(60 * splitmix_fraction(7919))));
  EXPECT_EQ(spread_snmp(now, 1, 5s),
            now + std::chrono::duration_cast<Duration>(std::chrono::duration<double>(5 * splitmix_fraction(7919))));
  // The product with 7919 wraps in 32 bits.
  std::uint32_t big = 4000000000U;
  std::uint32_t wrapped = big * 7919U;
  EXPECT_EQ(spread_snmp(now, big, 60s),
            now + std::chrono::duration_cast<Duration>(std::chrono::duration<double>(60 * splitmix_fraction(wrapped))));
}

TEST(Schedule, LoopWaitIsTheSmallestOfDeadlineMaxWaitAndASecond) {
  Instant now = Instant{} + 100s;
  struct Case {
    std::optional<Duration> earliest;  // from now
    Duration max_wait;
    Duration wait;
  };
  const Case cases[] = {
      {std::nullopt, 10ms, 1s},   // no timers: a second, whatever max_wait says
      {std::nullopt, 5s, 1s},
      {3ms, 10ms, 3ms},           // the deadline comes first
      {50ms, 10ms, 10ms},         // max_wait comes first
      {3s, 2s, 1s},               // never longer than a second
      {-5ms, 10ms, 0ms},          // a deadline already past: no wait
      {0ms, 10ms, 0ms},
      {7ms, 0ms, 0ms},            // max_wait 0 never waits
  };
  for (const Case& c : cases) {
    std::optional<Instant> earliest;
    if (c.earliest) earliest = now + *c.earliest;
    EXPECT_EQ(loop_wait(earliest, now, c.max_wait), c.wait)
        << (c.earliest ? c.earliest->count() : -1) << " " << c.max_wait.count();
  }
}

TEST(Schedule, PhasesAreClamped) {
  EXPECT_EQ(clamp_phase(1.5F), 0.99999F);
  EXPECT_EQ(clamp_phase(-0.2F), 0.0F);
  EXPECT_EQ(clamp_phase(0.4F), 0.4F);
}

TEST(TimerHeap, EarliestFirstThenPushOrder) {
  TimerHeap heap;
  Instant t = Instant{} + 1s;
  heap.push(TimerEntry{.deadline = t + 5ms, .key = 1});
  heap.push(TimerEntry{.deadline = t, .key = 2});
  heap.push(TimerEntry{.deadline = t, .key = 3});
  heap.push(TimerEntry{.deadline = t - 1ms, .key = 4});
  heap.push(TimerEntry{.deadline = t, .key = 5});
  std::vector<std::uint32_t> order;
  std::uint64_t last_seq = 0;
  while (!heap.empty()) {
    TimerEntry e = heap.pop();
    order.push_back(e.key);
    if (e.deadline == t) {
      EXPECT_GT(e.seq, last_seq);
      last_seq = e.seq;
    }
  }
  EXPECT_EQ(order, (std::vector<std::uint32_t>{4, 2, 3, 5, 1}));
}

TEST(TimerHeap, LanesKeepTheOrderOfOneHeap) {
  // Timers pushed after fixed delays, in and out of order, of two kinds that
  // share delays, beside plain ones, and more delays than there are lanes:
  // they come out exactly as one heap would give them, by deadline and then
  // push order.
  TimerHeap heap;
  std::vector<std::pair<Instant, std::uint32_t>> pushed;  // deadline, key
  Instant now = Instant{} + 10s;
  std::uint32_t state = 12345;
  auto next = [&] { return state = state * 1103515245U + 12345U; };
  auto pop_due = [&](std::vector<std::pair<Instant, std::uint32_t>>& out) {
    while (auto e = heap.pop_due(now)) out.emplace_back(e->deadline, e->key);
    if (!heap.empty()) {
      EXPECT_GT(heap.top().deadline, now);
    }
  };
  std::vector<std::pair<Instant, std::uint32_t>> popped;
  for (std::uint32_t key = 0; key < 5000; ++key) {
    now += std::chrono::microseconds(next() % 700);
    Duration delay = std::chrono::milliseconds(1 + next() % 24);
    Instant deadline = now + delay;
    TimerKind kind = next() % 2 == 0 ? TimerKind::PingDue : TimerKind::PingTimeout;
    switch (next() % 4) {
      case 0:
        heap.push(TimerEntry{.deadline = deadline, .key = key});
        break;
      case 1:
        // Out of order for its lane: due before what the lane already holds.
        deadline = now + delay / 3;
        heap.push_after(TimerEntry{.deadline = deadline, .kind = kind, .key = key}, delay);
        break;
      default:
        heap.push_after(TimerEntry{.deadline = deadline, .kind = kind, .key = key}, delay);
    }
    pushed.emplace_back(deadline, key);
    if (key % 7 == 0) pop_due(popped);
  }
  EXPECT_EQ(heap.size() + popped.size(), pushed.size());
  now += 1h;
  pop_due(popped);
  EXPECT_TRUE(heap.empty());
  std::stable_sort(pushed.begin(), pushed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Timers popped while others were still to come can only be those due by then, in order.
  std::vector<std::pair<Instant, std::uint32_t>> sorted_popped = popped;
  std::stable_sort(sorted_popped.begin(), sorted_popped.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  EXPECT_EQ(popped, sorted_popped) << "deadlines never go back";
  EXPECT_EQ(popped.size(), pushed.size());
  std::vector<std::uint32_t> by_key_popped;
  std::vector<std::uint32_t> by_key_pushed;
  for (auto& p : popped) by_key_popped.push_back(p.second);
  for (auto& p : pushed) by_key_pushed.push_back(p.second);
  EXPECT_EQ(by_key_popped, by_key_pushed) << "equal deadlines in push order";
}
