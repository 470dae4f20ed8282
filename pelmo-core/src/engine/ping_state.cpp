/*
 * Turns ping results into a state, a loss figure and a stored series value, keeping nothing
 * between calls: apply_ping_result owns the history and the counts and passes them in.
 */
#include "engine/ping_state.h"

#include <algorithm>
#include <bit>

namespace pelmo_core::engine {
namespace {

// Largest value below the lost mark: the file stores the value plus one.
constexpr std::int64_t kLargestValue = 65533;
constexpr std::int64_t kUnitNanoseconds = 100'000;

}  // namespace

std::string_view state_name(PingState state) {
  switch (state) {
    case PingState::Unknown:
      return "unknown";
    case PingState::Up:
      return "up";
    case PingState::Suspect:
      return "suspect";
    case PingState::Down:
      return "down";
  }
  return "unknown";
}

PingState next_state(PingState state, bool failure, std::uint32_t fails, std::uint32_t oks,
                     std::uint8_t down_after, std::uint8_t up_after) {
  std::uint32_t down = std::max<std::uint32_t>(down_after, 1);
  std::uint32_t up = std::max<std::uint32_t>(up_after, 1);
  if (failure) {
    if (state == PingState::Down) return PingState::Down;
    return fails >= down ? PingState::Down : PingState::Suspect;
  }
  // With up_after 3, the first two successes leave the device Down; a failure in between sets the
  // caller's count back to 0.
  if (state == PingState::Down) return oks >= up ? PingState::Up : PingState::Down;
  return PingState::Up;
}

float loss_pct(std::uint64_t history, std::uint8_t history_len) {
  unsigned n = std::min<unsigned>(history_len, kLossWindow);
  if (n == 0) return 0.0F;
  // Shifting a 64-bit value by 64 is undefined, hence the separate case. For n = 3 the mask is
  // 0b111, so history 0b1011 counts 2 lost, or 66.7 percent.
  std::uint64_t window = n == 64 ? ~0ULL : (1ULL << n) - 1;
  auto lost = static_cast<float>(std::popcount(history & window));
  return lost * 100.0F / static_cast<float>(n);
}

std::uint16_t series_value(bool failure, std::optional<Duration> rtt) {
  if (failure || !rtt) return kLostValue;
  std::int64_t ns = std::max<std::int64_t>(rtt->count(), 0);
  std::int64_t units = (ns + kUnitNanoseconds / 2) / kUnitNanoseconds;
  // Clamped before the cast: 10 s are 100000 units, which 16 bits would wrap to 34464.
  return static_cast<std::uint16_t>(std::min(units, kLargestValue));
}

}  // namespace pelmo_core::engine
