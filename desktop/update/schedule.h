#pragma once

#include <chrono>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "update/app.h"

namespace pelmo_desktop::update {

inline constexpr std::chrono::seconds kFirstWait{20};
inline constexpr std::chrono::seconds kWaitBetweenChecks{6 * 60 * 60};

// The loop's view of time, so that tests can run it on a clock of their own.
struct LoopClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<boost::asio::awaitable<void>(std::chrono::steady_clock::time_point)> sleep_until;
};

// The monotonic clock and the runtime's timers.
LoopClock steady_loop_clock();

// Waits kFirstWait, runs `run_check` to its end, then waits kWaitBetweenChecks
// from that end before the next check, for ever. No catching up, no retries of
// its own, no log lines. Never completes.
boost::asio::awaitable<void> background_loop(std::function<boost::asio::awaitable<void>()> run_check,
                                             LoopClock clock);

// Starts the background loop of silent checks with its own copy of `app` as a
// detached task on the shell's runtime, and returns. Called once, from the
// setup step.
void start_background(App app);

}  // namespace pelmo_desktop::update
