#include "auth/touch_throttle.h"

namespace pelmod::auth {

bool TouchThrottle::due(TouchKind kind, std::int64_t id, Clock::time_point now) {
  Key key{kind, id};
  if (auto it = last_.find(key); it != last_.end()) {
    // An instant after now counts as recent.
    if (it->second > now || now - it->second < kGap) return false;
  }
  if (last_.size() > kMaxEntries) last_.clear();
  last_[key] = now;
  return true;
}

}  // namespace pelmod::auth
