#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace pelmo_core::engine {

using Instant = std::chrono::steady_clock::time_point;   // timers and time-outs
using WallTime = std::chrono::system_clock::time_point;  // what events and the snapshot report
using Duration = std::chrono::nanoseconds;

// The engine's view of time. The system clock in production; tests inject a
// clock they move by hand.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
  virtual WallTime wall() const = 0;
  // Blocks the calling thread for `duration` (the Sleep command).
  virtual void sleep_for(Duration duration) = 0;
};

// The monotonic and wall clocks of the system.
std::shared_ptr<Clock> system_clock();

}  // namespace pelmo_core::engine
