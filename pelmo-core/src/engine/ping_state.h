#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/clock.h"

namespace pelmo_core::engine {

// A device's availability state.
enum class PingState : std::uint8_t { Unknown = 0, Up = 1, Suspect = 2, Down = 3 };

// "unknown", "up", "suspect" or "down".
std::string_view state_name(PingState state);

// The state after one ping result, given the counts of consecutive failures
// and successes that include this result. `down_after` failures in a row make
// any state but Down go Down (Suspect on the way when it is more than 1);
// one success brings Unknown and Suspect Up, `up_after` in a row bring Down Up.
// A count of 0 is taken as 1.
PingState next_state(PingState state, bool failure, std::uint32_t fails, std::uint32_t oks,
                     std::uint8_t down_after, std::uint8_t up_after);

// Results whose loss the snapshot reports: the newest 60.
inline constexpr std::uint8_t kLossWindow = 60;

// The loss of the newest min(`history_len`, 60) results of `history` (one bit
// per result, newest in bit 0, 1 = failure) in percent; 0 without results.
float loss_pct(std::uint64_t history, std::uint8_t history_len);

// The series value of a ping result: the round trip in units of 100
// microseconds, rounded half away from zero and clamped to 0..65533; 0xFFFF
// for a failure or a success without a round trip.
inline constexpr std::uint16_t kLostValue = 0xFFFF;
std::uint16_t series_value(bool failure, std::optional<Duration> rtt);

}  // namespace pelmo_core::engine
