// The sign-in limiter, its attempts in flight and lock message, and the
// write-back throttle; every instant is given by the test.
#include <stdexcept>

#include <gtest/gtest.h>
#include <fmt/format.h>

#include "auth/record_throttle.h"
#include "auth/sign_in_limiter.h"
#include "auth/touch_throttle.h"

using namespace pelmod::auth;
using namespace std::chrono_literals;
using pelmo_core::net::IpAddr;
using pelmo_core::net::parse_ip;
using Clock = SignInLimiter::Clock;
using pelmo_core::Locked;

namespace {

const Clock::time_point T0 = Clock::time_point{} + 10000h;
const IpAddr kA = *parse_ip("192.0.2.1");
const IpAddr kB = *parse_ip("2001:db8::1");

std::optional<Clock::duration> none() { return std::nullopt; }

}  // namespace

TEST(SignInLimiter, FiveFailuresLockTheNameInAnyCaseFromAnyAddress) {
  SignInLimiter l;
  for (int i = 0; i < 4; ++i) l.record_failure(kA, "alice", T0 + i * 10s);
  EXPECT_EQ(l.check(kA, "alice", T0 + 50s), none());
  l.record_failure(kA, "alice", T0 + 40s);
  EXPECT_EQ(l.check(kA, "alice", T0 + 50s), 850s);
  EXPECT_EQ(l.check(kB, "Alice", T0 + 50s), 850s);
  EXPECT_EQ(l.check(kB, "ALICE", T0 + 100s), 800s);
  EXPECT_EQ(l.check(kB, "bob", T0 + 100s), none());
  // The oldest failure leaves the window: four remain and the name is free again.
  EXPECT_EQ(l.check(kB, "alice", T0 + 900s), none());
}

TEST(SignInLimiter, NamesAreLowerCasedBeyondAscii) {
  SignInLimiter l;
  for (int i = 0; i < 5; ++i) l.record_failure(kA, "\u00c5SA", T0);
  EXPECT_EQ(l.check(kB, "\u00e5sa", T0), 900s);
  EXPECT_EQ(l.check(kB, " \u00e5sa", T0), none());  // nothing is trimmed here
}

TEST(SignInLimiter, TwentyFailuresLockTheAddressForEveryName) {
  SignInLimiter l;
  for (int i = 0; i < 19; ++i) l.record_failure(kA, "user" + std::to_string(i % 4), T0 + i * 1s);
  EXPECT_EQ(l.check(kA, "never-failed", T0 + 30s), none());
  l.record_failure(kA, "someone", T0 + 19s);
  EXPECT_EQ(l.check(kA, "never-failed", T0 + 30s), 870s);
  EXPECT_EQ(l.check(kB, "never-failed", T0 + 30s), none());
}

TEST(SignInLimiter, BothLockedGivesTheLongerTime) {
  SignInLimiter l;
  for (int i = 0; i < 20; ++i) l.record_failure(kA, "other", T0 + i * 1s);  // address from T0
  for (int i = 0; i < 5; ++i) l.record_failure(kB, "carol", T0 + 100s);     // name from T0+100
  EXPECT_EQ(l.check(kA, "carol", T0 + 200s), 800s);
  EXPECT_EQ(l.check(kA, "other", T0 + 200s), 700s);
}

TEST(SignInLimiter, WindowEdges) {
  SignInLimiter l;
  for (int i = 0; i < 5; ++i) l.record_failure(kA, "dave", T0);
  EXPECT_EQ(l.check(kA, "dave", T0 + 899s), 1s);
  // Exactly 900 s old no longer counts, and is dropped from the front.
  EXPECT_EQ(l.check(kA, "dave", T0 + 900s), none());
  l.record_failure(kA, "dave", T0 + 900s);
  EXPECT_EQ(l.check(kA, "dave", T0 + 900s), none());  // only one live failure

  // Failures noted after the instant asked about still count, as if just made.
  SignInLimiter later;
  for (int i = 0; i < 5; ++i) later.record_failure(kA, "erin", T0 + 60s);
  EXPECT_EQ(later.check(kA, "erin", T0), 900s);
}

TEST(SignInLimiter, ClearingANameKeepsTheAddressCount) {
  SignInLimiter l;
  for (int i = 0; i < 5; ++i) l.record_failure(kA, "frank", T0);
  for (int i = 0; i < 15; ++i) l.record_failure(kA, fmt::format("x{}", i), T0);
  l.clear_user("FRANK");
  EXPECT_EQ(l.check(kB, "frank", T0 + 1s), none());
  // The five made under the cleared name still count for the address: 20 in all.
  EXPECT_EQ(l.check(kA, "frank", T0 + 1s), 899s);
}

TEST(SignInLimiter, CheckingUnknownKeysChangesNothing) {
  SignInLimiter l;
  EXPECT_EQ(l.check(kA, "nobody", T0), none());
  EXPECT_EQ(l.address_keys(), 0u);
  EXPECT_EQ(l.user_keys(), 0u);
}

TEST(SignInLimiter, SweepsOnlyWhenAMapGrowsPastItsBound) {
  SignInLimiter l;
  for (std::size_t i = 0; i < SignInLimiter::kSweepAbove; ++i) l.record_failure(kA, fmt::format("n{}", i), T0);
  EXPECT_EQ(l.user_keys(), 10000u);
  l.record_failure(kB, "fresh", T0 + 900s);  // the 10001st name: every old one has expired
  EXPECT_EQ(l.user_keys(), 1u);
  EXPECT_EQ(l.address_keys(), 1u);
  EXPECT_EQ(l.check(kB, "fresh", T0 + 900s), none());

  // Keys with live failures stay, and the map may grow past the bound.
  SignInLimiter live;
  for (std::size_t i = 0; i <= SignInLimiter::kSweepAbove + 5; ++i) {
    live.record_failure(kA, fmt::format("n{}", i), T0);
  }
  EXPECT_EQ(live.user_keys(), 10006u);
}

TEST(SignInLimiter, AnAddressCountsAsItsNetwork) {
  struct Case {
    const char* failed_from;
    const char* checked_from;
    bool shared;
  } cases[] = {
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},  // one /64
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"::ffff:192.0.2.9", "192.0.2.9", true},  // a mapped peer is its IPv4 address
      {"192.0.2.9", "192.0.2.10", false},
  };
  for (const auto& c : cases) {
    SignInLimiter l;
    for (std::size_t i = 0; i < SignInLimiter::kAddressLimit; ++i) {
      l.record_failure(*parse_ip(c.failed_from), fmt::format("u{}", i), T0);
    }
    EXPECT_EQ(l.check(*parse_ip(c.checked_from), "fresh", T0).has_value(), c.shared) << c.checked_from;
    EXPECT_EQ(l.address_keys(), 1u);
  }
  EXPECT_EQ(pelmo_core::net::to_string(SignInLimiter::address_key(*parse_ip("::ffff:10.1.2.3"))), "10.1.2.3");
}

TEST(SignInLimiter, OverLongNamesCountUnderTheirStart) {
  const std::string head(SignInLimiter::kLongestName, 'q');
  const std::string huge = head + std::string(2 << 20, 'z');
  EXPECT_EQ(SignInLimiter::bounded_name(huge), head + "…");
  EXPECT_EQ(SignInLimiter::bounded_name(SignInLimiter::bounded_name(huge)), head + "…");
  EXPECT_EQ(SignInLimiter::bounded_name(head), head);

  Locked<SignInLimiter> limiter;
  for (int i = 0; i < 5; ++i) {
    auto a = begin_sign_in(limiter, *parse_ip(fmt::format("192.0.2.{}", i + 1)), huge + std::to_string(i), T0);
    ASSERT_TRUE(a) << i;
    a->fail(T0);
  }
  // Every name with the same start is one key, and a locked one.
  auto locked = begin_sign_in(limiter, kB, "Q" + head + "other tail", T0 + 1s);
  EXPECT_FALSE(locked);
  EXPECT_EQ(limiter.lock().value()->user_keys(), 1u);
  EXPECT_TRUE(begin_sign_in(limiter, kB, head, T0 + 1s));  // the name itself is a key of its own
}

TEST(SignInLimiter, ExpiredKeysLeaveAndFullMapsMakeRoom) {
  SignInLimiter l;
  for (int i = 0; i < 300; ++i) l.record_failure(*parse_ip(fmt::format("10.0.{}.{}", i / 200, i % 200)), "x", T0);
  EXPECT_EQ(l.address_keys(), 300u);
  // A minute after the window, the next use sweeps them out.
  EXPECT_EQ(l.begin_attempt(kA, "y", T0 + SignInLimiter::kWindow + SignInLimiter::kSweepEvery), none());
  EXPECT_EQ(l.address_keys(), 1u);
  EXPECT_EQ(l.user_keys(), 1u);

  // Live keys up to the bound; one more pushes out the one that failed longest ago.
  SignInLimiter full;
  for (std::size_t i = 0; i < SignInLimiter::kMaxKeys; ++i) {
    full.record_failure(kA, fmt::format("n{}", i), T0 + std::chrono::milliseconds(i));
  }
  for (int i = 0; i < 5; ++i) full.record_failure(kA, "n0", T0 + 30s);  // n0 failed last of all now
  full.record_failure(kB, "newcomer", T0 + 30s);
  EXPECT_EQ(full.user_keys(), SignInLimiter::kMaxKeys);
  EXPECT_TRUE(full.check(kB, "n0", T0 + 30s));
  // n1 made room: a fresh start for it, which takes five new failures to lock.
  for (int i = 0; i < 4; ++i) full.record_failure(kB, "n1", T0 + 30s);
  EXPECT_EQ(full.check(kB, "n1", T0 + 30s), none());
}

TEST(SignInLimiter, AttemptsInFlightCountTowardTheLimits) {
  Locked<SignInLimiter> limiter;
  // Five guesses at once all pass the check only if none was counted yet.
  std::vector<SignInAttempt> attempts;
  for (int i = 0; i < 5; ++i) {
    auto a = begin_sign_in(limiter, kA, "grace", T0);
    ASSERT_TRUE(a) << i;
    attempts.push_back(std::move(*a));
  }
  auto sixth = begin_sign_in(limiter, kB, "Grace", T0 + 1s);
  ASSERT_FALSE(sixth);
  EXPECT_EQ(sixth.error(), 900s);  // locked for a whole window if they all fail

  // Four of them fail; the fifth is still in flight: still locked, now by the failures' age.
  for (int i = 0; i < 4; ++i) attempts[i].fail(T0 + 10s);
  auto again = begin_sign_in(limiter, kB, "grace", T0 + 20s);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), 890s);
  // The last one ends without a verdict (a store failure): the name is free again.
  attempts.pop_back();
  EXPECT_TRUE(begin_sign_in(limiter, kB, "grace", T0 + 20s));
  attempts.clear();
  EXPECT_EQ(limiter.lock().value()->check(kB, "grace", T0 + 20s), none());
}

TEST(SignInLimiter, FinishedAttemptsLeaveOnlyTheirVerdicts) {
  Locked<SignInLimiter> limiter;
  {
    auto ok = begin_sign_in(limiter, kA, "heidi", T0);
    ASSERT_TRUE(ok);
    ok->succeed();
    ok->succeed();  // a second verdict changes nothing
  }
  EXPECT_EQ(limiter.lock().value()->address_keys(), 0u);
  EXPECT_EQ(limiter.lock().value()->user_keys(), 0u);

  // A success clears the name's failures but not the address's.
  for (int i = 0; i < 4; ++i) limiter.lock().value()->record_failure(kA, "heidi", T0);
  auto ok = begin_sign_in(limiter, kA, "heidi", T0);
  ASSERT_TRUE(ok);
  ok->succeed();
  for (int i = 0; i < 4; ++i) limiter.lock().value()->record_failure(kA, "heidi", T0);
  EXPECT_EQ(limiter.lock().value()->check(kB, "heidi", T0), none());
  limiter.lock().value()->record_failure(kA, "heidi", T0);
  EXPECT_EQ(limiter.lock().value()->check(kB, "heidi", T0), 900s);

  // A moved attempt ends once.
  auto first = begin_sign_in(limiter, kB, "ivan", T0);
  ASSERT_TRUE(first);
  SignInAttempt moved = std::move(*first);
  moved.fail(T0);
  EXPECT_EQ(limiter.lock().value()->user_keys(), 2u);
}

TEST(SignInLimiter, APoisonedLimiterAdmitsNoAttempt) {
  Locked<SignInLimiter> limiter;
  auto earlier = begin_sign_in(limiter, kA, "judy", T0);
  ASSERT_TRUE(earlier);
  try {
    auto held = limiter.lock();
    throw std::runtime_error("a holder fails");
  } catch (const std::runtime_error&) {
  }
  // No failure could be counted any more, so no guess gets through.
  auto refused = begin_sign_in(limiter, kB, "someone-else", T0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), SignInLimiter::kWindow);
  // An attempt begun before ends without touching the limiter.
  earlier->fail(T0 + 1s);
  EXPECT_FALSE(limiter.lock());
}

TEST(SignInLimiter, LockMessageInWholeMinutes) {
  struct Case {
    Clock::duration remaining;
    const char* message;
  } cases[] = {
      {900s, "Too many failed sign-ins. Try again in 15 minutes."},
      {899999ms, "Too many failed sign-ins. Try again in 15 minutes."},
      {61s, "Too many failed sign-ins. Try again in 2 minutes."},
      {60900ms, "Too many failed sign-ins. Try again in 1 minute."},
      {60s, "Too many failed sign-ins. Try again in 1 minute."},
      {59500ms, "Too many failed sign-ins. Try again in 1 minute."},
      {1s, "Too many failed sign-ins. Try again in 1 minute."},
      {500ms, "Too many failed sign-ins. Try again in 1 minute."},
  };
  for (const auto& c : cases) EXPECT_EQ(sign_in_lock_message(c.remaining), c.message) << c.remaining.count();
  EXPECT_EQ(lock_minutes(841s), 15u);
  EXPECT_EQ(lock_minutes(840s), 14u);
}

TEST(TouchThrottle, OncePerMinutePerCredential) {
  TouchThrottle t;
  EXPECT_TRUE(t.due(TouchKind::Session, 7, T0));
  EXPECT_FALSE(t.due(TouchKind::Session, 7, T0 + 59s));
  EXPECT_TRUE(t.due(TouchKind::Token, 7, T0 + 1s));  // another table, another credential
  EXPECT_TRUE(t.due(TouchKind::Session, 8, T0 + 1s));
  EXPECT_TRUE(t.due(TouchKind::Session, 7, T0 + 60s));
  EXPECT_FALSE(t.due(TouchKind::Session, 7, T0 + 119s));
  // An instant before the last write-back counts as recent.
  EXPECT_FALSE(t.due(TouchKind::Session, 7, T0));
}

TEST(TouchThrottle, EmptiesWhenFullAndAWriteBackIsDue) {
  TouchThrottle t;
  for (std::int64_t id = 0; id <= static_cast<std::int64_t>(TouchThrottle::kMaxEntries); ++id) {
    EXPECT_TRUE(t.due(TouchKind::Token, id, T0));
  }
  EXPECT_EQ(t.size(), 10001u);
  EXPECT_FALSE(t.due(TouchKind::Token, 3, T0 + 1s));  // not due: nothing changes
  EXPECT_EQ(t.size(), 10001u);
  EXPECT_TRUE(t.due(TouchKind::Session, 1, T0 + 1s));
  EXPECT_EQ(t.size(), 1u);
  EXPECT_TRUE(t.due(TouchKind::Token, 3, T0 + 2s));  // forgotten with the rest
}

TEST(RecordThrottle, TenAWindowThenASumWithTheNextRecord) {
  RecordThrottle t;
  for (std::size_t i = 0; i < RecordThrottle::kPerWindow; ++i) {
    auto r = t.admit("3 vic", T0 + i * 1s);
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->count, 0u);
  }
  for (int i = 0; i < 500; ++i) EXPECT_FALSE(t.admit("3 vic", T0 + 20s));
  EXPECT_TRUE(t.admit("4 wes", T0 + 20s));  // a principal of its own
  EXPECT_FALSE(t.admit("3 vic", T0 + 59s));
  auto next = t.admit("3 vic", T0 + 60s);  // a new window from the first record's
  ASSERT_TRUE(next);
  EXPECT_EQ(next->count, 501u);
  EXPECT_EQ(next->over, 40s);
  EXPECT_EQ(t.admit("3 vic", T0 + 61s)->count, 0u);
}

TEST(RecordThrottle, FollowsABoundedNumberOfPrincipals) {
  RecordThrottle t;
  for (std::size_t i = 0; i < RecordThrottle::kMaxKeys; ++i) t.admit(fmt::format("{} u", i), T0 + i * 1ms);
  EXPECT_EQ(t.keys(), RecordThrottle::kMaxKeys);
  t.admit("new", T0 + 30s);  // the oldest window makes room
  EXPECT_EQ(t.keys(), RecordThrottle::kMaxKeys);
  t.admit("newer", T0 + 20min);  // every window has passed: they all go
  EXPECT_EQ(t.keys(), 1u);
}
