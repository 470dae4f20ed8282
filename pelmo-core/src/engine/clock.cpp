/*
 * Implements the engine's clock interface with the standard steady and system clocks; every caller
 * of system_clock shares one instance, built on the first call.
 */
#include "engine/clock.h"

#include <thread>

namespace pelmo_core::engine {
namespace {

class SystemClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  WallTime wall() const override { return std::chrono::system_clock::now(); }
  void sleep_for(Duration duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

std::shared_ptr<Clock> system_clock() {
  static const auto clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace pelmo_core::engine
