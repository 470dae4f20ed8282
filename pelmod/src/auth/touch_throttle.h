#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <utility>

namespace pelmod::auth {

// Which table a throttled credential lives in.
enum class TouchKind : std::uint8_t { Session = 0, Token = 1 };

// Limits the write-back of a credential's last use to once a minute. Memory
// only; instants come from the monotonic clock and are passed in. Not
// thread-safe: keep it behind its mutex.
class TouchThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr Clock::duration kGap = std::chrono::seconds(60);
  // A due write-back into a map of more entries first empties it.
  static constexpr std::size_t kMaxEntries = 10000;

  // True when the credential's write-back is due: never written back, or last
  // at least a minute ago. Notes `now` as its write-back when it says true.
  bool due(TouchKind kind, std::int64_t id, Clock::time_point now);

  std::size_t size() const { return last_.size(); }

 private:
  using Key = std::pair<TouchKind, std::int64_t>;
  struct KeyHash {
    std::size_t operator()(const Key& k) const {
      return std::hash<std::int64_t>{}(k.second) * 2 + static_cast<std::size_t>(k.first);
    }
  };
  std::unordered_map<Key, Clock::time_point, KeyHash> last_;
};

}  // namespace pelmod::auth
