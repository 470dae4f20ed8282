/*
 * Converts system-clock times to whole Unix seconds; truncation toward zero rounds down because
 * negative times are answered first.
 */
#include "store/clock.h"

namespace pelmo_core::store {

Time unix_seconds(std::chrono::system_clock::time_point at) {
  const auto since_epoch = at.time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
}

Time unix_now() { return unix_seconds(std::chrono::system_clock::now()); }

}  // namespace pelmo_core::store
