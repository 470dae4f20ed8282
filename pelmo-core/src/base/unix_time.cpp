/*
 * Turns wall-clock times into whole seconds; times before the epoch become 0 first, so the
 * truncating cast always rounds down.
 */
#include "base/unix_time.h"

namespace pelmo_core {

std::int64_t unix_seconds(std::chrono::system_clock::time_point at) {
  const auto since_epoch = at.time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
}

std::int64_t unix_now() { return unix_seconds(std::chrono::system_clock::now()); }

}  // namespace pelmo_core
