// Errors, logging filters, SplitMix64, channels and named threads.
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include "base/base64.h"
#include "base/channel.h"
#include "base/error.h"
#include "base/log.h"
#include "base/random.h"
#include "base/splitmix.h"
#include "base/thread.h"

using namespace pelmo_core;

TEST(Error, ContextWordsShowOutermostFirst) {
  Error inner("no such file");
  Error outer = inner.context("open database").context("start");
  EXPECT_EQ(outer.to_string(), "start: open database: no such file");
  EXPECT_EQ(outer.message(), "start");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), "open database");
  EXPECT_EQ(inner.to_string(), "no such file");
}

TEST(Log, FilterLevelsByLongestTargetPrefix) {
  log::init("warn,pelmo_core=debug,pelmo_core::engine=trace,pelmod::api=error", "never");
  EXPECT_EQ(log::get("pelmo_core::engine").level(), spdlog::level::trace);
  EXPECT_EQ(log::get("pelmo_core::engine::sub").level(), spdlog::level::trace);
  EXPECT_EQ(log::get("pelmo_core::store").level(), spdlog::level::debug);
  // A prefix only covers whole path segments.
  EXPECT_EQ(log::get("pelmo_corex").level(), spdlog::level::warn);
  EXPECT_EQ(log::get("pelmod::api").level(), spdlog::level::err);
  EXPECT_EQ(log::get("pelmod::server").level(), spdlog::level::warn);

  // A bare target means trace; an unknown level leaves the default; re-init updates old loggers.
  log::init("pelmod,pelmo_core=loud", "never");
  EXPECT_EQ(log::get("pelmod::server").level(), spdlog::level::trace);
  EXPECT_EQ(log::get("pelmo_core::engine").level(), spdlog::level::info);
  log::init("", "auto");
  EXPECT_EQ(log::get("pelmod::server").level(), spdlog::level::info);
}

TEST(SplitMix, KnownOutputs) {
  // First outputs of the reference SplitMix64 generator seeded with 0 and 1234567.
  EXPECT_EQ(splitmix64(0), 0xE220A8397B1DCDAFULL);
  EXPECT_EQ(splitmix64(1234567), 6457827717110365317ULL);
  double f = splitmix_fraction(7919);
  EXPECT_GE(f, 0.0);
  EXPECT_LT(f, 1.0);
  EXPECT_EQ(splitmix_fraction(0), static_cast<double>(0xE220A8397B1DCDAFULL >> 11) * 0x1.0p-53);
}

TEST(Random, FillsBuffers) {
  auto a = random_bytes<32>();
  auto b = random_bytes<32>();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

TEST(Channel, DeliversInOrderAndWakes) {
  std::atomic<int> wakes{0};
  Channel<int> ch([&] { ++wakes; });
  EXPECT_TRUE(ch.send(1));
  EXPECT_TRUE(ch.send(2));
  EXPECT_EQ(wakes.load(), 2);
  EXPECT_EQ(ch.try_recv(), 1);
  EXPECT_TRUE(ch.send(3));
  auto rest = ch.drain();
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0], 2);
  EXPECT_EQ(rest[1], 3);
  EXPECT_EQ(ch.try_recv(), std::nullopt);
  ch.close();
  EXPECT_FALSE(ch.send(4));
  EXPECT_EQ(ch.recv(), std::nullopt);
}

TEST(Channel, SendAllQueuesABatchWithOneWakeUp) {
  std::atomic<int> wakes{0};
  Channel<int> ch([&] { ++wakes; });
  std::vector<int> batch{1, 2, 3};
  EXPECT_TRUE(ch.send_all(batch));
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(wakes.load(), 1);
  EXPECT_TRUE(ch.send_all(batch)) << "an empty batch queues nothing and wakes no one";
  EXPECT_EQ(wakes.load(), 1);
  auto queued = ch.drain();
  EXPECT_EQ(std::vector<int>(queued.begin(), queued.end()), (std::vector<int>{1, 2, 3}));
  ch.close();
  batch = {4};
  EXPECT_FALSE(ch.send_all(batch));
  EXPECT_EQ(ch.try_recv(), std::nullopt);
}

TEST(Channel, ManyProducersLoseNothing) {
  Channel<int> ch;
  constexpr int kThreads = 4, kEach = 5000;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) ch.send(i);
    });
  }
  long long sum = 0;
  int got = 0;
  while (got < kThreads * kEach) {
    if (auto v = ch.recv_for(std::chrono::seconds(5))) {
      sum += *v;
      ++got;
    } else {
      break;
    }
  }
  for (auto& p : producers) p.join();
  EXPECT_EQ(got, kThreads * kEach);
  EXPECT_EQ(sum, static_cast<long long>(kThreads) * kEach * (kEach - 1) / 2);
  EXPECT_EQ(ch.recv_for(std::chrono::milliseconds(1)), std::nullopt);
}

namespace {

struct ThreadSeen {
  std::string name;
  std::size_t stack = 0;
};

// The name and stack size the calling thread sees of itself.
void look_at_self(ThreadSeen& seen) {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  seen.name = buf;
  pthread_attr_t attr;
  pthread_getattr_np(pthread_self(), &attr);
  pthread_attr_getstacksize(&attr, &seen.stack);
  pthread_attr_destroy(&attr);
}

}  // namespace

TEST(NamedThread, HasNameAndStack) {
  ThreadSeen by_default;
  auto t = spawn_named("pelmo-test-thread-long-name", [&] { look_at_self(by_default); });
  ASSERT_TRUE(t.has_value());
  t->join();
  EXPECT_EQ(by_default.name, "pelmo-test-thre");
  // The C library hands a new thread the cached stack of an ended one when
  // that is at most four times the size asked for, so in a process that has
  // run other threads (of 8 MiB by default) only the lower bound holds here.
  EXPECT_GE(by_default.stack, kThreadStackBytes);

  // A size that no cached stack of this process can serve shows that the size
  // asked for is the size given.
  constexpr std::size_t kLarge = 64 * 1024 * 1024;
  ThreadSeen large;
  auto big = spawn_named("pelmo-test-large", [&] { look_at_self(large); }, kLarge);
  ASSERT_TRUE(big.has_value());
  big->join();
  EXPECT_EQ(large.name, "pelmo-test-larg");
  EXPECT_GE(large.stack, kLarge);
  EXPECT_LT(large.stack, 2 * kLarge);
}

// A program started under taskset (or in a cpuset) on fewer cores than the
// machine has sizes its thread pools by those cores.
TEST(UsableCores, CountsTheCoresTheThreadMayRunOnNotTheMachines) {
  cpu_set_t given;
  ASSERT_EQ(sched_getaffinity(0, sizeof given, &given), 0);
  EXPECT_EQ(usable_cores(), static_cast<unsigned>(CPU_COUNT(&given)));
  std::vector<int> cores;
  for (int cpu = 0; cpu < CPU_SETSIZE && cores.size() < 2; ++cpu) {
    if (CPU_ISSET(cpu, &given)) cores.push_back(cpu);
  }
  for (std::size_t keep = 1; keep <= cores.size(); ++keep) {
    unsigned seen = 0;
    auto t = spawn_named("pelmo-test-cores", [&] {
      cpu_set_t narrow;
      CPU_ZERO(&narrow);
      for (std::size_t i = 0; i < keep; ++i) CPU_SET(cores[i], &narrow);
      if (sched_setaffinity(0, sizeof narrow, &narrow) == 0) seen = usable_cores();
    });
    ASSERT_TRUE(t.has_value());
    t->join();
    EXPECT_EQ(seen, keep);
  }
}

TEST(Base64, EncodesWithAndWithoutPadding) {
  // The test vectors of RFC 4648, and every character of the alphabet.
  struct Case {
    std::string in;
    const char* padded;
    const char* unpadded;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "+/+/"},
  };
  using pelmo_core::base64::Padding;
  for (const auto& c : cases) {
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(c.in.data()), c.in.size());
    EXPECT_EQ(pelmo_core::base64::encode(bytes, Padding::Yes), c.padded) << c.in;
    EXPECT_EQ(pelmo_core::base64::encode(bytes, Padding::No), c.unpadded) << c.in;
  }
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) EXPECT_EQ(pelmo_core::base64::sextet(alphabet[i]), static_cast<int>(i));
  for (char c : {'=', '-', '_', ' ', '\0', '\x80'}) EXPECT_EQ(pelmo_core::base64::sextet(c), -1) << int{c};
}

TEST(Base64, DecodesOnlyTheStrictPaddedForm) {
  struct Case {
    const char* text;
    std::optional<std::string> bytes;  // none: refused
  } cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYmE=", "fooba"},
      {"+/+/", "\xfb\xff\xbf"},
      // The bits of the last character below the last byte are not looked at.
      {"Zh==", "f"},
      {"Zg", std::nullopt},         // padding left out
      {"Zg=", std::nullopt},        // cut short
      {"Z===", std::nullopt},       // three pads
      {"Zg=a", std::nullopt},       // a character after the padding
      {"Zg==Zm9v", std::nullopt},   // padding inside
      {"Zm9v====", std::nullopt},   // a group of padding alone
      {"Zm 9", std::nullopt},       // a blank
      {"Zm9v\n", std::nullopt},     // a line end
      {"-_-_", std::nullopt},       // the URL alphabet
  };
  for (const auto& c : cases) {
    auto decoded = pelmo_core::base64::decode(c.text);
    ASSERT_EQ(decoded.has_value(), c.bytes.has_value()) << c.text;
    if (decoded) {
      EXPECT_EQ(std::string(decoded->begin(), decoded->end()), *c.bytes) << c.text;
    }
  }
}
