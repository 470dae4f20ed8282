#pragma once

#include <chrono>
#include <cstdint>

namespace pelmo_core {

// Whole seconds since 1970-01-01 00:00:00 UTC, rounded down; 0 for a time
// before that. The one form of time the store, the series files and the API keep.
std::int64_t unix_seconds(std::chrono::system_clock::time_point at);

// The current wall-clock time as unix_seconds.
std::int64_t unix_now();

}  // namespace pelmo_core
