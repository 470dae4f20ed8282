/*
 * Works out when pings, SNMP polls and loop waits fall due, from the times and settings passed in
 * and without any state of its own. The interval floors also keep the divisors in rearm and
 * next_on_grid above zero for the periods they produce.
 */
#include "engine/schedule.h"

#include <algorithm>
#include <cmath>

#include "base/splitmix.h"

namespace pelmo_core::engine {
namespace {

using Seconds = std::chrono::duration<double>;

constexpr Duration kPingFloor = std::chrono::milliseconds(100);
constexpr Duration kLongestEchoWait = std::chrono::seconds(60);
constexpr Duration kLongestLoopWait = std::chrono::seconds(1);
constexpr Duration kSnmpFloor = std::chrono::seconds(5);
constexpr Duration kSnmpSpreadCap = std::chrono::seconds(60);
constexpr float kLargestPhase = 0.99999F;

Duration from_seconds(double seconds) {
  return std::chrono::duration_cast<Duration>(Seconds(seconds));
}

}  // namespace

Duration ping_interval(const settings::PingSettings& ping) {
  return std::max<Duration>(std::chrono::milliseconds(ping.interval_ms), kPingFloor);
}

Duration ping_timeout(const settings::PingSettings& ping) {
  return std::clamp<Duration>(std::chrono::milliseconds(ping.timeout_ms), kPingFloor, kLongestEchoWait);
}

Duration snmp_period(const settings::SnmpSettings& snmp) {
  return std::max<Duration>(std::chrono::seconds(snmp.interval_s), kSnmpFloor);
}

Instant rearm(Instant deadline, Instant now, Duration period) {
  Instant next = deadline + period;
  if (next > now) return next;
  // Whole periods missed, rounded down: due at 5.0 s with a period of 1 s and fired at 7.2 s gives
  // 2, so the next firing is at 8.0 s.
  auto missed = (now - deadline) / period;
  return deadline + (missed + 1) * period;
}

Instant spread_ping(Instant now, std::uint32_t device_id, Duration interval) {
  double u = splitmix_fraction(device_id);
  return now + from_seconds(u * Seconds(interval).count());
}

Instant next_on_grid(Instant start, Instant now, Duration interval, float phase) {
  double step = Seconds(interval).count();
  double elapsed = std::max(Seconds(now - start).count(), 0.0);
  // With an interval of 10 s and phase 0.25, 21 s after the start gives 22.5 s. At 23 s that point
  // has passed, so one step is added and the ping falls at 32.5 s.
  double t = step * phase + step * std::floor(elapsed / step);
  if (elapsed >= t) t += step;
  return start + from_seconds(t);
}

Instant spread_snmp(Instant now, std::uint32_t device_id, Duration period) {
  std::uint32_t x = device_id * 7919U;
  double f = splitmix_fraction(x);
  // The cap brings the first poll within a minute even when the period is an hour.
  double spread = Seconds(std::min(period, kSnmpSpreadCap)).count();
  return now + from_seconds(spread * f);
}

float clamp_phase(float phase) { return std::clamp(phase, 0.0F, kLargestPhase); }

Duration loop_wait(std::optional<Instant> earliest, Instant now, Duration max_wait) {
  if (!earliest) return kLongestLoopWait;
  // An overdue timer gives a wait of zero, so the poller is still checked but does not block.
  Duration until = std::max(*earliest - now, Duration::zero());
  return std::min({until, max_wait, kLongestLoopWait});
}

}  // namespace pelmo_core::engine
