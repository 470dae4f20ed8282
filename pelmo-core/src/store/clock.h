#pragma once

#include <chrono>

#include "store/records.h"

namespace pelmo_core::store {

// Whole seconds since 1970-01-01 00:00:00 UTC, rounded down; 0 for a time before that.
Time unix_seconds(std::chrono::system_clock::time_point at);

// The current wall-clock time as unix_seconds.
Time unix_now();

}  // namespace pelmo_core::store
