#pragma once

#include <cstdint>

namespace pelmo_test {

// Whole seconds since the Unix epoch by the system clock: the time the code
// under test stamps its records with when no clock is injected.
std::uint64_t unix_now();

}  // namespace pelmo_test
