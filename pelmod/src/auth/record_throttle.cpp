/*
 * Limits how many records each key gets within a window of time. A refused call is counted in the
 * key's entry, and the next admitted one returns that count, with the time since the first
 * refusal, and resets it.
 */
#include "auth/record_throttle.h"

#include <utility>

namespace pelmod::auth {

std::optional<RecordThrottle::Unrecorded> RecordThrottle::admit(std::string_view key, Clock::time_point now) {
  auto it = by_key_.find(std::string(key));
  if (it == by_key_.end()) {
    if (by_key_.size() >= kMaxKeys) {
      // Windows that have passed go first; failing that, the oldest.
      std::erase_if(by_key_, [now](const auto& e) { return now - e.second.start >= kWindow && e.second.unrecorded == 0; });
      if (by_key_.size() >= kMaxKeys) {
        auto oldest = by_key_.begin();
        for (auto e = by_key_.begin(); e != by_key_.end(); ++e) {
          if (e->second.start < oldest->second.start) oldest = e;
        }
        by_key_.erase(oldest);
      }
    }
    it = by_key_.emplace(std::string(key), Entry{now, 0, 0, {}}).first;
  }
  Entry& e = it->second;
  // The count of refusals outlives the window; only an admitted call clears it.
  if (now - e.start >= kWindow) {
    e.start = now;
    e.recorded = 0;
  }
  if (e.recorded >= kPerWindow) {
    // Only the first refusal of a run sets the time.
    if (e.unrecorded++ == 0) e.first_unrecorded = now;
    return std::nullopt;
  }
  ++e.recorded;
  Unrecorded left{std::exchange(e.unrecorded, 0), now - e.first_unrecorded};
  if (left.count == 0) left.over = Clock::duration::zero();
  return left;
}

}  // namespace pelmod::auth
