#include "update/schedule.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pelmo_desktop::update {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The loop on a clock that jumps to each deadline at once; each check takes
// the time the test gives it. After `sleeps` waits the loop is left parked.
struct FakeSchedule {
  Clock::time_point start = Clock::time_point() + 1000h;
  Clock::time_point now = start;
  std::vector<Clock::duration> check_lengths;  // how long the n-th check takes
  std::vector<Clock::duration> deadlines;      // each wait's end, from the start
  std::vector<Clock::duration> checks;         // each check's start, from the start
  std::size_t sleeps = 0;

  void run(std::size_t waits) {
    sleeps = waits;
    boost::asio::io_context io;
    LoopClock clock{[this] { return now; },
                    [this, &io](Clock::time_point deadline) -> boost::asio::awaitable<void> {
                      deadlines.push_back(deadline - start);
                      if (deadlines.size() > sleeps) {
                        io.stop();
                        boost::asio::steady_timer never(co_await boost::asio::this_coro::executor, Clock::time_point::max());
                        co_await never.async_wait(boost::asio::use_awaitable);
                      }
                      now = deadline;
                    }};
    auto check = [this]() -> boost::asio::awaitable<void> {
      checks.push_back(now - start);
      if (checks.size() <= check_lengths.size()) now += check_lengths[checks.size() - 1];
      co_return;
    };
    boost::asio::co_spawn(io, background_loop(check, clock), boost::asio::detached);
    io.run();
  }
};

TEST(UpdateSchedule, TheFirstCheckComesAfterTwentySecondsThenSixHoursAfterEachEnds) {
  FakeSchedule s;
  // The second check's question stays open for an hour; the third fails at once.
  s.check_lengths = {2s, 1h, 0s};
  s.run(4);
  const auto first = 20s, second = first + 2s + 6h, third = second + 1h + 6h, fourth = third + 6h;
  EXPECT_EQ(s.checks, (std::vector<Clock::duration>{first, second, third, fourth}));
  // Each wait starts when the check before it has ended; nothing is caught up.
  EXPECT_EQ(s.deadlines, (std::vector<Clock::duration>{first, second, third, fourth, fourth + 6h}));
}

TEST(UpdateSchedule, TheWaitsAreTheDesignedOnes) {
  EXPECT_EQ(kFirstWait, 20s);
  EXPECT_EQ(kWaitBetweenChecks, 21600s);
}

}  // namespace
}  // namespace pelmo_desktop::update
