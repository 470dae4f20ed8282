/*
 * Turns the system clock's reading into seconds, dropping the fraction: 1.9 becomes 1.
 */
#include "unix_now.h"

#include <chrono>

namespace pelmo_test {

std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

}  // namespace pelmo_test
